// What the sealed-task layer needs of the session's answers and of the protected area: the task's
// session data, the area's counters, the reply batch with its record form, and the one-result
// error replies. The session and the protected area build on these.
//
// Thread-safety: plain values and functions; TaskCounters are atomics shared by every task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locked_memory.hpp"
#include "records/frames.hpp"
#include "records/json/value.hpp"
#include "sealing/event_log.hpp"

namespace quil::sealing {

// The session data that comes with a task.
struct TaskContext {
    std::string device_id;
    platform::LockedBuffer session_key;

    // The session key as UTF-8 text, or the empty text when its bytes are not UTF-8.
    [[nodiscard]] std::string session_key_text() const;
};

// The protected area's task counters.
struct TaskCounters {
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> sealed{0};
    std::atomic<std::uint64_t> open_failures{0};
    std::atomic<std::uint64_t> out_of_memory{0};
};

// One request's result.
using RequestResult = records::TaskReply;

struct ReplyBatch {
    std::string device_id;
    std::string session_key;
    std::vector<RequestResult> requests;
};

// A failed result: the three texts, the response {"text": ""}, the code as error text,
// processing time 0, no token counts, and the tracking-pixel status when given.
[[nodiscard]] RequestResult build_result_entry(std::string request_id, std::string model_id,
                                               std::string model_version, std::string code,
                                               std::optional<std::string> tracking_pixel);

// The one-result reply for a task that fails as a whole.
[[nodiscard]] ReplyBatch error_reply(const TaskContext& context, std::string request_id,
                                     std::string code);

// The answer to a sealed task frame that could not be opened: counts it, logs the warning
// "sealed task could not be opened" with the reason, and answers "sealed_open_failed" in the clear.
[[nodiscard]] ReplyBatch reply_sealed_open_failed(const TaskContext& context,
                                                  std::string request_id, TaskCounters& counters,
                                                  std::string_view reason, EventLog& log);

// The record form: compact, every optional metadata member written (null when absent), no
// "metrics". Appended to `out`. It is the plaintext of a sealed answer, which the registry reads
// with every member present.
void write_reply_batch(const ReplyBatch& batch, std::string& out);
// At least the number of bytes write_reply_batch appends: reserved up front, it keeps the text
// of an answer in one buffer that never moves, so no stale copy of it is left on the heap.
[[nodiscard]] std::size_t reply_batch_length_bound(const ReplyBatch& batch);

// The object form, with "metrics" last when given.
[[nodiscard]] json::Value build_task_reply_json(const ReplyBatch& batch,
                                                std::optional<json::Value> metrics);

}  // namespace quil::sealing
