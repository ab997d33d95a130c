/*
 * Turns failure text into an EngineError whose kind separates memory exhaustion from other
 * inference failures. An Error is first flattened to its chain text, which is then used twice:
 * searched whole for the memory phrases, and cut to a bounded message.
 */
#include "base/text.hpp"
#include "engine/engine.hpp"

namespace quil::engine {
namespace {

constexpr std::size_t k_message_chars = 200;

// The first `limit` characters (whole UTF-8 sequences; a stray byte counts as one).
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence_at(text, i, bad);
        // A length of 0 means no valid sequence starts here, so the step is `bad` bytes and still
        // uses up one character of the limit.
        i += len == 0 ? bad : len;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

bool is_out_of_memory(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("out of memory") != std::string::npos ||
           lower.find("bad_alloc") != std::string::npos ||
           lower.find("failed to allocate") != std::string::npos;
}

EngineError engine_error_from_text(std::string_view text) {
    // The search sees the full text, not the cut message, so a phrase past character 200 still
    // gives OutOfMemory.
    return EngineError{first_chars(text, k_message_chars),
                       is_out_of_memory(text) ? EngineErrorKind::OutOfMemory
                                              : EngineErrorKind::InferenceFailed};
}

EngineError engine_error_from(const Error& error) {
    return engine_error_from_text(error.chain_text());
}

}  // namespace quil::engine
