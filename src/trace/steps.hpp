// Timed steps and the process-wide lists that say what the process is doing: the open steps,
// the running child processes and the intervals of engine work of the last hour.
//
// A timed step named N writes "N: start", runs its work, and writes "N: done in X ms" or
// "N: FAILED after X ms: <error with its causes>"; while it runs it is listed among the open
// steps, which the stop-signal line and the liveness check report. In a process without a trace
// the work simply runs: no lines, no open step (step numbers are still handed out).
//
// Thread-safety: every function and member may be called from any thread. The open steps, the
// child list and the busy intervals each have their own mutex, held only inside one call; no
// call holds two of them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "trace/trace.hpp"

namespace quil {

struct OpenStep {
    std::string name;
    Clock::SteadyTime start;
    std::uint64_t number;
};

// The list of open steps, in start order.
class OpenSteps {
  public:
    explicit OpenSteps(const Clock& clock) : m_clock(clock) {}
    void add(std::string name, std::uint64_t number);
    // Removes every entry with that number; an unknown number changes nothing.
    void remove(std::uint64_t number);
    // name + " (" + whole seconds since its start + " s)" per step, in start order; 0 s when the
    // clock went back.
    [[nodiscard]] std::vector<std::string> describe() const;
    [[nodiscard]] std::vector<OpenStep> snapshot() const;

  private:
    const Clock& m_clock;
    mutable std::mutex m_mutex;
    std::vector<OpenStep> m_steps;  // guarded by m_mutex
};

// The process ids of running children, unordered.
class ChildList {
  public:
    void add(pid_t pid);
    // Removes the first entry equal to pid by moving the last entry into its place.
    void remove(pid_t pid);
    [[nodiscard]] std::vector<pid_t> snapshot() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<pid_t> m_pids;  // guarded by m_mutex
};

struct BusyInterval {
    Clock::SteadyTime start;
    Clock::SteadyTime end;
};

// Stretches of time in which at least one unit of engine work was in progress; overlapping work
// makes one interval. Intervals that ended more than an hour ago are dropped.
class BusyIntervals {
  public:
    explicit BusyIntervals(const Clock& clock) : m_clock(clock) {}
    void note_work_started();
    void end_busy_interval();
    [[nodiscard]] std::vector<BusyInterval> snapshot() const;
    // Units of work in progress.
    [[nodiscard]] std::uint64_t active() const;

  private:
    const Clock& m_clock;
    mutable std::mutex m_mutex;
    std::vector<BusyInterval> m_intervals;          // guarded by m_mutex, oldest first
    std::optional<Clock::SteadyTime> m_open_start;  // guarded by m_mutex
    std::uint64_t m_active = 0;                     // guarded by m_mutex
};

// The process-wide records (they use the trace clock).
OpenSteps& open_steps();
ChildList& child_processes();
BusyIntervals& busy_intervals();

// Hand out the next step number (the first is 1) and, when the process has a trace, list the
// step as open and move the progress stamp.
std::uint64_t begin_step(std::string_view name);
std::uint64_t begin_named_step(std::string name);
void end_step(std::uint64_t number);
[[nodiscard]] std::vector<std::string> list_open_steps();

void register_child_pid(pid_t pid);
void forget_child_pid(pid_t pid);
void note_work_started();
void end_busy_interval();

// Ends an open step when it goes, also when the work unwinds.
class StepGuard {
  public:
    explicit StepGuard(std::uint64_t number) : m_number(number) {}
    StepGuard(const StepGuard&) = delete;
    StepGuard& operator=(const StepGuard&) = delete;
    ~StepGuard() { end_step(m_number); }

  private:
    std::uint64_t m_number;
};

// Whole milliseconds since `start` on the trace clock, 0 when the clock went back.
[[nodiscard]] std::uint64_t millis_since(Clock::SteadyTime start);

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, Error>> : std::true_type {};
}  // namespace detail

// Runs `work` as the timed step `name`. `work` returns a Result (a failure gives the FAILED
// line) or a plain value (always "done"). The work's result is returned unchanged. When the work
// throws, the step is still ended and no done or FAILED line is written.
template <class F>
auto timed_step(std::string_view name, F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (!trace_started()) return std::forward<F>(work)();
    trace_line(std::string(name) + ": start");
    StepGuard guard(begin_named_step(std::string(name)));
    const auto t0 = trace_clock().steady_now();
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(work)();
        trace_line(std::string(name) + ": done in " + std::to_string(millis_since(t0)) + " ms");
    } else {
        R result = std::forward<F>(work)();
        const std::string ms = std::to_string(millis_since(t0));
        if constexpr (detail::IsResult<R>::value) {
            if (!result) {
                trace_line(std::string(name) + ": FAILED after " + ms +
                           " ms: " + result.error().chain_text());
                return result;
            }
        }
        trace_line(std::string(name) + ": done in " + ms + " ms");
        return result;
    }
}

}  // namespace quil
