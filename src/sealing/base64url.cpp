#include "sealing/base64url.hpp"

#include <array>
#include <cstdint>

namespace quil::sealing {
namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto k_table = make_table();

std::string_view strip_padding(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    return text;
}

// The decoded length, or none when the length cannot be unpadded base64.
std::optional<std::size_t> decoded_size(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

bool decode_into(std::string_view text, std::span<unsigned char> out) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pos = 0;
    for (const char c : text) {
        const std::int8_t v = k_table[static_cast<unsigned char>(c)];
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[pos++] = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // Left-over bits of the last symbol must be zero, so that each byte string has one text.
    const bool canonical = acc == 0;
    acc = 0;
    return canonical && pos == out.size();
}

}  // namespace

std::string base64url_encode(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(k_alphabet[(v >> 18) & 63]);
        out.push_back(k_alphabet[(v >> 12) & 63]);
        out.push_back(k_alphabet[(v >> 6) & 63]);
        out.push_back(k_alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(k_alphabet[(v >> 18) & 63]);
        out.push_back(k_alphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(k_alphabet[(v >> 18) & 63]);
        out.push_back(k_alphabet[(v >> 12) & 63]);
        out.push_back(k_alphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text) {
    text = strip_padding(text);
    const auto size = decoded_size(text);
    if (!size) return std::nullopt;
    std::vector<unsigned char> out(*size);
    if (!decode_into(text, out)) return std::nullopt;
    return out;
}

std::optional<platform::LockedBuffer> base64url_decode_locked(std::string_view text) {
    text = strip_padding(text);
    const auto size = decoded_size(text);
    if (!size) return std::nullopt;
    platform::LockedBuffer out(*size);
    if (!decode_into(text, out.bytes())) return std::nullopt;
    return out;
}

}  // namespace quil::sealing
