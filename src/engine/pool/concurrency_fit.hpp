// The start-up concurrency fit: how many tasks of one model may run at once before each task
// becomes too slow, found by experiment. It times batches of the model's sample task run alone,
// then 2, 4, 8, 16 and 32 at once, stops at the first count that is too slow or does not raise
// the throughput, tries the count halfway between the last good and the failed one, and reports
// every measured point with the chosen count. A time budget bounds the whole experiment.
//
// The fit knows nothing about models: the pool being built hands it a pre-check (make the pool
// ready for n tasks at once) and a run (run n copies of the sample at once, one duration each).
//
// Thread-safety: one call runs on the calling thread and keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quil::engine {

// The settings of one fit, in the order the pool builder gives them.
struct FitSettings {
    std::uint64_t most_at_once = 32;  // 0 counts as 1, above 32 as 32
    double max_slowdown = 2.0;
    std::uint64_t min_samples = 3;   // 0 counts as 1
    std::uint64_t max_samples = 25;  // never fewer than min_samples
    std::chrono::duration<double> sample_budget{0.3};
    std::chrono::duration<double> warm_up{0.3};
    std::chrono::duration<double> total_budget{60.0};
    // A count whose batch takes longer is not accepted, however small its slowdown; none: no
    // such cap.
    std::optional<double> latency_cap_ms;
};
// The same seven figures under the name the time-budget check knows them by.
using ConcurrencyTestBudget = FitSettings;

struct FitPoint {
    std::uint64_t tasks = 1;
    double time_ms = 0.0;  // median batch time, at least 0.001
    double slowdown = 1.0;
    double throughput = 0.0;  // tasks per second
    std::uint64_t samples = 0;
    bool accepted = false;
};

struct FitOutcome {
    std::vector<FitPoint> points;  // ascending by tasks
    std::optional<std::string> note;
    std::uint64_t chosen = 1;
    double single_ms = 0.0;
};

using TaskDurations = std::vector<std::chrono::nanoseconds>;
// Makes the pool ready for n tasks at once, or says why it cannot.
using FitPreCheck = std::function<tl::expected<void, std::string>(std::uint64_t n)>;
// Runs n copies of the sample at once: one duration per task, or an error text.
using FitRun = std::function<tl::expected<TaskDurations, std::string>(std::uint64_t n)>;
// Time elapsed since the caller started the fit.
using FitClock = std::function<std::chrono::nanoseconds()>;

// The outcome, or the error text when the single task cannot be warmed up or measured.
[[nodiscard]] tl::expected<FitOutcome, std::string> fit_tasks_at_once(const FitPreCheck& pre_check,
                                                                      const FitRun& run,
                                                                      const FitSettings& settings,
                                                                      const FitClock& clock);

// Whether measuring `next_tasks` can still end within the settings' total budget. The round
// estimate is the last accepted step's round time scaled to the next count, never below
// `floor_ms` (one task's time times max_slowdown; ignored when not a number).
[[nodiscard]] bool task_fits_time_budget(const ConcurrencyTestBudget& budget,
                                         std::uint64_t last_tasks, std::uint64_t next_tasks,
                                         std::chrono::nanoseconds elapsed,
                                         std::chrono::nanoseconds longest_first_round,
                                         double floor_ms, double last_round_ms);

}  // namespace quil::engine
