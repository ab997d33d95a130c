/*
 * Turns a task into the tokens a llama.cpp model is given. plan_prompt picks the messages' fixed
 * parts and the token budget, lay_out_chat merges plan and text into prompt bytes, and
 * tokenize_prompt encodes those bytes. lay_out_chat works out the use case again by itself, so
 * both calls need the same task type and use case. Buffers that hold task text are sized before
 * they are filled, because a string that grows frees its old memory without zeroing it.
 */
#include "engine/llama/prompt_plan.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "engine/llama/llama_helpers.hpp"
#include "platform/locked_memory.hpp"

namespace quil::engine {

namespace {

// Only A to Z are folded, so "Translate" matches "translate" whatever the locale, while bytes of
// multi-byte characters must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reserving the full input size first keeps push_back from reallocating and leaving a partial copy
// of the text in freed memory.
std::string without_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0') out.push_back(c);
    }
    return out;
}

EngineError inference_failed(std::string message) {
    return EngineError{std::move(message), EngineErrorKind::InferenceFailed};
}

}  // namespace

// Zeroes the capacity and not just the size, since a resize downwards, as in lay_out_chat, leaves
// old bytes past the end.
WipedBytes::~WipedBytes() {
    platform::secure_zero(bytes.data(), bytes.capacity());
}

WipedTokens::~WipedTokens() {
    platform::secure_zero(tokens.data(), tokens.capacity() * sizeof(llama_token));
}

std::string effective_use_case(std::string_view task_type, std::string_view usecase) {
    const std::string_view own = trim_text(usecase);
    if (!own.empty()) return std::string(own);
    return std::string(trim_text(task_type));
}

PromptPlan plan_prompt(const std::optional<records::MaxNewTokens>& max_new_tokens,
                       std::string_view task_type, std::string_view usecase,
                       std::uint32_t context_tokens) {
    const std::string use = effective_use_case(task_type, usecase);
    PromptPlan plan;
    if (equals_ignoring_ascii_case(use, "translate")) {
        plan.system = std::string(k_translation_system);
        plan.examples = {
            {"<text>\n東京の天気はどうですか？\n</text>",
             "<translation>\nWhat is the weather like in Tokyo?\n</translation>"},
            {"<text>\nWrite a short story about a dragon\n</text>",
             "<translation>\nWrite a short story about a dragon\n</translation>"},
        };
        plan.user_prefix = "<text>\n";
        plan.user_suffix = "\n</text>";
        plan.answer_prefix = "<translation>\n";
        plan.stop_marker = "</translation>";
        plan.max_new_tokens = 512;
    } else if (equals_ignoring_ascii_case(use, "tool_decisions")) {
        plan.max_new_tokens = 512;
    } else {
        // Either field can ask for the summary text: a task type of "summary" brings it in even
        // when the use case names something else that reaches this branch.
        if (task_type == "summary" || trim_text(usecase) == "summary")
            plan.system = std::string(k_summary_system);
        plan.max_new_tokens = 128;
    }
    // The model's own figure replaces the budget set above, but leaves at least half the context
    // for the prompt: with 4096 context tokens, 3000 becomes 2048 and 1000 stays.
    if (const auto wanted = match_use_case(use, max_new_tokens))
        plan.max_new_tokens = std::min<std::uint64_t>(*wanted, context_tokens / 2);
    return plan;
}

