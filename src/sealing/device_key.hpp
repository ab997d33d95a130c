// The device seal key: the node's long-lived P-256 key pair. Tasks are sealed to its public key,
// its public key names the device (device id) and the key (key id).
//
// Thread-safety: a DeviceKey is immutable once made; share it read-only between threads.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "platform/locked_memory.hpp"
#include "sealing/hpke.hpp"
#include "sealing/p256.hpp"

namespace quil::sealing {

class DeviceKey final : public RecipientKey {
  public:
    // A key from a secret scalar of 24 to 32 big-endian bytes; InvalidSecret when it is not a
    // usable scalar.
    [[nodiscard]] static HpkeResult<std::shared_ptr<const DeviceKey>> from_scalar(
        std::span<const unsigned char> scalar);
    // A key with a fresh scalar from the secure random source.
    [[nodiscard]] static Result<std::shared_ptr<const DeviceKey>> generate();

    [[nodiscard]] std::span<const unsigned char> public_key() const override {
        return m_public_key;
    }
    [[nodiscard]] HpkeResult<platform::LockedBuffer> agree(
        std::span<const unsigned char> peer) const override;

    // The 32-byte big-endian scalar, for storing the key.
    [[nodiscard]] std::span<const unsigned char> secret_scalar() const { return m_scalar.bytes(); }

    DeviceKey(platform::LockedBuffer scalar, const PublicKeyBytes& public_key)
        : m_scalar(std::move(scalar)), m_public_key(public_key) {}

  private:
    platform::LockedBuffer m_scalar;  // 32 bytes; zeroed when the key goes
    PublicKeyBytes m_public_key;
};

// The lowercase hexadecimal text of the first 16 bytes of SHA-256(public key): 32 characters.
[[nodiscard]] std::string key_id_of(std::span<const unsigned char> public_key);

// The device id of a public key: the first 16 bytes of SHA-256(public key) with the version
// nibble 5 and the RFC 4122 variant bits, as a lowercase 8-4-4-4-12 text.
[[nodiscard]] std::string device_id_from_public_key(std::span<const unsigned char> public_key);

// Lowercase hexadecimal text of bytes.
[[nodiscard]] std::string hex_text(std::span<const unsigned char> bytes);

// SHA-256 of the bytes.
[[nodiscard]] std::array<unsigned char, 32> sha256(std::span<const unsigned char> bytes);

}  // namespace quil::sealing
