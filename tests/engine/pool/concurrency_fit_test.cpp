// The start-up concurrency fit against a simulated model: each batch of n tasks takes a chosen
// number of milliseconds of simulated time, so the walk through the counts, the halfway step,
// the notes and the time budget are checked without waiting.
#include "engine/pool/concurrency_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quil::engine {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds ms(double v) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(v * 1'000'000.0));
}

// A model whose batch of n tasks takes batch_ms(n) simulated milliseconds.
struct Sim {
    explicit Sim(std::function<double(std::uint64_t)> f) : batch_ms(std::move(f)) {}

    std::function<double(std::uint64_t)> batch_ms;
    double pre_check_ms = 1.0;
    std::map<std::uint64_t, std::string> pre_check_fails;
    std::map<std::uint64_t, std::string> run_fails;
    bool empty_runs = false;

    std::chrono::nanoseconds now{0};
    std::vector<std::uint64_t> pre_checked;
    std::map<std::uint64_t, std::uint64_t> batches;

    tl::expected<FitOutcome, std::string> fit(FitSettings settings) {
        FitPreCheck pre = [&](std::uint64_t n) -> tl::expected<void, std::string> {
            pre_checked.push_back(n);
            now += ms(pre_check_ms);
            if (auto f = pre_check_fails.find(n); f != pre_check_fails.end())
                return tl::unexpected(f->second);
            return {};
        };
        FitRun run = [&](std::uint64_t n) -> tl::expected<TaskDurations, std::string> {
            ++batches[n];
            if (auto f = run_fails.find(n); f != run_fails.end()) return tl::unexpected(f->second);
            if (empty_runs) return TaskDurations{};
            const double t = batch_ms(n);
            now += ms(t);
            // The batch counts as its slowest task.
            TaskDurations d(n, ms(t / 2));
            d.back() = ms(t);
            return d;
        };
        FitClock clock = [&] { return now; };
        return fit_tasks_at_once(pre, run, settings, clock);
    }
};

FitSettings pool_settings(std::uint64_t most, double max_slowdown = 2.0) {
    return FitSettings{most, max_slowdown, 3, 25, 0.3s, 0.3s, 60s, {}};
}

std::vector<std::pair<std::uint64_t, bool>> walk(const FitOutcome& out) {
    std::vector<std::pair<std::uint64_t, bool>> w;
    for (const auto& p : out.points) w.emplace_back(p.tasks, p.accepted);
    return w;
}

using Walk = std::vector<std::pair<std::uint64_t, bool>>;

struct FitCase {
    const char* name;
    std::uint64_t most;
    std::function<double(std::uint64_t)> batch_ms;
    Walk walk;
    std::uint64_t chosen;
    std::optional<std::string> note;
    std::optional<double> latency_cap_ms = std::nullopt;
};

TEST(ConcurrencyFit, WalksTheCountsAndStopsWhereThePartSays) {
    const std::vector<FitCase> cases = {
        {"every count accepted up to 32", 32, [](std::uint64_t n) { return 10.0 + n * 0.1; },
         {{1, true}, {2, true}, {4, true}, {8, true}, {16, true}, {32, true}}, 32, std::nullopt},
        {"one at a time only", 1, [](std::uint64_t) { return 10.0; }, {{1, true}}, 1,
         "at most 1 at once fit here"},
        {"limit 6: 8 is over, halfway 6 is tried", 6, [](std::uint64_t n) { return 10.0 + n; },
         {{1, true}, {2, true}, {4, true}, {6, true}}, 6, "8 at once do not fit (at most 6)"},
        {"limit reached exactly", 4, [](std::uint64_t n) { return 10.0 + n; },
         {{1, true}, {2, true}, {4, true}}, 4, "at most 4 at once fit here"},
        {"slowdown exceeded at 8, halfway 6 accepted", 32,
         [](std::uint64_t n) { return n <= 6 ? 10.0 + n : 30.0; },
         {{1, true}, {2, true}, {4, true}, {6, true}, {8, false}}, 6, std::nullopt},
        {"throughput not rising at 4, halfway 3", 32,
         [](std::uint64_t n) { return n <= 2 ? 10.0 : 10.0 * n / 2.0; },
         {{1, true}, {2, true}, {3, false}, {4, false}}, 2, std::nullopt},
        {"2 rejected: halfway 1 is not between", 32, [](std::uint64_t n) { return 10.0 * n; },
         {{1, true}, {2, false}}, 1, std::nullopt},
        {"latency cap: 4 at once is within the slowdown but over the cap, halfway 3 is not", 32,
         [](std::uint64_t n) { return 10.0 + n; },
         {{1, true}, {2, true}, {3, true}, {4, false}}, 3, std::nullopt, 13.5},
        {"latency cap below the single task: one at a time", 32,
         [](std::uint64_t n) { return 10.0 + n; }, {{1, true}, {2, false}}, 1, std::nullopt, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim{c.batch_ms};
        FitSettings settings = pool_settings(c.most);
        settings.latency_cap_ms = c.latency_cap_ms;
        auto out = sim.fit(settings);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(walk(*out), c.walk);
        EXPECT_EQ(out->chosen, c.chosen);
        EXPECT_EQ(out->note, c.note);
        EXPECT_DOUBLE_EQ(out->single_ms, c.batch_ms(1));
    }
}

TEST(ConcurrencyFit, PointsCarryTimeSlowdownThroughputAndSamples) {
    Sim sim{[](std::uint64_t n) { return n == 1 ? 200.0 : 300.0; }};
    auto out = sim.fit(pool_settings(2));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->points.size(), 2u);
    const FitPoint& one = out->points[0];
    EXPECT_DOUBLE_EQ(one.time_ms, 200.0);
    EXPECT_DOUBLE_EQ(one.slowdown, 1.0);
    EXPECT_DOUBLE_EQ(one.throughput, 5.0);
    EXPECT_EQ(one.samples, 3u);  // 200 ms batches: the minimum of three passes 0.3 s
    const FitPoint& two = out->points[1];
    EXPECT_DOUBLE_EQ(two.slowdown, 1.5);
    EXPECT_NEAR(two.throughput, 2000.0 / 300.0, 1e-9);
    EXPECT_TRUE(two.accepted);
}

