/*
 * Converts between bytes and base64 text under a caller's Base64Rules. Decoding runs in two steps:
 * data_of trims the text, checks its length and strips its padding, then decode_data turns the
 * remaining symbols into bytes. Between the two, size_of gives the exact output size, which the
 * callers use to allocate or check the buffer. The lookup tables are built at compile time and
 * never change, so calls share no mutable state.
 */
#include "base/base64.hpp"

#include <array>

#include "base/text.hpp"

namespace quil {
namespace {

constexpr char k_standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char k_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: the entry for a symbol's byte is its 6-bit value, so with k_standard 'B'
// gives 1. The other entries must be -1 and not the default 0, because 0 is the value of 'A'.
constexpr std::array<std::int8_t, 256> make_values(const char* alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto k_standard_values = make_values(k_standard);
constexpr auto k_url_values = make_values(k_url);

const char* symbols(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::Url ? k_url : k_standard;
}

const std::array<std::int8_t, 256>& values(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::Url ? k_url_values : k_standard_values;
}

// The symbols that carry data, once the text is trimmed and its padding checked and taken off.
Result<std::string_view> data_of(std::string_view text, const Base64Rules& rules) {
    if (rules.trim_space) text = trim_text(text);
    std::size_t most_padding = 2;
    switch (rules.padding) {
        case Base64Padding::Required:
            if (text.size() % 4 != 0) return fail(error_from_static("Invalid input length."));
            break;
        case Base64Padding::Dropped:
            // Raising the limit to the whole length lets the loop below strip however many "="
            // there are.
            most_padding = text.size();
            break;
        case Base64Padding::Optional:
            break;
    }
    // Stripping two at most leaves surplus padding in the data for decode_data to reject: "A==="
    // becomes "A=", which passes the length check and then fails with "Invalid padding".
    for (std::size_t n = 0; n < most_padding && !text.empty() && text.back() == '='; ++n)
        text.remove_suffix(1);
    // One symbol alone carries 6 bits: no byte string ends that way.
    if (text.size() % 4 == 1) return fail(error_from_static("Invalid input length."));
    return text;
}

// Four symbols carry three bytes, and a final group of two or three symbols carries one or two.
// For 7 symbols that is 7 / 4 * 3 = 3, plus 3 - 1 = 2, so 5 bytes. A remainder of one is ruled out
// by data_of beforehand.
std::size_t size_of(std::string_view data) {
    const std::size_t rest = data.size() % 4;
    return data.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Writes through `out` without a bounds check, so the caller must pass exactly size_of(data)
// bytes. Bytes decoded before a bad symbol stay in `out`.
VoidResult decode_data(std::string_view data, const Base64Rules& rules,
                       std::span<unsigned char> out) {
    const auto& table = values(rules.alphabet);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        const std::int8_t v = table[c];
        if (v < 0) {
            if (c == '=') return fail(error_from_static("Invalid padding"));
            return fail(format_error("Invalid symbol {}, offset {}.", unsigned{c}, i));
        }
        // `acc` holds the bits not yet written and `bits` counts them. For "TWE", 'T' (19) and 'W'
        // (22) give 19 * 64 + 22 = 1238 in 12 bits; the top 8 are 77, 'M', and the low 4 leave 6.
        // 'E' (4) then makes 6 * 64 + 4 = 388 in 10 bits, which yields 97, 'a', and leaves 0.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[pos++] = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // What is left in `acc` are the unused low bits of the last symbol. "TWF" decodes to the same
    // two bytes as "TWE" but leaves 1 here, so canonical rules refuse it. Empty data leaves `acc`
    // at 0, so data.back() is not reached without a symbol.
    if (rules.canonical && acc != 0) {
        return fail(format_error("Invalid last symbol {}, offset {}.",
                                 unsigned{static_cast<unsigned char>(data.back())},
                                 data.size() - 1));
    }
    return {};
}

}  // namespace

std::string encode_base64(std::span<const unsigned char> bytes, const Base64Rules& rules) {
    const char* alphabet = symbols(rules.alphabet);
    // Optional padding is written the same way as Dropped, without "=".
    const bool pad = rules.padding == Base64Padding::Required;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // One or two bytes remain, placed at the top of the 24-bit group with zeros below, which is
    // what makes the output canonical. One byte gives two symbols and "==", two bytes give three
    // symbols and "=".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(3 - rest, '=');
    return out;
}

Result<std::size_t> base64_decoded_size(std::string_view text, const Base64Rules& rules) {
    QUIL_TRY(const std::string_view data, data_of(text, rules));
    return size_of(data);
}

VoidResult decode_base64_into(std::string_view text, const Base64Rules& rules,
                              std::span<unsigned char> out) {
    QUIL_TRY(const std::string_view data, data_of(text, rules));
    // An exact match is required, since decode_data relies on the size and a larger buffer would
    // keep an unwritten tail.
    if (size_of(data) != out.size()) return fail(error_from_static("Invalid input length."));
    return decode_data(data, rules, out);
}

Result<std::string> decode_base64(std::string_view text, const Base64Rules& rules) {
    QUIL_TRY(const std::string_view data, data_of(text, rules));
    std::string out(size_of(data), '\0');
    QUIL_TRY_VOID(decode_data(
        data, rules, std::span(reinterpret_cast<unsigned char*>(out.data()), out.size())));
    return out;
}

Result<std::vector<unsigned char>> decode_base64_bytes(std::string_view text,
                                                       const Base64Rules& rules) {
    QUIL_TRY(const std::string_view data, data_of(text, rules));
    std::vector<unsigned char> out(size_of(data));
    QUIL_TRY_VOID(decode_data(data, rules, out));
    return out;
}

}  // namespace quil
