#include "engine/engine.hpp"

#include <thread>

#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

// Sets the flag when the deadline passes, unless it is dropped first.
class Deadline {
  public:
    Deadline(const Clock& clock, Clock::SteadyTime deadline, CancelFlag flag)
        : m_thread([&clock, deadline, flag = std::move(flag)](std::stop_token stop) {
              if (!clock.wait_until(deadline, stop)) flag->store(true);
          }) {}

  private:
    std::jthread m_thread;
};

enum class Ended { Finished, Stopped, Failed };

// One run, as the timed step `name` when the process keeps a trace; stopped a millisecond past
// `budget` when there is one.
Ended timed_run(Engine& engine, const TextInput& input, const std::string& name,
                const std::optional<std::chrono::milliseconds>& budget, const Clock& clock,
                EngineResult<json::Value>& out, std::chrono::nanoseconds& took) {
    const bool traced = trace_started();
    std::optional<StepGuard> step;
    if (traced) {
        trace_line(name + ": start");
        step.emplace(begin_named_step(name));
    }
    const auto t0 = clock.steady_now();
    CancelFlag cancel;
    std::optional<Deadline> deadline;
    if (budget) {
        cancel = std::make_shared<std::atomic<bool>>(false);
        deadline.emplace(clock, t0 + *budget + std::chrono::milliseconds(1), cancel);
    }
    auto ran = engine.run_with_usage(input, cancel);
    deadline.reset();
    const auto t1 = clock.steady_now();
    took = t1 > t0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0)
                   : std::chrono::nanoseconds(0);
    const std::string ms = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    if (!ran && ran.error().kind == EngineErrorKind::Cancelled && cancel && cancel->load()) {
        if (traced)
            trace_line(name + ": stopped after " + ms + " ms, over the budget of " +
                       std::to_string(budget->count()) + " ms");
        return Ended::Stopped;
    }
    if (traced) {
        if (ran)
            trace_line(name + ": done in " + ms + " ms");
        else
            trace_line(name + ": FAILED after " + ms + " ms: " + ran.error().message);
    }
    if (!ran) {
        out = tl::unexpected(std::move(ran).error());
        return Ended::Failed;
    }
    out = std::move(ran->output);
    return Ended::Finished;
}

}  // namespace

EngineResult<SampleRun> run_sample(Engine& engine, const TextInput& input, std::uint64_t runs,
                                   std::optional<std::chrono::milliseconds> budget,
                                   const Clock* clock) {
    const Clock& c = clock != nullptr ? *clock : trace_clock();
    std::chrono::nanoseconds took{0};
    EngineResult<json::Value> out = json::Value();
    if (timed_run(engine, input, "sample run 1 (warm-up)", budget, c, out, took) == Ended::Failed)
        return tl::unexpected(std::move(out).error());
    SampleRun result;
    std::optional<std::chrono::nanoseconds> fastest;
    const std::uint64_t timed = runs == 0 ? 1 : runs;
    for (std::uint64_t i = 0; i < timed; ++i) {
        const Ended ended =
            timed_run(engine, input, "sample run " + std::to_string(i + 2), budget, c, out, took);
        if (ended == Ended::Failed) return tl::unexpected(std::move(out).error());
        if (ended == Ended::Finished) result.output = std::move(*out);
        if (!fastest || took < *fastest) fastest = took;
    }
    result.fastest = fastest.value_or(std::chrono::nanoseconds(0));
    return result;
}

Error sample_run_error(const EngineError& error) {
    return error_from_string(error.message);
}

}  // namespace quil::engine
