/*
 * Raises the number of simultaneous sample tasks step by step and keeps the highest count that
 * still pays off. Each step goes through a budget check, a pre-check with optional warm-up
 * batches, a timed measurement and an accept-or-reject decision against the last accepted count.
 * The single-task time comes first because the slowdown, both caps and the first budget estimate
 * derive from it. Failures at one task end the fit with an error, while failures at higher counts
 * only end the climb and keep what was already accepted.
 */
#include "engine/pool/concurrency_fit.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quil::engine {
namespace {

using Millis = std::chrono::duration<double, std::milli>;

// A pre-check faster than this counts as work already done: warm_up then runs no batches, and
// task_fits_time_budget plans no time for them. Both read this constant, so the estimate follows
// the behaviour.
constexpr auto k_slow_pre_check = std::chrono::milliseconds(20);
constexpr std::uint64_t k_counts[] = {2, 4, 8, 16, 32};
constexpr std::uint64_t k_most = 32;

double to_ms(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1'000'000.0;
}

// Takes a copy because sorting would disturb the caller's list, which is still growing in
// measure_adaptive. An even count averages the middle pair: 4, 1, 3, 2 gives 2.5.
double median_of(std::vector<double> times) {
    if (times.empty()) return 0.0;
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    if (n % 2 == 1) return times[n / 2];
    return (times[n / 2 - 1] + times[n / 2]) / 2.0;
}

struct Measured {
    double time_ms = 0.0;
    std::uint64_t samples = 0;
};

// The settings as the fit uses them: limits applied.
struct Limits {
    std::uint64_t most = 1;
    std::uint64_t min_samples = 1;
    std::uint64_t max_samples = 1;
    double sample_budget_ms = 0.0;
};

class Fit {
  public:
    Fit(const FitPreCheck& pre_check, const FitRun& run, const FitSettings& settings,
        const FitClock& clock)
        : m_pre_check(pre_check), m_run(run), m_settings(settings), m_clock(clock) {
        m_limits.most = std::clamp<std::uint64_t>(settings.most_at_once, 1, k_most);
        m_limits.min_samples = std::max<std::uint64_t>(settings.min_samples, 1);
        // Uses the already raised minimum, so the two limits cannot cross: a minimum of 30 with a
        // maximum of 25 makes both 30. std::clamp in measure_adaptive requires that order.
        m_limits.max_samples = std::max(settings.max_samples, m_limits.min_samples);
        m_limits.sample_budget_ms = Millis(settings.sample_budget).count();
    }

    tl::expected<FitOutcome, std::string> run() {
        auto cold = warm_up(1);
        if (!cold) return tl::unexpected(std::move(cold).error());
        auto single = measure_plain(1);
        if (!single) return tl::unexpected(std::move(single).error());
        m_single = single->time_ms;
        m_out.single_ms = m_single;
        m_out.points.push_back(
            FitPoint{1, m_single, 1.0, 1000.0 / m_single, single->samples, true});
        m_cap = m_single * m_settings.max_slowdown;
        // With a single time of 40 ms, a max_slowdown of 2.0 and a latency cap of 60 ms, m_cap is
        // 80 and m_stop_cap is 60. Both must be set before the loop, since fits_budget and
        // measure_adaptive read them.
        m_stop_cap = m_settings.latency_cap_ms ? std::min(m_cap, *m_settings.latency_cap_ms) : m_cap;
        m_chosen = 1;
        m_chosen_ms = m_single;
        m_cold = *cold;

        for (const std::uint64_t c : k_counts) {
            // With a limit of 6 and 4 accepted, count 8 lands here and halfway tries min(6, (8 +
            // 4) / 2) = 6. The note is written before that attempt and stays even if 6 is then
            // accepted.
            if (c > m_limits.most) {
                m_out.note = m_chosen >= m_limits.most
                                 ? fmt::format("at most {} at once fit here", m_limits.most)
                                 : fmt::format("{} at once do not fit (at most {})", c,
                                               m_limits.most);
                halfway(c);
                break;
            }
            // Checked before the warm-up, which itself costs time. No halfway attempt follows when
            // the budget is what stopped the climb.
            if (!fits_budget(c)) {
                m_out.note = fmt::format(
                    "time budget ({} s) reached before {} at once",
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(m_settings.total_budget)
                            .count()),
                    c);
                break;
            }
            auto warmed = warm_up(c);
            if (!warmed) {
                m_out.note = fmt::format("{} at once do not fit: {}", c, warmed.error());
                halfway(c);
                break;
            }
            m_cold = std::max(m_cold, *warmed);
            auto measured = measure_adaptive(c);
            if (!measured) {
                m_out.note = fmt::format("{} at once failed: {}", c, measured.error());
                halfway(c);
                break;
            }
            if (!record(c, *measured)) {
                halfway(c);
                break;
            }
        }
        // A halfway point is appended after the larger count that failed, for example 8 and then
        // 6, so the list needs sorting to be ascending.
        std::stable_sort(m_out.points.begin(), m_out.points.end(),
                         [](const FitPoint& a, const FitPoint& b) { return a.tasks < b.tasks; });
        m_out.chosen = m_chosen;
        return std::move(m_out);
    }

