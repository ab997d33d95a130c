// The protected area: one thread ("protected-area") that owns, for the life of the service, the
// engine host with every loaded model, the runner pools, and the device seal key. Every model
// operation and every task reaches it as one request on an unbounded first-in first-out channel
// and is answered on a one-shot reply channel inside the request; requests are handled strictly
// in arrival order. A task whose models are all served by runner pools may run on one of the
// area's task threads ("protected-task", task_threads.hpp: as many as its pools have slots)
// while several tasks at once are allowed.
//
// A request that cannot be delivered, or whose reply channel closes unanswered, means the area
// is gone: the handle's operations then fail with "protected area stopped" (or answer none).
//
// Thread-safety: a ProtectedArea handle is cheap to copy and may be used from any thread; the
// thread ends once every copy is gone: tasks still queued for a task thread are dropped, running
// ones are asked to cancel and joined, then everything is unloaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "engine/host/engine_host.hpp"
#include "lifecycle/runtime_state.hpp"
#include "protected/batch.hpp"
#include "protected/channel.hpp"
#include "protected/pixel.hpp"
#include "protected/pool_seam.hpp"
#include "records/frames.hpp"
#include "records/json/value.hpp"
#include "records/model_description.hpp"
#include "sealing/device_key.hpp"
#include "sealing/event_log.hpp"
#include "sealing/reply_batch.hpp"

namespace quil::protected_area {

using engine::CancelFlag;
using sealing::ReplyBatch;
using sealing::TaskContext;
using sealing::TaskCounters;

// What goes back on a batch's reply channel.
struct Replied {
    ReplyBatch batch;
};
// One failed result for the whole task, never sealed: the short-task check's "device_busy", the
// opener's "sealed_open_failed", or "adapter_error" when an answer could not be sealed.
struct Refused {
    ReplyBatch batch;
};
struct Sealed {
    records::SealedResult result;
};
using TaskReply = std::variant<Replied, Refused, Sealed>;

// A local request's answer: the output and run time, or the engine's failure.
using LocalReply = engine::EngineResult<engine::RunOutcome>;

struct Empty {};

// The eleven requests.
struct LoadRequest {
    records::ModelSpec spec;
    json::Value sample;
    bool gpu_allowed = false;
    ReplySender<Result<engine::LoadReport>> reply;
};
struct SealedTaskRequest {
    records::SealedTaskFrame frame;
    TaskContext context;
    CancelFlag cancel;  // may be null
    ReplySender<TaskReply> reply;
};
struct PlainBatchRequest {
    TaskContext context;
    json::Value batch;
    CancelFlag cancel;  // may be null
    ReplySender<TaskReply> reply;
};
struct LocalTaskRequest {
    std::string model_key;
    json::Value input;
    ReplySender<LocalReply> reply;
};
struct SetLimitsRequest {
    std::optional<std::uint64_t> max_input_tokens;
    std::optional<std::uint64_t> warm_runs;
};
struct UnloadModelRequest {
    std::string model_key;
    ReplySender<Empty> reply;
};
struct SetServingRequest {
    ServingState serving = ServingState::Serving;
};
struct UnloadAllRequest {
    ReplySender<Empty> reply;
};
// A start-up test that gave no figures. Most failures take the model with them (its engine went
// into a pool build that gave no pool, or it was not there to begin with); the caller needs to
// know which, not to guess it from the text, so that it never announces a model that is gone.
struct StartupTestFailure {
    Error error;
    bool model_kept = false;  // the area still serves the model (it was pooled before)
};
using StartupTestReply = tl::expected<StartupTestOutcome, StartupTestFailure>;

struct StartupTestRequest {
    std::string model_key;
    json::Value sample;
    PoolSizing settings;  // the registry's concurrency-test settings, for the pool builder
    ReplySender<StartupTestReply> reply;
};
struct SetRuntimeStateRequest {
    std::shared_ptr<lifecycle::RuntimeState> state;  // null: one task at a time
};
struct SetThreadsRequest {
    std::uint64_t threads = 1;
};

using ProtectedRequest =
    std::variant<LoadRequest, SealedTaskRequest, PlainBatchRequest, LocalTaskRequest,
                 SetLimitsRequest, UnloadModelRequest, SetServingRequest, UnloadAllRequest,
                 StartupTestRequest, SetRuntimeStateRequest, SetThreadsRequest>;

// What the area is started with.
struct AreaParts {
    engine::EngineHost host;
    std::shared_ptr<const sealing::DeviceKey> device_key;
    // Fetches tracking pixels; null skips every pixel.
    std::shared_ptr<PixelFetcher> pixels;
    PoolBuilder build_pool = runner_pool_builder();
    // Trace lines and the diagnostic log's warnings; the process's own logs when null.
    std::shared_ptr<sealing::EventLog> log;
};

class ProtectedArea {
  public:
    // Model operations and settings. Each fails with "protected area stopped" when the area is
    // gone.
    [[nodiscard]] Result<engine::LoadReport> load(records::ModelSpec spec, json::Value sample,
                                                  bool gpu_allowed) const;
    [[nodiscard]] VoidResult unload_model(std::string model_key) const;
    [[nodiscard]] VoidResult unload_all() const;
    // The same, waiting at most `limit` for the reply.
    [[nodiscard]] VoidResult unload_all(std::chrono::milliseconds limit) const;
    // Fails with "protected area stopped", the model not kept, when the area is gone.
    [[nodiscard]] StartupTestReply startup_test(std::string model_key, json::Value sample,
                                                PoolSizing settings) const;
    [[nodiscard]] VoidResult set_limits(std::optional<std::uint64_t> max_input_tokens,
                                        std::optional<std::uint64_t> warm_runs) const;
    [[nodiscard]] VoidResult set_serving(ServingState serving) const;
    [[nodiscard]] VoidResult set_runtime_state(
        std::shared_ptr<lifecycle::RuntimeState> state) const;
    [[nodiscard]] VoidResult set_threads(std::uint64_t threads) const;

