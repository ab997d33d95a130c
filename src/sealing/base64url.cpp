/*
 * Binds the shared base64 coder to k_base64url, so that encoding and both ways of decoding follow
 * one set of rules.
 */
#include "sealing/base64url.hpp"

#include "base/base64.hpp"

namespace quil::sealing {

std::string base64url_encode(std::span<const unsigned char> bytes) {
    return encode_base64(bytes, k_base64url);
}

std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text) {
    auto bytes = decode_base64_bytes(text, k_base64url);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<platform::LockedBuffer> base64url_decode_locked(std::string_view text) {
    // The size is worked out first so that the locked buffer has its final length and the secret
    // is decoded straight into it.
    const auto size = base64_decoded_size(text, k_base64url);
    if (!size) return std::nullopt;
    platform::LockedBuffer out(*size);
    if (!decode_base64_into(text, k_base64url, out.bytes())) return std::nullopt;
    return out;
}

}  // namespace quil::sealing
