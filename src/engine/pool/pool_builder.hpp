// Building a model's runner pool: the means to run several tasks of one loaded model at once,
// sized for this machine. build_runner_pool decides how many tasks may run at once, builds what
// they run on (separate ONNX engine instances, or one shared llama.cpp context driven by a
// runner thread), measures the model with its sample task, finds through the concurrency fit how
// many tasks at once still keep each task fast enough, and records the figures that capacity
// reports and admission rely on, with short explanation lines.
//
// Shapes: separate runners (ONNX models, one engine instance per task at once, each with its
// share of the CPU threads); a shared llama.cpp context (chat models on the GPU); one slot (the
// engine itself, whenever the others do not apply or could not be built).
//
// Thread-safety: runs on the calling thread (the protected area's), which owns the engine until
// the pool is handed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "engine/engine.hpp"
#include "engine/model_record.hpp"
#include "engine/pool/concurrency_fit.hpp"
#include "engine/pool/runner_pool.hpp"
#include "records/json/value.hpp"

namespace quil::engine {

// The sizing figures from the protected area and the registry's concurrency settings.
struct PoolSizing {
    std::optional<std::uint64_t> most_at_once;     // absent: 32; 0 counts as 1; at most 32
    std::optional<std::uint32_t> context_tokens;   // sizes the shared-context sample text
    double max_slowdown = 2.0;
    double memory_max_fraction = 0.9;
    std::uint32_t prefill_chunk_tokens = 512;
    std::uint64_t threads_to_share = 1;
    // The registry's cap on tasks at once (none or 0: no cap): counts above it are never
    // offered, so they are not tried.
    std::optional<std::uint64_t> max_parallel_tasks;
    // The largest task input, in the input check's estimate of 4 characters a token: the shared
    // context's test input is never longer, or it would time tasks that are refused.
    std::optional<std::uint64_t> max_input_tokens;
    // With a sample latency budget, a count is accepted only while its batch takes at most this
    // share of the budget.
    double latency_cap_fraction = 0.7;
    std::optional<std::uint64_t> sample_budget_ms;
};

// One measured count of tasks at once.
struct TestStep {
    std::uint64_t tasks = 1;
    double ms = 0.0;           // median batch time
    double x_solo = 1.0;       // relative to one task alone
    double tasks_per_s = 0.0;
    std::uint64_t rounds = 0;
    bool ok = false;           // the count was accepted when it was measured
};

struct SlowdownPoint {
    std::uint64_t tasks = 1;
    double slowdown = 1.0;
};

// What the build found, for capacity reports and the protected area's trace.
struct StartupTestOutcome {
    std::uint64_t slots = 1;
    std::optional<double> ms_per_work;  // set only when measured and above 0
    double sample_work = 0.0;           // the sample task's units of work
    std::vector<SlowdownPoint> slowdowns;  // always begins with (1, 1.0)
    std::vector<TestStep> steps;
    // Why the test stopped early (the fit's note), or why there are no figures.
    std::optional<std::string> ended;
    std::vector<std::string> notes;  // the pool's explanation lines, in order
    std::chrono::nanoseconds elapsed{0};
};

struct BuiltPool {
    RunnerPoolHandle pool;
    StartupTestOutcome outcome;
};

// A build that gives no pool; the engine is gone. `no_runner_left` marks the ending without a
// single runner ("no runner left for the model").
struct PoolBuildFailure {
    Error error;
    bool no_runner_left = false;
};

// The machine's memory, for the unified-memory check of the shared context.
struct MachineMemory {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // free, reclaimable cache and the like
};
// From /proc/meminfo (MemTotal, MemAvailable); none when it cannot be read.
[[nodiscard]] std::optional<MachineMemory> read_machine_memory();

// What the build reaches outside the engine; the defaults are the real ones.
struct PoolEnvironment {
    const Clock* clock = nullptr;  // the trace clock when null
    // Loads one more engine instance of an ONNX model with the given thread count.
    std::function<Result<EngineBox>(const ModelRecord& record, std::uint64_t threads)>
        load_runner;
    std::function<std::optional<MachineMemory>()> machine_memory;
    // The GPU named by the llama.cpp runtime selection; empty when none is kept.
    std::optional<std::string> gpu_description;
    // The fit's settings apart from the first limit and max_slowdown (tests shorten them).
    FitSettings fit_timing;
};

// Turns a freshly loaded engine into its pool (the engine is consumed in every case). A shared
// context pool offers no more slots than its runner's context holds; a runner left without any
// context ends the build ("llama.cpp could not create a context for the model again").
// `threads_per_task_cap` is the most threads one task may use (1..32); `started` is when the
// model's load began.
[[nodiscard]] tl::expected<BuiltPool, PoolBuildFailure> build_runner_pool(
    EngineBox engine, const ModelRecord& record, const json::Value& sample,
    const PoolSizing& sizing, std::uint64_t threads_per_task_cap, Clock::SteadyTime started,
    const PoolEnvironment& environment = {});

// Units of work of a task: the text's characters / 4 rounded up, plus work_per_output_token
// (used when finite and within 0..10000) times the generated tokens.
[[nodiscard]] double units_of_work(std::string_view text,
                                   std::optional<std::uint64_t> generated_tokens,
                                   std::optional<double> work_per_output_token);

}  // namespace quil::engine
