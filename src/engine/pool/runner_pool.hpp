// What a model that serves several tasks at once is held by: a RunnerPool, shared by reference
// counting between the engine host's `pools` map and the task threads that use it.
//
// A pool has one of two forms:
// - runner form: the sending side of a llama.cpp runner thread's request channel ("protected-
//   llama", runner_thread.hpp), which decodes every running task of the model in one shared
//   context; the thread finishes what it holds and ends when the pool goes;
// - engine-list form: idle engine instances behind a mutex; a task borrows one, runs on it and
//   puts it back.
//
// request_runner hands one task to either form and waits for its answer. In the runner form the
// task text travels in memory locked against paging and is zeroed when the runner is done with
// it.
//
// Thread-safety: any number of threads may call request_runner and resize_runner on one pool at
// once. The pool's figures are read-only after the build.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sized_thread.hpp"
#include "engine/engine.hpp"
#include "engine/pool/runner_channel.hpp"

namespace quil::engine {

// Idle engines of an engine-list form. `kept` holds the one engine that drop_engine_list keeps
// back when asked to.
struct EngineList {
    std::vector<EngineBox> engines;
    EngineBox kept;
};

// "the model's scheduler has stopped" (InferenceFailed).
[[nodiscard]] EngineError scheduler_stopped_error();

class RunnerPool {
  public:
    // Runner form: takes the runner thread and its request channel's sender; `slots` is the
    // runner's tasks at once.
    RunnerPool(RunnerSender sender, SizedThread runner, std::uint64_t slots);
    // Engine-list form: one slot per engine.
    explicit RunnerPool(std::vector<EngineBox> engines);
    RunnerPool(const RunnerPool&) = delete;
    RunnerPool& operator=(const RunnerPool&) = delete;
    // Runner form: closes this sender and waits for the runner to drain its work and release
    // the model.
    ~RunnerPool();

    [[nodiscard]] bool is_runner_form() const { return m_sender.has_value(); }
    // Tasks the pool runs at once (at least 1); a resize changes it.
    [[nodiscard]] std::uint64_t slots() const;

    // Runner form only (none otherwise): a copy of the request channel's sender.
    [[nodiscard]] std::optional<RunnerSender> sender() const;

    // Runner form: false once the runner was left without a context (a resize whose creations
    // all failed) until it manages to create one again. The pool builder, the only one that
    // resizes, ends the build instead of handing such a pool over. Always true for the
    // engine-list form.
    [[nodiscard]] bool usable() const;
    // The flag the runner keeps current (shared with it).
    void watch_runner_health(std::shared_ptr<std::atomic<bool>> has_context);

    // Engine-list form: the tasks waiting now for an engine to come back (always 0 in the
    // runner form, whose queue is the runner's own).
    [[nodiscard]] std::uint64_t tasks_waiting() const { return m_waiting.load(); }

  private:
    friend EngineResult<PoolAnswer> request_runner(RunnerPool& pool, const json::Value& input,
                                                   const CancelFlag& cancel);
    friend Result<std::uint64_t> resize_runner(RunnerPool& pool, std::uint64_t wanted);

    std::optional<RunnerSender> m_sender;
    SizedThread m_runner;
    std::atomic<std::uint64_t> m_slots{1};
    std::shared_ptr<std::atomic<bool>> m_has_context;

    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<EngineBox> m_idle;  // guarded by m_mutex
    std::atomic<std::uint64_t> m_waiting{0};
};

using RunnerPoolHandle = std::shared_ptr<RunnerPool>;

// Runs one task on the pool and waits for its answer (no time limit in the runner form; the
// engine-list form looks at the cancel flag at least every 100 ms while all engines are busy).
// `cancel` may be null.
[[nodiscard]] EngineResult<PoolAnswer> request_runner(RunnerPool& pool, const json::Value& input,
                                                      const CancelFlag& cancel);

// Copies `text` into locked memory and queues it with its use case for the runner; answers the
// channel on which the one answer arrives. Fails with scheduler_stopped_error() when the runner
// has ended.
[[nodiscard]] EngineResult<ReplyReceiver> send_locked_request(const RunnerSender& sender,
                                                              std::string_view text,
                                                              std::string_view usecase,
                                                              const CancelFlag& cancel);

// Runner form: asks the runner to rebuild its context for `wanted` tasks at once (limited to
// 1..32, 0 counting as 1) and waits for the count now in effect, which also becomes the pool's
// slots. Fails with the runner's text ("tasks are running", "llama.cpp could not create the
// context again"), "the model's scheduler has stopped", or "not a runner pool" for the
// engine-list form.
[[nodiscard]] Result<std::uint64_t> resize_runner(RunnerPool& pool, std::uint64_t wanted);
// The same on a bare sender (used while a pool is being built).
[[nodiscard]] Result<std::uint32_t> resize_runner(const RunnerSender& sender,
                                                  std::uint64_t wanted);

// The engines of an engine-list form: `first` (when given) followed by `others` in order.
[[nodiscard]] std::vector<EngineBox> collect_engines(EngineBox first,
                                                     std::vector<EngineBox> others);
// Empties `list.engines`: with `keep_one` the first listed engine becomes `list.kept` (dropping
// one kept before) and the others are dropped in order; without it every engine is dropped in
// order.
void drop_engine_list(EngineList& list, bool keep_one);

}  // namespace quil::engine
