/*
 * Turns certificate and pin data into the forms that comparing and logging need: SHA-256 digests,
 * complete DER sequences and lower-case hex. It also decides whether a host name belongs to the
 * pinned domain, and client_for_address picks the HTTP client by that answer. The functions keep
 * no state between calls and can be called in any order. Input that doesn't fit gives an empty
 * optional, false or a wrapped copy, not an error.
 */
#include "registry/pin_set.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace quil::registry {
namespace {

std::string hex_of(std::string_view bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Through unsigned char, so a byte of 0x80 or more can't become a negative index where char is
    // signed.
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(k_digits[b >> 4]);
        out.push_back(k_digits[b & 0xf]);
    }
    return out;
}

// Short form below 128, else a count byte and the big-endian length: 300 gives 82 01 2c.
std::string der_length(std::size_t n) {
    std::string out;
    if (n < 128) {
        out.push_back(static_cast<char>(n));
        return out;
    }
    std::string octets;
    for (std::size_t v = n; v > 0; v >>= 8)
        octets.insert(octets.begin(), static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(0x80 | octets.size()));
    out += octets;
    return out;
}

}  // namespace

std::string PinSet::debug_text() const {
    std::string out = "PinSet { spki_sha256: [";
    for (std::size_t i = 0; i < spki_sha256.size(); ++i) {
        if (i > 0) out += ", ";
        out +=
            hex_of({reinterpret_cast<const char*>(spki_sha256[i].data()), spki_sha256[i].size()});
    }
    out += "], anchor_subjects: [";
    for (std::size_t i = 0; i < anchor_subjects.size(); ++i) {
        if (i > 0) out += ", ";
        out += hex_of(anchor_subjects[i]);
    }
    out += "] }";
    return out;
}

std::string PinStats::debug_text() const {
    return "PinStats { violations: " + std::to_string(violations.load()) + " }";
}

// Returns the input unchanged only if its outer length covers exactly the remaining bytes;
// otherwise it adds a header, so 200 bare bytes gain 30 81 c8. An indefinite length (0x80) or one
// of more than four octets leaves `header` unset and is wrapped too.
std::string as_der_sequence(std::string_view bytes) {
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && byte_at(0) == 0x30) {
        const unsigned char first = byte_at(1);
        std::optional<std::size_t> header;
        std::size_t length = 0;
        if (first < 0x80) {
            header = 2;
            length = first;
        } else {
            const std::size_t octets = first & 0x7f;
            if (octets >= 1 && octets <= 4 && bytes.size() >= 2 + octets) {
                for (std::size_t i = 0; i < octets; ++i)
                    length = (length << 8) | byte_at(2 + i);
                header = 2 + octets;
            }
        }
        if (header && bytes.size() - *header == length) return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 6);
    out.push_back(static_cast<char>(0x30));
    out += der_length(bytes.size());
    out += bytes;
    return out;
}

std::optional<Sha256Digest> parse_extra_pin(std::string_view text) {
    std::string_view rest = trim_text(text);
    constexpr std::string_view k_prefix = "sha256/";
    // A loop, so a repeated prefix is removed as well.
    while (rest.substr(0, k_prefix.size()) == k_prefix)
        rest.remove_prefix(k_prefix.size());
    const auto decoded = decode_base64(rest, k_base64_canonical);
    // The size check must precede the copy, which would otherwise overrun the 32-byte digest.
    if (!decoded || decoded->size() != 32) return std::nullopt;
    Sha256Digest digest{};
    std::copy(decoded->begin(), decoded->end(), digest.begin());
    return digest;
}

bool is_pinned_server_name(std::string_view server_name) {
    std::string name(server_name);
    {
        unsigned char addr[16];
        if (inet_pton(AF_INET, name.c_str(), addr) == 1 ||
            inet_pton(AF_INET6, name.c_str(), addr) == 1) {
            return false;
        }
    }
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    name = lowered(name);
    if (name == k_pinned_domain) return true;
    // The suffix must follow a dot, so a longer name that merely ends in the same letters doesn't
    // match. The size test comes first and keeps both subtractions from wrapping.
    return name.size() > k_pinned_domain.size() &&
           name.compare(name.size() - k_pinned_domain.size(), k_pinned_domain.size(),
                        k_pinned_domain) == 0 &&
           name[name.size() - k_pinned_domain.size() - 1] == '.';
}

Sha256Digest sha256_of(std::string_view bytes) {
    Sha256Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

}  // namespace quil::registry
