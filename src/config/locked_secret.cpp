/*
 * Moves secret bytes into a locked buffer and wipes the source they came from, and derives a short
 * fingerprint of a key from its digest.
 */
#include "config/locked_secret.hpp"

#include <openssl/sha.h>

namespace quil {

LockedSecret keep_secret_in_memory(std::string&& bytes) {
    LockedSecret secret(platform::LockedBuffer::copy_of(std::string_view(bytes)));
    // Zeroing has to come before clear(): afterwards size() is 0 and the wipe would cover no
    // bytes.
    platform::secure_zero(bytes.data(), bytes.size());
    bytes.clear();
    bytes.shrink_to_fit();
    return secret;
}

LockedSecret keep_secret_in_memory(std::vector<unsigned char>&& bytes) {
    LockedSecret secret(platform::LockedBuffer::copy_of(
        std::span<const unsigned char>(bytes.data(), bytes.size())));
    platform::secure_zero(bytes.data(), bytes.size());
    bytes.clear();
    bytes.shrink_to_fit();
    return secret;
}

std::string key_fingerprint_hex(std::string_view key_text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), digest);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(16);
    // Eight digest bytes at two characters each give 16; a byte 0x3A adds "3a".
    for (int i = 0; i < 8; ++i) {
        out += k_hex[digest[i] >> 4];
        out += k_hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace quil
