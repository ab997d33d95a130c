// The P-256 operations the sealing layer needs, on OpenSSL 3.0's EVP interface: checking a secret
// scalar, deriving its public point, Diffie-Hellman agreement, and the secure random source.
//
// Thread-safety: stateless; every function may run on any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "platform/locked_memory.hpp"

namespace quil::sealing {

inline constexpr std::size_t k_scalar_size = 32;
inline constexpr std::size_t k_public_key_size = 65;  // 0x04, X, Y
inline constexpr std::size_t k_shared_x_size = 32;

using PublicKeyBytes = std::array<unsigned char, k_public_key_size>;

// Whether the bytes are a usable secret scalar: 24 to 32 bytes, read big-endian (shorter forms as
// if padded with leading zeros), not zero and below the group order. Runs in time that depends
// only on the length.
[[nodiscard]] bool is_valid_scalar(std::span<const unsigned char> bytes);

// The scalar widened to 32 big-endian bytes; the caller has checked it with is_valid_scalar.
[[nodiscard]] platform::LockedBuffer widen_scalar(std::span<const unsigned char> bytes);

// scalar × G, uncompressed. None when OpenSSL fails (the scalar must already be valid).
[[nodiscard]] std::optional<PublicKeyBytes> public_key_of(std::span<const unsigned char> scalar);

// Whether the bytes are an uncompressed point of the curve (not the point at infinity).
[[nodiscard]] bool is_valid_public_key(std::span<const unsigned char> bytes);

// The x-coordinate of scalar × peer, in locked memory. None when the peer bytes are not an
// uncompressed point of the curve, or OpenSSL fails.
[[nodiscard]] std::optional<platform::LockedBuffer> agree_x(std::span<const unsigned char> scalar,
                                                            std::span<const unsigned char> peer);

// Fills the bytes from the operating system's random source.
[[nodiscard]] VoidResult fill_random(std::span<unsigned char> out);

}  // namespace quil::sealing
