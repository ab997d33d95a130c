/*
 * Builds the HPKE info for a task, opens the task's ciphertext down to its JSON text, and seals
 * the answer. Opening hands back the exported secret together with the encapsulated key, and
 * sealing later mixes both into the answer's AES key and nonce, so the two directions are tied to
 * the same HPKE context. The request id is authenticated as additional data both ways, and in both
 * the text ends at a 0x80 marker.
 */
#include "sealing/sealed_payload.hpp"

#include <cstring>

#include "base/text.hpp"
#include "sealing/base64url.hpp"
#include "sealing/device_key.hpp"

namespace quil::sealing {
namespace {

constexpr std::size_t k_r_size = 32;

}  // namespace

std::string_view open_failure_text(OpenFailure f) {
    switch (f) {
        case OpenFailure::UnsupportedVersion:
            return "unsupported frame version";
        case OpenFailure::OtherKey:
            return "sealed for another key";
        case OpenFailure::BadEncoding:
            return "bad encoding";
        case OpenFailure::DecapsulationFailed:
            return "decapsulation failed";
        case OpenFailure::AuthenticationFailed:
            return "authentication failed";
        case OpenFailure::BadPadding:
            return "bad padding";
        case OpenFailure::NotJson:
            return "not json";
        case OpenFailure::RequestIdMismatch:
            return "request id mismatch";
    }
    // Reached only for a value outside the enumerators; the switch has no default label, so
    // compilers that check enum switches can point out a missing case.
    return "authentication failed";
}

std::vector<unsigned char> task_info(std::string_view device_id,
                                     std::span<const unsigned char> session_key) {
    const std::string_view key_text = text_of(session_key);
    // A session key that is not UTF-8 is replaced by an empty span, so all such keys give the same
    // digest; the digest, not the key, goes into the info.
    const auto digest =
        sha256(is_valid_utf8(key_text) ? session_key : std::span<const unsigned char>());
    std::vector<unsigned char> info;
    info.reserve(k_task_info_label.size() + 2 + device_id.size() + digest.size());
    const auto label = bytes_of(k_task_info_label);
    info.insert(info.end(), label.begin(), label.end());
    // The zero byte marks where the label ends and the next one where the device id ends, so bytes
    // cannot shift between fields unnoticed.
    info.push_back(0);
    const auto id = bytes_of(device_id);
    info.insert(info.end(), id.begin(), id.end());
    info.push_back(0);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

tl::expected<OpenedPayload, OpenFailure> open_sealed_payload(const RecipientKey& device_key,
                                                             std::string_view device_key_id,
                                                             const SealedTaskFields& frame,
                                                             std::span<const unsigned char> info) {
    if (frame.version != 1) return tl::unexpected(OpenFailure::UnsupportedVersion);
    // A frame without a key id passes and is simply tried with this key; a wrong key then shows up
    // as a failure further down.
    if (frame.key_id && *frame.key_id != device_key_id) {
        return tl::unexpected(OpenFailure::OtherKey);
    }
    auto enc = base64url_decode(frame.enc);
    if (!enc) return tl::unexpected(OpenFailure::BadEncoding);
    auto ct = base64url_decode(frame.ct);
    if (!ct) return tl::unexpected(OpenFailure::BadEncoding);

    auto context = dhkem_decap(*enc, device_key, info);
    if (!context) return tl::unexpected(OpenFailure::DecapsulationFailed);
    auto plaintext = aead_open_locked(*context, bytes_of(frame.request_id), *ct);
    if (!plaintext) return tl::unexpected(OpenFailure::AuthenticationFailed);

    // Zero bytes from the end, then the marker; an empty or all-zero plaintext has none.
    std::size_t end = plaintext->size();
    while (end > 0 && plaintext->data()[end - 1] == 0)
        --end;
    // With the bytes 7B 7D 80 00 00 the scan stops at end = 3, on the marker, and the text length
    // becomes 2. Zero bytes belonging to the text itself survive because they stand before the
    // marker.
    if (end == 0 || plaintext->data()[end - 1] != k_padding_marker) {
        return tl::unexpected(OpenFailure::BadPadding);  // the buffer is zeroed as it goes
    }

    auto exported = export_secret(*context, bytes_of(k_response_exporter_context), k_hash_size);
    if (!exported) return tl::unexpected(OpenFailure::DecapsulationFailed);
    OpenedPayload out;
    out.length = end - 1;
    out.plaintext = std::move(*plaintext);
    out.response_key.secret =
        platform::LockedBuffer::copy_of(std::span<const unsigned char>(*exported));
    // Moved only now, since decapsulation above still had to read it.
    out.response_key.enc = std::move(*enc);
    return out;
}

std::size_t padded_length(std::size_t n) {
    if (n < 512) return 512;
    if (n <= 65535) {
        // Doubling while p <= n keeps the result strictly above n: 1023 gives 1024, but 1024 gives
        // 2048.
        std::size_t p = 1024;
        while (p <= n)
            p *= 2;
        return p;
    }
    return (n / 65536 + 1) * 65536;
}

Result<SealedAnswer> seal_payload(std::string& json, std::string_view request_id,
                                  const ResponseKey& key) {
    const std::size_t n = json.size();
    platform::LockedBuffer padded(padded_length(n));
    if (n > 0) std::memcpy(padded.data(), json.data(), n);
    // Index n is inside the buffer because padded_length(n) is greater than n, even for an empty
    // text.
    padded.data()[n] = k_padding_marker;
    // From here on the caller's text is gone, also when a later step fails, so a failed seal
    // cannot be repeated with the same string.
    platform::secure_zero(json.data(), json.capacity());
    json.clear();

    std::array<unsigned char, k_r_size> r{};
    QUIL_TRY_VOID(fill_random(r));
    SecretBytes salt;
    salt.reserve(key.enc.size() + r.size());
    salt.insert(salt.end(), key.enc.begin(), key.enc.end());
    // Fresh random bytes in the salt give each answer its own key and nonce, even when one
    // response key is used twice; r travels in the answer so the receiver can rebuild the salt.
    salt.insert(salt.end(), r.begin(), r.end());
    QUIL_TRY(SecretBytes prk, hkdf_extract(salt, key.secret.bytes()));
    QUIL_TRY(SecretBytes aes_key, hkdf_expand(prk, bytes_of("key"), k_aead_key_size));
    QUIL_TRY(SecretBytes nonce, hkdf_expand(prk, bytes_of("nonce"), k_aead_nonce_size));
    QUIL_TRY(std::vector<unsigned char> ct,
             aead_seal(aes_key, nonce, bytes_of(request_id), padded.bytes()));
    padded.release();
    return SealedAnswer{base64url_encode(r), base64url_encode(ct)};
}

}  // namespace quil::sealing