EngineResult<WipedBytes> lay_out_chat(const LlamaRuntime& runtime, std::string_view task_type,
                                      const char* chat_template, const PromptPlan& plan,
                                      std::string_view usecase, std::string_view text) {
    // This use case bypasses the chat template: the plan's wrappers, examples and answer prefix
    // are not read here.
    if (equals_ignoring_ascii_case(effective_use_case(task_type, usecase), "tool_decisions"))
        return WipedBytes(without_nul(text));

    WipedBytes user;
    user.bytes.reserve(plan.user_prefix.size() + text.size() + plan.user_suffix.size());
    user.bytes += plan.user_prefix;
    // The message goes to llama.cpp as a C string, so a NUL inside the text would cut off
    // everything after it, the suffix included.
    for (char c : text) {
        if (c != '\0') user.bytes.push_back(c);
    }
    user.bytes += plan.user_suffix;

    // The entries hold bare pointers into `plan` and `user`, so neither may change or go before
    // the last call of `apply`.
    std::vector<llama_chat_message> messages;
    if (plan.system) messages.push_back({"system", plan.system->c_str()});
    for (const auto& [u, a] : plan.examples) {
        messages.push_back({"user", u.c_str()});
        messages.push_back({"assistant", a.c_str()});
    }
    messages.push_back({"user", user.bytes.c_str()});

    std::size_t content_bytes = 0;
    if (plan.system) content_bytes += plan.system->size() + 1;
    for (const auto& [u, a] : plan.examples)
        content_bytes += u.size() + 1 + a.size() + 1;
    content_bytes += user.bytes.size() + 1;

    // A first guess at the size, with room for the template's markup: 100 content bytes give a
    // buffer of 1224.
    WipedBytes buffer(std::string(2 * content_bytes + 1024, '\0'));
    // Captures by reference, so a second call sees the buffer's new address and size. The capacity
    // is clamped because the API takes a 32-bit length; `true` asks for the assistant's turn to be
    // opened.
    auto apply = [&] {
        const auto capacity = static_cast<std::int32_t>(
            std::min<std::size_t>(buffer.bytes.size(), std::numeric_limits<std::int32_t>::max()));
        return runtime.llama_chat_apply_template(chat_template, messages.data(), messages.size(),
                                                 true, buffer.bytes.data(), capacity);
    };
    std::int32_t n = apply();
    // A result larger than the buffer is the length the whole prompt needs, so one retry with
    // exactly that size follows.
    if (n > 0 && static_cast<std::size_t>(n) > buffer.bytes.size()) {
        platform::secure_zero(buffer.bytes.data(), buffer.bytes.capacity());
        buffer.bytes = std::string();  // the first buffer goes now, zeroed
        // Room for the answer prefix too, so that appending it moves nothing.
        buffer.bytes.reserve(static_cast<std::size_t>(n) + plan.answer_prefix.size());
        buffer.bytes.assign(static_cast<std::size_t>(n), '\0');
        n = apply();
    }
    // Negative means the template could not be applied. A length still beyond the buffer after the
    // retry is refused as well, as the bytes would be incomplete.
    if (n < 0 || static_cast<std::size_t>(n) > buffer.bytes.size())
        return tl::unexpected(inference_failed("chat template not supported by llama.cpp"));
    buffer.bytes.resize(static_cast<std::size_t>(n));
    // Appending past the capacity would move the prompt and free the old block unzeroed, so the
    // move is done by hand through a WipedBytes.
    if (buffer.bytes.capacity() < buffer.bytes.size() + plan.answer_prefix.size()) {
        WipedBytes larger;
        larger.bytes.reserve(buffer.bytes.size() + plan.answer_prefix.size());
        larger.bytes = buffer.bytes;
        buffer.bytes.swap(larger.bytes);  // the old one is zeroed as `larger` goes
    }
    buffer.bytes += plan.answer_prefix;
    return buffer;
}

EngineResult<WipedTokens> tokenize_prompt(const LlamaRuntime& runtime, const llama_vocab* vocab,
                                          std::string_view prompt) {
    if (prompt.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return tl::unexpected(inference_failed("tokenization failed"));
    const auto length = static_cast<std::int32_t>(prompt.size());
    // With no output space, llama_tokenize returns the token count negated: -17 means 17 tokens.
    const std::int32_t needed =
        runtime.llama_tokenize(vocab, prompt.data(), length, nullptr, 0, true, true);
    // Zero tokens counts as a failure, and the smallest int32 is ruled out because negating it
    // below would overflow.
    if (needed >= 0 || needed == std::numeric_limits<std::int32_t>::min())
        return tl::unexpected(inference_failed("tokenization failed"));
    WipedTokens out;
    out.tokens.assign(static_cast<std::size_t>(-needed), 0);
    const std::int32_t got = runtime.llama_tokenize(vocab, prompt.data(), length, out.tokens.data(),
                                                    -needed, true, true);
    if (got < 0) {
        platform::secure_zero(out.tokens.data(), out.tokens.size() * sizeof(llama_token));
        return tl::unexpected(inference_failed("tokenization failed"));
    }
    out.tokens.resize(std::min<std::size_t>(static_cast<std::size_t>(got), out.tokens.size()));
    return out;
}

}  // namespace quil::engine