TEST(ConcurrencyFit, FastModelsAreMeasuredWithTheMostSamples) {
    Sim sim{[](std::uint64_t) { return 1.0; }};
    auto out = sim.fit(pool_settings(1));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->points[0].samples, 25u);
}

TEST(ConcurrencyFit, FailuresAboveOneBecomeTheNoteAndKeepWhatWasMeasured) {
    {
        Sim sim{[](std::uint64_t n) { return 10.0 + n; }};
        sim.pre_check_fails[4] = "the GPU memory holds 3 at once";
        auto out = sim.fit(pool_settings(32));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->note, "4 at once do not fit: the GPU memory holds 3 at once");
        // Halfway 3 lies between 2 and 4 and is measured.
        EXPECT_EQ(walk(*out), (Walk{{1, true}, {2, true}, {3, true}}));
        EXPECT_EQ(out->chosen, 3u);
    }
    {
        Sim sim{[](std::uint64_t n) { return 10.0 + n; }};
        sim.run_fails[8] = "InputTooLarge: prompt does not fit the context";
        sim.run_fails[6] = "dropped";  // the halfway failure is dropped, the note stays
        auto out = sim.fit(pool_settings(32));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->note, "8 at once failed: InputTooLarge: prompt does not fit the context");
        EXPECT_EQ(walk(*out), (Walk{{1, true}, {2, true}, {4, true}}));
        EXPECT_EQ(out->chosen, 4u);
    }
}

TEST(ConcurrencyFit, TheSingleTaskFailingEndsTheFit) {
    {
        Sim sim{[](std::uint64_t) { return 5.0; }};
        sim.empty_runs = true;
        auto out = sim.fit(pool_settings(8));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "no task finished");
    }
    {
        Sim sim{[](std::uint64_t) { return 5.0; }};
        sim.pre_check_fails[1] = "cannot load";
        auto out = sim.fit(pool_settings(8));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "cannot load");
    }
}

TEST(ConcurrencyFit, SlowPreChecksWarmUpAndCountTowardsTheBudget) {
    // A 2 s pre-check and 2.5 s batches: after 1 and 2 the next count no longer fits a minute.
    Sim sim{[](std::uint64_t n) { return 2500.0 + n; }};
    sim.pre_check_ms = 2000.0;
    auto out = sim.fit(pool_settings(32));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->note);
    EXPECT_EQ(out->note->rfind("time budget (60 s) reached before ", 0), 0u) << *out->note;
    EXPECT_LE(sim.now, 60s);
    // Warm-up ran batches beyond the measured ones.
    EXPECT_GT(sim.batches[1], out->points[0].samples);
}

TEST(ConcurrencyFit, AdaptiveMeasurementStopsWhenMostBatchesAreOverTheCap) {
    // 1 task 1 ms, 2 tasks 50 ms: far over the cap of 2 ms. The sample budget alone would take 6
    // batches; the fourth shows that the median cannot come under the cap.
    Sim sim{[](std::uint64_t n) { return n == 1 ? 1.0 : 50.0; }};
    auto out = sim.fit(pool_settings(2));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->points.size(), 2u);
    EXPECT_FALSE(out->points[1].accepted);
    EXPECT_EQ(out->points[1].samples, 4u);
}

TEST(TaskFitsTimeBudget, EstimatesTheNextStepOnTheLongSide) {
    const FitSettings s = pool_settings(32);
    // Round 100 ms, no warm-up, timed max(300, min(2500, 300)) = 300 ms: ends at 5.31 s.
    EXPECT_TRUE(task_fits_time_budget(s, 2, 4, 5s, 10ms, 40.0, 50.0));
    // A first round of 30 ms adds a warm-up of 300 ms: 5.63 s.
    EXPECT_TRUE(task_fits_time_budget(s, 2, 4, 5s, 30ms, 40.0, 50.0));
    EXPECT_FALSE(task_fits_time_budget(s, 2, 4, 59900ms, 10ms, 40.0, 50.0));
    // The boundary: 59.7 s + 300 ms is exactly the budget.
    EXPECT_TRUE(task_fits_time_budget(s, 2, 4, 59700ms, 0ms, 40.0, 50.0));
    EXPECT_FALSE(task_fits_time_budget(s, 2, 4, 59701ms, 0ms, 40.0, 50.0));
    // The floor raises a small round: three rounds of just over 20 s do not fit.
    EXPECT_FALSE(task_fits_time_budget(s, 1, 2, 0s, 0ms, 20001.0, 1.0));
    // A floor that is not a number is ignored.
    EXPECT_TRUE(task_fits_time_budget(s, 1, 2, 0s, 0ms, std::nan(""), 1.0));
}

}  // namespace
}  // namespace quil::engine
