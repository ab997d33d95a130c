/*
 * Times a model's sample task, first alone and then as several copies at once, giving the figures
 * from which a number of parallel tasks can be chosen. Separate engines are built for a count and
 * then driven by one thread each; a shared context is resized for a count and then sent that many
 * requests. The trial structs carry state from call to call, such as the count last built, so
 * repeating a count reuses what is there. A single failed copy fails the whole count, and the
 * reason is returned as text.
 */
#include "engine/pool/pool_trials.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/sized_thread.hpp"
#include "engine/pool/runner_pool.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

constexpr std::size_t k_trial_stack = 2 * 1024 * 1024;
constexpr std::uint64_t k_least_runs = 3;
constexpr std::uint64_t k_most_runs = 25;
// Just under 0.3, so three runs of exactly 100 ms already pass the strict comparison in time_runs.
// A 20 ms sample stops after 15 runs, and a 5 ms sample reaches the 25-run ceiling at 125 ms.
constexpr double k_timing_budget_s = 0.299999999;

// Clamped at zero, so equal or reversed readings never yield a negative duration.
std::chrono::nanoseconds between(Clock::SteadyTime a, Clock::SteadyTime b) {
    return b > a ? std::chrono::duration_cast<std::chrono::nanoseconds>(b - a)
                 : std::chrono::nanoseconds(0);
}

// One unit of engine work for as long as it lives, when it counts.
class BusyWork {
  public:
    explicit BusyWork(bool counts) : m_counts(counts) {
        if (m_counts) note_work_started();
    }
    // A copy would end the same interval twice, breaking the pairing of start and end.
    BusyWork(const BusyWork&) = delete;
    BusyWork& operator=(const BusyWork&) = delete;
    ~BusyWork() {
        if (m_counts) end_busy_interval();
    }

  private:
    bool m_counts;
};

}  // namespace

// The returned names differ from some enumerators: ModelNotReady gives "NoAdapter" and
// InferenceFailed gives "Adapter", which is also the fallback for a value outside the enum.
std::string_view engine_error_kind_name(EngineErrorKind kind) {
    switch (kind) {
        case EngineErrorKind::ModelNotReady:
            return "NoAdapter";
        case EngineErrorKind::CategoriesRequired:
            return "CategoriesRequired";
        case EngineErrorKind::InferenceFailed:
            return "Adapter";
        case EngineErrorKind::OutOfMemory:
            return "Oom";
        case EngineErrorKind::InputTooLarge:
            return "InputTooLarge";
        case EngineErrorKind::Cancelled:
            return "Cancelled";
    }
    return "Adapter";
}

std::string engine_error_text(const EngineError& error) {
    return std::string(engine_error_kind_name(error.kind)) + ": " + error.message;
}

EngineResult<TimedRuns> time_runs(Engine& engine, const TextInput& sample, const Clock& clock) {
    std::vector<double> durations;
    double total_s = 0.0;
    TimedRuns out;
    while (true) {
        const auto t0 = clock.steady_now();
        auto ran = engine.run_with_usage(sample, nullptr);
        const auto t1 = clock.steady_now();
        // The first failed run discards the timings gathered so far; no partial median is
        // returned.
        if (!ran) return tl::unexpected(std::move(ran).error());
        const auto d = between(t0, t1);
        durations.push_back(static_cast<double>(d.count()) / 1'000'000.0);
        total_s += static_cast<double>(d.count()) / 1e9;
        out.generated_tokens = ran->output_tokens;
        if (durations.size() >= k_least_runs && total_s > k_timing_budget_s) break;
        if (durations.size() >= k_most_runs) break;
    }
    std::sort(durations.begin(), durations.end());
    // The loop guarantees at least three entries, so the index is valid. An even count takes the
    // upper middle: with 4 runs, the third shortest.
    out.median_ms = durations[durations.size() / 2];
    out.runs = durations.size();
    return out;
}

// On success t.runners holds n engines and t.built equals n. A refusal for too few CPU threads
// leaves the previous set untouched, while a failed load leaves no runners and t.built at 0. A new
// count must be at least 1, because the thread share divides by it.
tl::expected<void, std::string> build_runners(SeparateTrial& t, std::uint64_t n) {
    if (n == t.built) return {};
    const bool cpu = t.record.accelerator.kind == records::Accelerator::Kind::Cpu;
    if (cpu && t.threads < n)
        return tl::unexpected(
            fmt::format("{} tasks need {} threads; the CPU share is {}", n, n, t.threads));
    // With 16 threads and a cap of 8, n = 2 gives 8 each, n = 3 gives 5 and n = 4 gives 4. The
    // inner max keeps the clamp's bounds in order when the cap is 0.
    const std::uint64_t per = std::clamp<std::uint64_t>(t.threads / n, 1, std::max<std::uint64_t>(t.cap, 1));
    // Release what was built before; the loaded engine goes back to its place.
    if (t.first_is_loaded && !t.runners.empty()) {
        t.loaded = std::move(t.runners.front());
        t.first_is_loaded = false;
    }
    // The old runners go before new ones load, so the two sets do not occupy memory together.
    t.runners.clear();
    t.built = 0;
    // The loaded engine has the cap's threads already.
    if (per == t.cap && t.loaded) {
        // It must sit at the front, since that is the element moved back to t.loaded on a rebuild
        // or failure.
        t.runners.push_back(std::move(t.loaded));
        t.first_is_loaded = true;
    }
    while (t.runners.size() < n) {
        auto loaded = t.load(t.record, per);
        if (!loaded) {
            if (t.first_is_loaded) {
                // Rescued before the clear below, which would otherwise destroy the loaded engine
                // along with the partial set.
                t.loaded = std::move(t.runners.front());
                t.first_is_loaded = false;
            }
            t.runners.clear();
            return tl::unexpected(loaded.error().chain_text());
        }
        t.runners.push_back(std::move(*loaded));
    }
    t.built = n;
    return {};
}