  private:
    bool fits_budget(std::uint64_t next) const {
        return task_fits_time_budget(m_settings, m_chosen, next, m_clock(), m_cold, m_cap,
                                     m_chosen_ms);
    }

    // Records the point; true when it became the chosen count.
    bool record(std::uint64_t c, const Measured& measured) {
        // Throughput must rise strictly: with 4 tasks accepted at 50 ms, 8 tasks at 100 ms are
        // rejected as equal, while 90 ms passes if the slowdown and latency limits allow it.
        // Rejected points are still reported.
        const double slowdown = measured.time_ms / m_single;
        const bool accepted =
            slowdown <= m_settings.max_slowdown &&
            (!m_settings.latency_cap_ms || measured.time_ms <= *m_settings.latency_cap_ms) &&
            static_cast<double>(c) / measured.time_ms >
                static_cast<double>(m_chosen) / m_chosen_ms;
        m_out.points.push_back(FitPoint{c, measured.time_ms, slowdown,
                                        static_cast<double>(c) * 1000.0 / measured.time_ms,
                                        measured.samples, accepted});
        if (accepted) {
            m_chosen = c;
            m_chosen_ms = measured.time_ms;
        }
        return accepted;
    }

    void halfway(std::uint64_t c) {
        // Failing at 16 after 8 gives 12. Failing at 2 after 1 gives 3 / 2 = 1, which is not above
        // the chosen count, so nothing is tried. Errors from here on are dropped, leaving the
        // earlier choice and note in place.
        const std::uint64_t h = std::min(m_limits.most, (c + m_chosen) / 2);
        if (!(h > m_chosen && h < c) || !fits_budget(h)) return;
        auto warmed = warm_up(h);
        if (!warmed) return;
        m_cold = std::max(m_cold, *warmed);
        auto measured = measure_adaptive(h);
        if (!measured) return;
        record(h, *measured);
    }

    tl::expected<double, std::string> batch(std::uint64_t n) {
        auto durations = m_run(n);
        if (!durations) return tl::unexpected(std::move(durations).error());
        if (durations->empty()) return tl::unexpected(std::string("no task finished"));
        // A batch lasts as long as its slowest task: 30, 45 and 40 ms count as 45.
        return to_ms(*std::max_element(durations->begin(), durations->end()));
    }

    // Returns the duration of the pre-check alone, without the warm-up batches; a clock that steps
    // back yields zero. After a slow pre-check at least one batch runs, then more until the
    // warm-up time has passed or max_samples is reached.
    tl::expected<std::chrono::nanoseconds, std::string> warm_up(std::uint64_t n) {
        const auto t0 = m_clock();
        if (auto ready = m_pre_check(n); !ready) return tl::unexpected(std::move(ready).error());
        const auto t1 = m_clock();
        const auto cold = t1 > t0 ? t1 - t0 : std::chrono::nanoseconds(0);
        if (cold < k_slow_pre_check) return cold;
        const auto until =
            m_clock() + std::chrono::duration_cast<std::chrono::nanoseconds>(m_settings.warm_up);
        std::uint64_t runs = 0;
        do {
            if (auto ran = batch(n); !ran) return tl::unexpected(std::move(ran).error());
            ++runs;
        } while (m_clock() <= until && runs < m_limits.max_samples);
        return cold;
    }

