/*
 * Runs a loaded engine on its sample input, one warm-up and then the timed runs, and reports the
 * last output with the shortest time. Every run passes through timed_run, which measures it and,
 * when tracing is on, wraps it in a named step. The first failure ends the sequence and discards
 * earlier results.
 */
#include "engine/engine.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

// One run, as the timed step `name` when the process keeps a trace.
EngineResult<json::Value> timed_run(Engine& engine, const TextInput& input,
                                    const std::string& name, const Clock& clock,
                                    std::chrono::nanoseconds& took) {
    // Read once, so the start line and the closing line are either both written or both left out.
    const bool traced = trace_started();
    std::optional<StepGuard> step;
    if (traced) {
        trace_line(name + ": start");
        step.emplace(begin_named_step(name));
    }
    const auto t0 = clock.steady_now();
    EngineResult<json::Value> out = engine.run(input);
    const auto t1 = clock.steady_now();
    // A clock that did not advance gives zero, never a negative duration.
    took = t1 > t0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0)
                   : std::chrono::nanoseconds(0);
    if (traced) {
        const std::string ms = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        if (out)
            trace_line(name + ": done in " + ms + " ms");
        else
            trace_line(name + ": FAILED after " + ms + " ms: " + out.error().message);
    }
    return out;
}

}  // namespace

EngineResult<SampleRun> run_sample(Engine& engine, const TextInput& input, std::uint64_t runs) {
    return run_sample(engine, input, runs, trace_clock());
}

EngineResult<SampleRun> run_sample(Engine& engine, const TextInput& input, std::uint64_t runs,
                                   const Clock& clock) {
    std::chrono::nanoseconds took{0};
    {
        // The warm-up's time also lands in `took`, but the next run overwrites it before it is
        // compared.
        auto warm = timed_run(engine, input, "sample run 1 (warm-up)", clock, took);
        if (!warm) return tl::unexpected(std::move(warm).error());
    }
    SampleRun result;
    std::optional<std::chrono::nanoseconds> fastest;
    // With runs = 2 the engine runs three times, and the timed steps are numbered 2 and 3. Zero
    // still gives one timed run, so there is an output to return.
    const std::uint64_t timed = runs == 0 ? 1 : runs;
    for (std::uint64_t i = 0; i < timed; ++i) {
        auto out = timed_run(engine, input, "sample run " + std::to_string(i + 2), clock, took);
        if (!out) return tl::unexpected(std::move(out).error());
        result.output = std::move(*out);
        if (!fastest || took < *fastest) fastest = took;
    }
    result.fastest = fastest.value_or(std::chrono::nanoseconds(0));
    return result;
}

Error sample_run_error(const EngineError& error) {
    return error_from_string(error.message);
}

}  // namespace quil::engine
