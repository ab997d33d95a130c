/*
 * Builds the P-256 key pair from a secret scalar and derives its names from the public key.
 * generate feeds a random scalar through from_scalar, so given and fresh scalars pass the same
 * checks. key_id_of and device_id_from_public_key start from the same SHA-256 digest, so one
 * public key gives the same names on each call.
 */
#include "sealing/device_key.hpp"

#include <openssl/evp.h>

namespace quil::sealing {

HpkeResult<std::shared_ptr<const DeviceKey>> DeviceKey::from_scalar(
    std::span<const unsigned char> scalar) {
    if (!is_valid_scalar(scalar)) return tl::unexpected(HpkeError::InvalidSecret);
    // Shorter scalars are brought to the fixed 32 bytes here, because secret_scalar and agree work
    // on the stored form.
    platform::LockedBuffer wide = widen_scalar(scalar);
    const auto pub = public_key_of(wide.bytes());
    if (!pub) return tl::unexpected(HpkeError::InvalidSecret);
    return std::make_shared<const DeviceKey>(std::move(wide), *pub);
}

Result<std::shared_ptr<const DeviceKey>> DeviceKey::generate() {
    QUIL_TRY(platform::LockedBuffer scalar, random_scalar());
    auto key = from_scalar(scalar.bytes());
    if (!key) return fail(error_from_static("could not derive the public key of a new key"));
    return std::move(*key);
}

HpkeResult<platform::LockedBuffer> DeviceKey::agree(std::span<const unsigned char> peer) const {
    auto x = agree_x(m_scalar.bytes(), peer);
    if (!x) return tl::unexpected(HpkeError::DecapsulationFailed);
    return std::move(*x);
}

std::array<unsigned char, 32> sha256(std::span<const unsigned char> bytes) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string hex_text(std::span<const unsigned char> bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out.push_back(k_digits[b >> 4]);
        out.push_back(k_digits[b & 0x0F]);
    }
    return out;
}

std::string key_id_of(std::span<const unsigned char> public_key) {
    const auto digest = sha256(public_key);
    return hex_text(std::span(digest).first(16));
}

std::string device_id_from_public_key(std::span<const unsigned char> public_key) {
    auto digest = sha256(public_key);
    // Overwrites six bits in all and keeps the rest of the digest: 0xC7 in byte 6 becomes 0x57,
    // and 0xFF in byte 8 becomes 0xBF.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    // 16 bytes give 32 digits, cut at 8, 12, 16 and 20; apart from the six bits they match
    // key_id_of.
    const std::string hex = hex_text(std::span(digest).first(16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace quil::sealing