    // Has no early stop on slowness, because the caps are computed from this result. The floor of
    // 0.001 ms keeps later divisions by the single time away from zero.
    tl::expected<Measured, std::string> measure_plain(std::uint64_t n) {
        std::vector<double> times;
        double total = 0.0;
        while (true) {
            auto t = batch(n);
            if (!t) return tl::unexpected(std::move(t).error());
            times.push_back(*t);
            total += *t;
            if (times.size() >= m_limits.max_samples) break;
            if (times.size() >= m_limits.min_samples && total >= m_limits.sample_budget_ms) break;
        }
        return Measured{std::max(median_of(times), 0.001), times.size()};
    }

    tl::expected<Measured, std::string> measure_adaptive(std::uint64_t n) {
        std::vector<double> times;
        double total = 0.0;
        while (true) {
            auto t = batch(n);
            if (!t) return tl::unexpected(std::move(t).error());
            times.push_back(*t);
            if (times.size() >= m_limits.max_samples) break;
            total += *t;
            if (times.size() >= m_limits.min_samples && total >= m_limits.sample_budget_ms) break;
            const double median = std::max(median_of(times), 0.001);
            const double remaining = std::max(m_limits.sample_budget_ms - total, 0.0);
            // Expected total of batches: those still fitting the sample budget plus those done.
            // With a 300 ms budget, a minimum of 3, a cap of 80 and batches of 100 ms, the second
            // batch gives an estimate of 3 against 2 over the cap; 3 < 4 ends the measurement,
            // below min_samples.
            const auto estimate = std::clamp<std::uint64_t>(
                static_cast<std::uint64_t>(std::ceil(remaining / median)) + times.size(),
                m_limits.min_samples, m_limits.max_samples);
            const auto over = static_cast<std::uint64_t>(
                std::count_if(times.begin(), times.end(), [&](double x) { return x > m_stop_cap; }));
            // Half the expected batches already over the cap: the median cannot stay under it.
            if (estimate < 2 * over) break;
        }
        return Measured{std::max(median_of(times), 0.001), times.size()};
    }

    // Borrowed from the caller, so the four arguments must outlive the object; fit_tasks_at_once
    // builds and runs it in one expression.
    const FitPreCheck& m_pre_check;
    const FitRun& m_run;
    const FitSettings& m_settings;
    const FitClock& m_clock;
    Limits m_limits;
    FitOutcome m_out;
    double m_single = 0.0;
    double m_cap = 0.0;       // single time x max_slowdown: the time-budget floor
    double m_stop_cap = 0.0;  // the lower of that and the latency cap: ends a hopeless measurement
    std::uint64_t m_chosen = 1;
    double m_chosen_ms = 0.0;
    // Longest pre-check so far, used as the forecast for the next one.
    std::chrono::nanoseconds m_cold{0};
};

}  // namespace

tl::expected<FitOutcome, std::string> fit_tasks_at_once(const FitPreCheck& pre_check,
                                                        const FitRun& run,
                                                        const FitSettings& settings,
                                                        const FitClock& clock) {
    return Fit(pre_check, run, settings, clock).run();
}

bool task_fits_time_budget(const ConcurrencyTestBudget& budget, std::uint64_t last_tasks,
                           std::uint64_t next_tasks, std::chrono::nanoseconds elapsed,
                           std::chrono::nanoseconds longest_first_round, double floor_ms,
                           double last_round_ms) {
    // Assumes batch time grows in proportion to the count: 4 tasks at 50 ms predict 100 ms for 8.
    const double scaled = static_cast<double>(next_tasks) * last_round_ms /
                          static_cast<double>(std::max<std::uint64_t>(last_tasks, 1));
    const double round = std::isnan(floor_ms) ? scaled : std::max(scaled, floor_ms);
    const double m = static_cast<double>(std::max(budget.min_samples, budget.max_samples));
    const double warm_ms = Millis(budget.warm_up).count();
    const double measure_ms = Millis(budget.sample_budget).count();
    // At least one round, matching the do-while in warm_up. With rounds of 100 ms, 25 samples and
    // 300 ms of warm-up time, this is max(100, min(2500, 300)) = 300.
    const double warm_estimate =
        longest_first_round < k_slow_pre_check ? 0.0 : std::max(round, std::min(m * round, warm_ms));
    const double timed_estimate = std::max(static_cast<double>(budget.min_samples) * round,
                                           std::min(m * round, measure_ms));
    const double end_ms =
        to_ms(elapsed) + to_ms(longest_first_round) + warm_estimate + timed_estimate;
    return end_ms <= Millis(budget.total_budget).count();
}

}  // namespace quil::engine