tl::expected<TaskDurations, std::string> run_runners_at_once(SeparateTrial& t, std::uint64_t n) {
    if (n != t.built) {
        if (auto built = build_runners(t, n); !built) return tl::unexpected(built.error());
    }
    // Begins after any building, so only the runs count as work, and ends on every return path.
    const BusyWork work(t.record.gpu);
    const Clock& clock = t.clock != nullptr ? *t.clock : trace_clock();
    struct Outcome {
        std::chrono::nanoseconds duration{0};
        std::optional<EngineError> error;
        std::optional<std::uint64_t> generated;
    };
    // Sized in full before any thread starts, because the threads keep references to its elements.
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<Outcome> outcomes(n);
    std::vector<SizedThread> threads;
    std::optional<std::string> start_failure;
    for (std::uint64_t i = 0; i < n; ++i) {
        Engine& engine = *t.runners[i];
        Outcome& slot = outcomes[i];
        auto started = SizedThread::start(k_trial_stack, [&engine, &slot, &t, &clock] {
            try {
                const auto t0 = clock.steady_now();
                auto ran = engine.run_with_usage(t.sample, nullptr);
                slot.duration = between(t0, clock.steady_now());
                if (!ran)
                    slot.error = std::move(ran).error();
                else
                    slot.generated = ran->output_tokens;
            } catch (...) {
                slot.error = EngineError{"a test run panicked", EngineErrorKind::InferenceFailed};
            }
        });
        if (!started) {
            start_failure = "a test thread could not start: " + started.error().chain_text();
            // Leaves the loop rather than returning: threads already started still use the local
            // outcomes and must be joined first.
            break;
        }
        threads.push_back(std::move(*started));
    }
    for (auto& thread : threads) thread.join();
    if (start_failure) return tl::unexpected(*start_failure);
    TaskDurations durations;
    for (const auto& o : outcomes) {
        if (o.error) return tl::unexpected(engine_error_text(*o.error));
        durations.push_back(o.duration);
    }
    // Only a lone run records its token usage; larger counts leave the earlier figure alone.
    if (n == 1) t.single_usage = outcomes[0].generated;
    return durations;
}

tl::expected<void, std::string> fit_shared_context(SharedTrial& t, std::uint64_t n) {
    if (n > t.memory_allows)
        return tl::unexpected(fmt::format("the GPU memory holds {} at once", t.memory_allows));
    if (n == t.current) return {};
    auto resized = resize_runner(t.sender, n);
    if (!resized) return tl::unexpected(fmt::format("a context for {} tasks: {}", n, resized.error().chain_text()));
    // Stores the size actually kept, even when it is not the one requested. If 8 were asked for
    // and 6 kept, this call fails, but a later call for 6 returns at once.
    t.current = *resized;
    if (*resized != n)
        return tl::unexpected(
            fmt::format("a context for {} tasks could not be made (kept {})", n, *resized));
    return {};
}

// Sends every copy before waiting for any, so that they can overlap. It does not resize the
// context; fit_shared_context does that beforehand.
tl::expected<TaskDurations, std::string> run_shared_context_at_once(SharedTrial& t,
                                                                    std::uint64_t n) {
    const BusyWork work(true);
    // One flag serves all copies, so a failure of any one asks the others to stop too.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<ReplyReceiver> replies;
    replies.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        auto sent = send_locked_request(t.sender, t.sample.text, t.sample.usecase, cancel);
        if (!sent) {
            cancel->store(true);
            return tl::unexpected(engine_error_text(sent.error()));
        }
        replies.push_back(std::move(*sent));
    }
    TaskDurations durations;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Each copy gets the whole limit from the moment its wait begins: a slow first answer
        // must not shorten the time the copies behind it are given.
        const auto deadline = std::chrono::steady_clock::now() + t.answer_limit;
        std::optional<EngineResult<PoolAnswer>> answer;
        // The waits run one after another, so with a limit of 60 s and 4 copies the total can
        // approach 240 s.
        switch (replies[i].wait_until(deadline, answer)) {
            case ReplyReceiver::Wait::TimedOut:
                cancel->store(true);
                return tl::unexpected(
                    fmt::format("no answer within {} s", t.answer_limit.count()));
            case ReplyReceiver::Wait::Closed:
                cancel->store(true);
                return tl::unexpected(engine_error_text(scheduler_stopped_error()));
            case ReplyReceiver::Wait::Answered:
                break;
        }
        if (!*answer) {
            cancel->store(true);
            return tl::unexpected(engine_error_text(answer->error()));
        }
        // The duration comes with the answer rather than from this thread's wait, so collecting
        // replies in order does not distort it.
        durations.push_back((*answer)->duration);
        if (n == 1) t.single_usage = (*answer)->output_tokens;
    }
    return durations;
}

}  // namespace quil::engine
