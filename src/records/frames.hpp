// The registry session's task frames: the sealed task that arrives, the task reply document in
// its two forms (a generic value and compact bytes), the sealed answer frame, and the sending of
// a frame. (The registration answer's sealing and transport acknowledgements are read with the
// answer, in registry/registration.hpp.)
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "records/json/record.hpp"
#include "records/json/value.hpp"

namespace quil::records {

// A task sealed to this device; converted from the frame's already parsed value.
struct SealedTaskFrame {
    std::string type;
    std::uint32_t v = 0;
    std::optional<std::string> suite;
    std::string request_id;
    std::optional<std::string> key_id;
    std::string enc;  // encoded encapsulated key
    std::string ct;   // encoded ciphertext
    friend bool operator==(const SealedTaskFrame&, const SealedTaskFrame&) = default;
};

// One task's answer in a reply document.
struct TaskReply {
    std::string request_id;
    std::string model_id;
    std::string model_version;
    json::Value response;
    bool error = false;
    std::string error_message;
    std::uint64_t processing_time = 0;
    std::optional<std::string> tracking_pixel;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> input_tokens;
};

// The sealed answer before framing: `nonce` and `ct` already encoded.
struct SealedResult {
    std::string type;  // "sealed_result"
    std::uint32_t v = 1;
    std::string request_id;
    std::string device_id;
    std::string nonce;
    std::string ct;
};

const json::Record<SealedTaskFrame>& json_record(json::Tag<SealedTaskFrame>);

// From the already parsed frame: messages carry no position.
[[nodiscard]] Result<SealedTaskFrame> read_sealed_task_frame(const json::Value& frame);

// {"deviceId","sessionKey","requests":[...]} and "metrics" last when given.
[[nodiscard]] json::Value build_task_reply_json(std::string_view device_id,
                                                std::string_view session_key,
                                                const std::vector<TaskReply>& replies,
                                                std::optional<json::Value> metrics);
// The same document without "metrics", appended to `out` as compact bytes. Sealed answers use
// it as their plaintext: the caller owns (and wipes) the buffer.
void build_sealed_requests_json(std::string_view device_id, std::string_view session_key,
                                const std::vector<TaskReply>& replies, std::string& out);
// {"type","v","requestId","deviceId","nonce","ct"} and "metrics" last when given.
[[nodiscard]] json::Value build_sealed_envelope_json(const SealedResult& sealed,
                                                     std::optional<json::Value> metrics);

// The frame's compact text.
[[nodiscard]] std::string json_frame_text(const json::Value& frame);

// Offers the frame's compact text to the session's outgoing channel without waiting; a full or
// closed channel drops it and nothing is reported. `Sender` has try_send(std::string), whose
// result is ignored.
template <class Sender>
void send_json_frame(Sender& sender, const json::Value& frame) {
    (void)sender.try_send(json_frame_text(frame));
}

}  // namespace quil::records
