/*
 * Walks UTF-8 text byte by byte for the command line: finding where valid text ends, decoding it,
 * counting its columns and quoting it. Only the prefix search checks validity; the decoder and the
 * column count take it for granted.
 */
#include "cli/utf8_text.hpp"

#include "base/text.hpp"

namespace quil::cli {

std::size_t valid_utf8_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence_at(bytes, i, bad);
        if (len == 0) break;
        i += len;
    }
    return i;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        std::size_t len = 1;
        if (b0 < 0x80) {
            c = b0;
        } else if (b0 < 0xE0) {
            c = b0 & 0x1Fu;
            len = 2;
        } else if (b0 < 0xF0) {
            c = b0 & 0x0Fu;
            len = 3;
        } else {
            c = b0 & 0x07u;
            len = 4;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 130, then 8364
        // (U+20AC). The size test keeps a cut-off last sequence from reading past the end.
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (const char c : text) {
        // Continuation bytes look like 10xxxxxx and are skipped, so C3 A9 counts once.
        if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++width;
    }
    return width;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace quil::cli
