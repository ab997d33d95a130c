// HPKE (RFC 9180) in base mode for the one suite the node speaks: DHKEM(P-256, HKDF-SHA256),
// HKDF-SHA256, AES-256-GCM. The receiver side (decapsulation, key schedule, opening one message,
// secret export) serves sealed tasks; the sender side serves the device key's self-test.
//
// Every intermediate secret lives in a SecretBytes or LockedBuffer and is zeroed over its whole
// capacity before release; the receiver's Diffie-Hellman output and every opened plaintext live in
// memory locked against paging. No partial plaintext is ever returned.
//
// Thread-safety: plain functions without shared state; contexts are values owned by one caller.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/error.hpp"
#include "platform/locked_memory.hpp"
#include "sealing/p256.hpp"
#include "sealing/secret_bytes.hpp"

namespace quil::sealing {

// The suite's name as the registry knows it.
inline constexpr std::string_view k_suite_name = "hpke-p256-sha256-aes256gcm";

inline constexpr std::array<unsigned char, 5> k_kem_suite_id = {'K', 'E', 'M', 0x00, 0x10};
inline constexpr std::array<unsigned char, 10> k_hpke_suite_id = {'H',  'P',  'K',  'E',  0x00,
                                                                  0x10, 0x00, 0x01, 0x00, 0x02};

inline constexpr std::size_t k_aead_key_size = 32;
inline constexpr std::size_t k_aead_nonce_size = 12;
inline constexpr std::size_t k_aead_tag_size = 16;
inline constexpr std::size_t k_hash_size = 32;

enum class HpkeError {
    DecapsulationFailed,
    AuthenticationFailed,
    InvalidSecret,
};

[[nodiscard]] std::string_view hpke_error_text(HpkeError e);

template <class T>
using HpkeResult = tl::expected<T, HpkeError>;

// What decapsulation needs of a P-256 key pair.
class RecipientKey {
  public:
    virtual ~RecipientKey() = default;
    // The 65-byte uncompressed public point.
    [[nodiscard]] virtual std::span<const unsigned char> public_key() const = 0;
    // The x-coordinate of the secret scalar times the peer point. DecapsulationFailed when the
    // peer bytes are not a point of the curve.
    [[nodiscard]] virtual HpkeResult<platform::LockedBuffer> agree(
        std::span<const unsigned char> peer) const = 0;
};

// The context of one exchange. Its secrets are zeroed when it goes; moving it zeroes the source.
struct HpkeContext {
    std::array<unsigned char, k_aead_key_size> key{};
    std::array<unsigned char, k_hash_size> exporter_secret{};
    std::uint64_t sequence = 0;
    std::array<unsigned char, k_aead_nonce_size> base_nonce{};

    HpkeContext() = default;
    HpkeContext(HpkeContext&& other) noexcept;
    HpkeContext& operator=(HpkeContext&& other) noexcept;
    HpkeContext(const HpkeContext&) = delete;
    HpkeContext& operator=(const HpkeContext&) = delete;
    ~HpkeContext();

    // The base nonce XOR the sequence number as a 12-byte big-endian number.
    [[nodiscard]] std::array<unsigned char, k_aead_nonce_size> current_nonce() const;
};

// Plain HKDF-SHA256 steps.
[[nodiscard]] Result<SecretBytes> hkdf_extract(std::span<const unsigned char> salt,
                                               std::span<const unsigned char> ikm);
[[nodiscard]] Result<SecretBytes> hkdf_expand(std::span<const unsigned char> prk,
                                              std::span<const unsigned char> info,
                                              std::size_t length);

// HKDF-Extract(salt, "HPKE-v1" || suite_id || label || ikm). An empty salt is HKDF's default.
[[nodiscard]] Result<SecretBytes> labeled_extract(std::span<const unsigned char> suite_id,
                                                  std::span<const unsigned char> salt,
                                                  std::string_view label,
                                                  std::span<const unsigned char> ikm);

// HKDF-Expand(prk, I2OSP(length, 2) || "HPKE-v1" || suite_id || label || info, length).
[[nodiscard]] Result<SecretBytes> labeled_expand(std::span<const unsigned char> suite_id,
                                                 std::span<const unsigned char> prk,
                                                 std::string_view label,
                                                 std::span<const unsigned char> info,
                                                 std::size_t length);

[[nodiscard]] Result<HpkeContext> key_schedule(std::span<const unsigned char> shared_secret,
                                               std::span<const unsigned char> info);

// Decapsulation followed by the key schedule for `info`. Refuses an encapsulated key that is not
// 65 bytes beginning with 0x04 before asking the recipient for anything.
[[nodiscard]] HpkeResult<HpkeContext> dhkem_decap(std::span<const unsigned char> enc,
                                                  const RecipientKey& recipient,
                                                  std::span<const unsigned char> info);

// Opens the message of the context's current sequence number and advances it. The plaintext is
// decrypted straight into locked memory of exactly its length; when the tag does not verify
// (OpenSSL compares all 16 bytes in constant time) that memory is zeroed and released first.
[[nodiscard]] HpkeResult<platform::LockedBuffer> aead_open_locked(
    HpkeContext& context, std::span<const unsigned char> aad,
    std::span<const unsigned char> ciphertext);

// AES-256-GCM: the ciphertext followed by the 16-byte tag.
[[nodiscard]] Result<std::vector<unsigned char>> aead_seal(
    std::span<const unsigned char> key, std::span<const unsigned char> nonce,
    std::span<const unsigned char> aad, std::span<const unsigned char> plaintext);

// Seals with the context's key and current nonce, then advances the sequence number.
[[nodiscard]] Result<std::vector<unsigned char>> context_seal(
    HpkeContext& context, std::span<const unsigned char> aad,
    std::span<const unsigned char> plaintext);

// labeled_expand(HPKE suite, exporter_secret, "sec", exporter_context, length).
[[nodiscard]] Result<SecretBytes> export_secret(const HpkeContext& context,
                                                std::span<const unsigned char> exporter_context,
                                                std::size_t length);

struct Encapsulation {
    PublicKeyBytes enc{};
    HpkeContext context;
};

// Sender side with a fresh ephemeral key.
[[nodiscard]] Result<Encapsulation> encap(std::span<const unsigned char> recipient_public_key,
                                          std::span<const unsigned char> info);
// Sender side with the given ephemeral scalar (32 bytes, valid).
[[nodiscard]] Result<Encapsulation> encap_with_ephemeral(
    std::span<const unsigned char> recipient_public_key, std::span<const unsigned char> info,
    std::span<const unsigned char> ephemeral_scalar);

// A secret scalar drawn from the secure random source, redrawn until it is in 1..n-1.
[[nodiscard]] Result<platform::LockedBuffer> random_scalar();

}  // namespace quil::sealing
