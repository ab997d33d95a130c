/*
 * Keeps three process-wide records (open steps, child process ids, busy stretches) and wraps them
 * in free functions. Starting a step draws a number from one shared counter, and that number is
 * what ends the step later. Work units are counted, and a stretch is stored when the count falls
 * back to zero. Readers get copies made under the record's lock, so they can go through them
 * without holding it.
 */
#include "trace/steps.hpp"

#include <algorithm>

namespace quil {
namespace {

std::atomic<std::uint64_t> g_step_counter{1};

constexpr auto k_busy_window = std::chrono::seconds(3600);

}  // namespace

void OpenSteps::add(std::string name, std::uint64_t number) {
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    m_steps.push_back(OpenStep{std::move(name), now, number});
}

void OpenSteps::remove(std::uint64_t number) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_steps, [&](const OpenStep& s) { return s.number == number; });
}

std::vector<std::string> OpenSteps::describe() const {
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_steps.size());
    for (const auto& s : m_steps) {
        const auto secs =
            now < s.start ? 0
                          : std::chrono::duration_cast<std::chrono::seconds>(now - s.start).count();
        out.push_back(s.name + " (" + std::to_string(secs) + " s)");
    }
    return out;
}

std::vector<OpenStep> OpenSteps::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_steps;
}

void ChildList::add(pid_t pid) {
    std::lock_guard lock(m_mutex);
    m_pids.push_back(pid);
}

void ChildList::remove(pid_t pid) {
    std::lock_guard lock(m_mutex);
    const auto it = std::find(m_pids.begin(), m_pids.end(), pid);
    if (it == m_pids.end()) return;
    *it = m_pids.back();
    m_pids.pop_back();
}

std::vector<pid_t> ChildList::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_pids;
}

void BusyIntervals::note_work_started() {
    std::lock_guard lock(m_mutex);
    // Read under the lock, so that intervals are stored in the order of their ends and the pruning
    // can work from the front.
    const auto now = m_clock.steady_now();
    if (m_active == 0) {
        m_open_start = now;
        m_active = 1;
    } else {
        ++m_active;
    }
}

void BusyIntervals::end_busy_interval() {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock.steady_now();
    const std::uint64_t old = m_active;
    // An end without a start leaves the count at 0, where the unsigned value would otherwise wrap
    // around.
    m_active = old > 0 ? old - 1 : 0;
    // The last unit closes the stretch. Work from 10 s to 15 s and from 12 s to 20 s counts up to
    // 2 and down to 0 at 20 s, which stores one interval, 10 to 20.
    if (old <= 1) {
        const auto start = std::exchange(m_open_start, std::nullopt);
        if (start && *start < now) m_intervals.push_back(BusyInterval{*start, now});
    }
    // An end exactly an hour ago stays; a clock that went back stops the pruning.
    while (!m_intervals.empty()) {
        const auto end = m_intervals.front().end;
        if (now < end || now - end <= k_busy_window) break;
        m_intervals.erase(m_intervals.begin());
    }
}

std::vector<BusyInterval> BusyIntervals::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_intervals;
}

std::uint64_t BusyIntervals::active() const {
    std::lock_guard lock(m_mutex);
    return m_active;
}

OpenSteps& open_steps() {
    // Never deleted, so threads and destructors that still run at process exit can go on using it;
    // the two records below are kept the same way.
    static OpenSteps* steps = new OpenSteps(trace_clock());
    return *steps;
}

ChildList& child_processes() {
    static ChildList* list = new ChildList;
    return *list;
}

BusyIntervals& busy_intervals() {
    static BusyIntervals* intervals = new BusyIntervals(trace_clock());
    return *intervals;
}

std::uint64_t begin_step(std::string_view name) {
    return begin_named_step(std::string(name));
}

std::uint64_t begin_named_step(std::string name) {
    const std::uint64_t number = g_step_counter.fetch_add(1);
    // Without a trace the number is in no list, and the later end_step finds nothing to remove.
    if (!trace_started()) return number;
    open_steps().add(std::move(name), number);
    note_progress();
    return number;
}

void end_step(std::uint64_t number) {
    open_steps().remove(number);
}

std::vector<std::string> list_open_steps() {
    return open_steps().describe();
}

void register_child_pid(pid_t pid) {
    child_processes().add(pid);
}

void forget_child_pid(pid_t pid) {
    child_processes().remove(pid);
}

void note_work_started() {
    busy_intervals().note_work_started();
}

void end_busy_interval() {
    busy_intervals().end_busy_interval();
}

std::uint64_t millis_since(Clock::SteadyTime start) {
    const auto now = trace_clock().steady_now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace quil
