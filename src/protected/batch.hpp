// Task batches: the session check, the per-request checks in their order, the run on a direct
// engine (on the protected-area thread) or a runner pool (on a task thread), the result entries
// and error results, and the short-task check that task threads apply while the machine is warm.
//
// Thread-safety: run_batch_inline needs the area's own state (its thread only); the task-thread
// functions touch only their copies, the pools, the atomic counters and the runtime state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/engine.hpp"
#include "engine/host/engine_host.hpp"
#include "lifecycle/runtime_state.hpp"
#include "protected/pixel.hpp"
#include "protected/pool_seam.hpp"
#include "records/dudo_settings.hpp"
#include "records/json/value.hpp"
#include "sealing/reply_batch.hpp"

namespace quil::protected_area {

// Serving takes tasks; degraded answers every batch request "degraded" (memory pressure);
// paused answers them "device_busy" (the resource policy's pause).
enum class ServingState { Serving, Degraded, Paused };

struct SnapshotEntry {
    PoolHandle pool;
    // The model's edge settings: none when it has none; inside, maxNewTokens when given.
    std::optional<std::optional<records::MaxNewTokens>> max_new_tokens;
    std::optional<records::DudoSizing> sizing;
    std::string task_type;
    bool gpu = false;
};

// Exactly the pooled keys at the time it was built; replaced whole, never changed.
using PoolSnapshot = std::unordered_map<std::string, SnapshotEntry>;
using SharedSnapshot = std::shared_ptr<const PoolSnapshot>;

// "modelId@modelVersion"; a missing, non-text or empty version counts as "1".
struct RequestNames {
    std::string request_id;
    std::string model_id;
    std::string model_version;
    std::string key;
};
[[nodiscard]] RequestNames read_request_names(const json::Value& request);

// Characters (Unicode scalar values) of input "text" divided by 4, rounded up; 0 without a text.
[[nodiscard]] std::uint64_t estimated_input_size(const json::Value& input);

// Pass (none), or the "session_mismatch" reply to send instead of running the batch. The keys
// are compared in time that does not depend on where they differ.
[[nodiscard]] std::optional<sealing::ReplyBatch> check_reply_session(
    const json::Value& batch, const sealing::TaskContext& context);

// A failed result for an engine error: its kind's code (or its own message), counted as failed
// (and out of memory for that kind).
[[nodiscard]] sealing::RequestResult engine_error_reply(sealing::TaskCounters& counters,
                                                        const RequestNames& names,
                                                        const engine::EngineError& error,
                                                        std::optional<std::string> pixel);

// True for an empty "requests" array, false without one; otherwise whether every request's key
// is pooled.
[[nodiscard]] bool all_models_pooled(const json::Value& batch, const PoolSnapshot& snapshot);

// Pass (none), or the "device_busy" refusal of the whole batch when the machine is warm and the
// first request's estimated work is above its model's short-task limit.
[[nodiscard]] std::optional<sealing::ReplyBatch> check_short_task(
    lifecycle::RuntimeState& runtime_state, const PoolSnapshot& snapshot,
    const json::Value& batch, const sealing::TaskContext& context);

// What one batch run reads of the area: its limits and serving state, the counters, the pixel
// fetcher.
struct BatchSettings {
    std::optional<std::uint64_t> max_input_tokens;
    ServingState serving;
    sealing::TaskCounters* counters = nullptr;
    PixelFetcher* pixels = nullptr;
};

// On the protected-area thread, through the host (a direct engine, else the key's pool).
[[nodiscard]] sealing::ReplyBatch run_batch_inline(engine::EngineHost& host,
                                                   const BatchSettings& settings,
                                                   const json::Value& batch,
                                                   const sealing::TaskContext& context);

// On a task thread: the snapshot's pools, with the task's cancel flag.
[[nodiscard]] sealing::ReplyBatch build_task_reply(const BatchSettings& settings,
                                                   const PoolSnapshot& snapshot,
                                                   const json::Value& batch,
                                                   const sealing::TaskContext& context,
                                                   const engine::CancelFlag& cancel);

}  // namespace quil::protected_area
