// Sealed tasks and sealed answers: the registry seals a request batch to the device seal key
// (HPKE), and the answer goes back sealed under a key that only the task's sender can derive.
// open_sealed_task checks and opens a SealedTaskFrame; seal_response pads, seals and frames the
// reply batch of an opened task.
//
// Clear task and answer bytes live in memory locked against paging, and every clear copy (the
// decrypted bytes, the parsed value, the answer's JSON text) is overwritten with zeros before it
// is released. No failure writes any part of a plaintext to a log or a reply.
//
// Thread-safety: both operations work on values the calling thread owns; the device key is shared
// read-only, the counters are atomics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "records/frames.hpp"
#include "records/json/value.hpp"
#include "sealing/device_key_store.hpp"
#include "sealing/event_log.hpp"
#include "sealing/reply_batch.hpp"
#include "sealing/sealed_payload.hpp"

namespace quil::sealing {

using records::SealedResult;
using records::SealedTaskFrame;

// An opened task. Its batch is wiped when the task goes.
struct OpenedTask {
    std::string request_id;
    ResponseKey response_key;
    json::Value batch;

    OpenedTask() = default;
    OpenedTask(OpenedTask&&) noexcept = default;
    OpenedTask& operator=(OpenedTask&&) noexcept = default;
    ~OpenedTask();
};

// The sealing key the opener uses: its key id and its key agreement.
struct SealKey {
    const RecipientKey& key;
    std::string_view key_id;
};

// Opens the frame. On a failure the reason has been logged, the failure counted, and the returned
// reply (code "sealed_open_failed", unencrypted) is for the caller to send.
[[nodiscard]] tl::expected<OpenedTask, ReplyBatch> open_sealed_task(const SealKey& key,
                                                                    const SealedTaskFrame& frame,
                                                                    const TaskContext& context,
                                                                    TaskCounters& counters,
                                                                    EventLog& log);

// Writes the batch in its record form, wipes each result's output, pads and seals it. When it
// cannot be written or sealed the answer is the error reply "adapter_error" instead.
[[nodiscard]] tl::expected<SealedResult, ReplyBatch> seal_response(ReplyBatch& batch,
                                                                   const std::string& request_id,
                                                                   const ResponseKey& response_key,
                                                                   const TaskContext& context);

// Overwrites with zeros the whole buffer of every text inside the value (array elements and
// member values; member names are left) and empties it.
void wipe_key(json::Value& value);

}  // namespace quil::sealing