    // Tasks: the reply, or none when the area is gone. Submitting gives the receiver to wait on;
    // the blocking forms wait without a time limit.
    [[nodiscard]] std::optional<ReplyReceiver<TaskReply>> submit_sealed_task(
        records::SealedTaskFrame frame, TaskContext context, CancelFlag cancel) const;
    [[nodiscard]] std::optional<ReplyReceiver<TaskReply>> submit_plain_batch(
        TaskContext context, json::Value batch, CancelFlag cancel) const;
    [[nodiscard]] std::optional<TaskReply> sealed_task(records::SealedTaskFrame frame,
                                                       TaskContext context,
                                                       CancelFlag cancel) const;
    [[nodiscard]] std::optional<TaskReply> plain_batch(TaskContext context, json::Value batch,
                                                       CancelFlag cancel) const;

    // The local API's door: raises the local-request flag while the request is inside; none
    // when the area is gone.
    [[nodiscard]] std::optional<LocalReply> await_protected_reply(std::string model_key,
                                                                  json::Value input) const;
    // The same door without waiting: `done` gets the reply, or none when the area is gone,
    // exactly once: on the area's side (its thread or a task thread), or here when the request
    // cannot be delivered. The flag is lowered just before. `done` must not throw.
    void submit_local_task(std::string model_key, json::Value input,
                           std::function<void(std::optional<LocalReply>)> done) const;

    // Sends any request; false when the area is gone (the request, and its reply channel, are
    // dropped).
    [[nodiscard]] bool send(ProtectedRequest request) const;

    [[nodiscard]] const std::string& key_id() const;
    [[nodiscard]] std::span<const unsigned char> public_key() const;
    [[nodiscard]] TaskCounters& counters() const;
    [[nodiscard]] bool local_request_inside() const;
    // Set once the thread has unloaded everything and ended (for a stop that waits for it).
    [[nodiscard]] std::shared_ptr<const std::atomic<bool>> ended_flag() const;

  private:
    friend Result<ProtectedArea> spawn_protected_area(AreaParts parts);
    struct Shared;
    explicit ProtectedArea(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

// Starts the thread; fails with "spawn protected-area thread" when it cannot start, and when no
// device key is given.
[[nodiscard]] Result<ProtectedArea> spawn_protected_area(AreaParts parts);

// "protected area stopped".
[[nodiscard]] Error area_stopped_error();

// The text of a start-up test's outcome, for trace lines: "S slot(s), M ms per work unit (sample
// work W), slowdown [(1, 1.0), ..]; steps: ...", the reason it ended, its notes, "E ms".
[[nodiscard]] std::string describe_capacity(const StartupTestOutcome& outcome);
// The slowdown curve as that text shows it: "[(1, 1.0), (2, 1.4)]".
[[nodiscard]] std::string slowdown_text(const std::vector<SlowdownPoint>& curve);

}  // namespace quil::protected_area
