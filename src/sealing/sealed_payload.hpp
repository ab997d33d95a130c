// The cryptographic half of sealed tasks and sealed answers: the task's HPKE info, opening a
// task's ciphertext down to its unpadded plaintext, the answer key, and padding and sealing an
// answer. The JSON half (frames, batches, replies) is in sealed_task.hpp.
//
// Thread-safety: plain functions; the device key is shared read-only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/error.hpp"
#include "platform/locked_memory.hpp"
#include "sealing/hpke.hpp"
#include "sealing/secret_bytes.hpp"

namespace quil::sealing {

inline constexpr std::string_view k_task_info_label = "quil-dudo/v1/task";
inline constexpr std::string_view k_response_exporter_context = "quil-edge response v1";
inline constexpr unsigned char k_padding_marker = 0x80;

// The HPKE info of a sealed task: "quil-dudo/v1/task", 0, the device id, 0, and the SHA-256 of the
// session key read as UTF-8 text (of the empty text when it is not UTF-8).
[[nodiscard]] std::vector<unsigned char> task_info(std::string_view device_id,
                                                   std::span<const unsigned char> session_key);

// The answer's key material: the secret exported from the task's context, and the task's
// encapsulated key.
struct ResponseKey {
    platform::LockedBuffer secret;  // 32 bytes
    std::vector<unsigned char> enc;
};

// Why a sealed task could not be opened; the texts are the logged reasons.
enum class OpenFailure {
    UnsupportedVersion,
    OtherKey,
    BadEncoding,
    DecapsulationFailed,
    AuthenticationFailed,
    BadPadding,
    NotJson,
    RequestIdMismatch,
};

[[nodiscard]] std::string_view open_failure_text(OpenFailure f);

// The fields of a sealed task frame that opening reads.
struct SealedTaskFields {
    std::uint64_t version = 0;
    std::string_view enc;
    std::string_view ct;
    std::optional<std::string_view> key_id;
    std::string_view request_id;
};

struct OpenedPayload {
    platform::LockedBuffer plaintext;  // the padded plaintext as opened
    std::size_t length = 0;            // the bytes before the 0x80 marker
    ResponseKey response_key;

    [[nodiscard]] std::string_view text() const { return plaintext.view().substr(0, length); }
};

// Checks the version and key id, decodes, decapsulates and opens the ciphertext, and removes the
// padding. On a failure every clear byte has been zeroed and released.
[[nodiscard]] tl::expected<OpenedPayload, OpenFailure> open_sealed_payload(
    const RecipientKey& device_key, std::string_view device_key_id, const SealedTaskFields& frame,
    std::span<const unsigned char> info);

// The length the answer is padded to: 512 below 512; the next power of two above n up to 65535;
// above that the next multiple of 65536 above n. Always greater than n.
[[nodiscard]] std::size_t padded_length(std::size_t n);

// The two texts of a sealed answer frame besides its ids.
struct SealedAnswer {
    std::string nonce;  // base64 of R
    std::string ct;     // base64 of ciphertext and tag
};

// Pads the JSON text into locked memory and zeroes the text's buffer (whole capacity) and empties
// it, draws R, derives the AES key and nonce from the response key with HKDF salted with enc || R,
// and seals with the request id as additional data. Every clear copy is zeroed before release.
[[nodiscard]] Result<SealedAnswer> seal_payload(std::string& json, std::string_view request_id,
                                                const ResponseKey& key);

}  // namespace quil::sealing
