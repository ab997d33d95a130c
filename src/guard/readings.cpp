/*
 * Turns raw sensor values into the figures that load is judged on: CPU shares from counter
 * differences, averages over a sliding window, the share of time own GPU work filled, and a GPU
 * figure for other programs. CpuMeter, SpikeWindow and GpuOthersQueue carry state from call to
 * call and need their calls in time order. An empty result from time_since_own_work has a meaning
 * for GpuOthersQueue::read, which takes the same type: own work is going on, so collected samples
 * are thrown away. Missing readings stay empty and are not replaced by zero.
 */
#include "guard/readings.hpp"

#include <algorithm>
#include <cmath>

namespace quil::guard {
namespace {

using std::chrono::duration_cast;
using Seconds = std::chrono::duration<double>;

Duration seconds(double s) {
    return duration_cast<Duration>(Seconds(s));
}

std::optional<double> average(const std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    double sum = 0.0;
    for (const double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

Duration saturating_sub(SteadyTime a, SteadyTime b) {
    return a > b ? a - b : Duration::zero();
}

GuardSample make_sample(const PassReadings& r, SteadyTime now, bool computes_on_gpu) {
    GuardSample s;
    // An invalid CPU read leaves the three figures empty; storing their initial zeros would look
    // like an idle machine.
    if (r.cpu_valid) {
        s.cpu_total = r.cpu_total;
        s.cpu_own = r.cpu_own;
        s.cpu_others = r.cpu_others;
    }
    s.gpu_others = r.gpu_others;
    if (computes_on_gpu) s.own_gpu_share = r.own_gpu_share;
    s.fan = r.fan;
    s.memory_free = r.memory_free;
    s.time = now;
    s.mem_critical = r.mem_critical;
    s.mem_warning = r.mem_warning;
    return s;
}

void append_to_history(std::deque<GuardSample>& history, GuardSample sample) {
    const Duration keep = std::chrono::seconds(900);
    const SteadyTime now = sample.time;
    if (now.time_since_epoch() >= keep) {
        // An entry exactly 900 s old stays. Removal stops at the first entry young enough, so the
        // deque must be in time order.
        while (!history.empty() && history.front().time < now - keep)
            history.pop_front();
    }
    history.push_back(std::move(sample));
}

WindowReadings SpikeWindow::add(SteadyTime now, const PassReadings& r, double window_s) {
    m_entries.push_back({now, r.cpu_valid, r.cpu_total, r.cpu_own, r.gpu_others, r.fan,
                         r.memory_free, r.mem_critical, r.mem_warning});
    // NaN needs its own branch because clamp would hand it back: comparisons with NaN are false.
    const Duration length =
        seconds(std::isnan(window_s) ? 1.0 : std::clamp(window_s, 1.0, 86400.0));
    // An entry exactly as old as the window leaves: with 10 s at time 100, the entry from 90 goes
    // and the one from 91 stays. The entry just added has age zero and the length is at least 1 s,
    // so the deque cannot become empty, which back() below relies on.
    while (!m_entries.empty() && saturating_sub(now, m_entries.front().time) >= length) {
        m_entries.pop_front();
    }

    std::vector<double> total, own, others, gpu, fan, mem;
    bool any_warning_known = false;
    bool any_warning = false;
    for (const auto& e : m_entries) {
        if (e.cpu_valid) {
            if (std::isfinite(e.cpu_total)) total.push_back(e.cpu_total);
            if (std::isfinite(e.cpu_own)) own.push_back(e.cpu_own);
            // Worked out from this entry's total and own figures, not taken from the pass's
            // cpu_others. The floor keeps a pass where own exceeds total from pulling the average
            // down.
            const double o = std::max(e.cpu_total - e.cpu_own, 0.0);
            if (std::isfinite(o)) others.push_back(o);
        }
        if (e.gpu_others && std::isfinite(*e.gpu_others)) gpu.push_back(*e.gpu_others);
        if (e.fan && std::isfinite(*e.fan)) fan.push_back(*e.fan);
        if (e.memory_free && std::isfinite(*e.memory_free)) mem.push_back(*e.memory_free);
        // One warning anywhere in the window marks the whole window, while mem_critical is taken
        // from the latest pass alone. If no entry knows the warning, the result stays empty
        // instead of false.
        if (e.mem_warning) {
            any_warning_known = true;
            any_warning = any_warning || *e.mem_warning;
        }
    }
    WindowReadings w;
    w.cpu_total = average(total);
    w.cpu_own = average(own);
    w.cpu_others = average(others);
    w.gpu_others = average(gpu);
    w.fan = average(fan);
    w.memory_free = average(mem);
    // The entry just appended is always there.
    w.mem_critical = m_entries.back().mem_critical;
    if (any_warning_known) w.mem_warning = any_warning;
    return w;
}

std::optional<CpuShares> CpuMeter::read(const platform::GuardSensors& sensors,
                                        const std::vector<pid_t>& children) {
    const auto times = sensors.cpu_times();
    const auto own = sensors.own_cpu_seconds();
    std::vector<std::pair<pid_t, double>> child_times;
    for (const pid_t pid : children) {
        // A child whose time cannot be read is left out, and counts again only after two
        // successive reads that include it.
        if (const auto s = sensors.process_cpu_seconds(pid)) child_times.emplace_back(pid, *s);
    }
    if (!times || !own || !std::isfinite(times->total_s) || !std::isfinite(times->idle_s) ||
        !std::isfinite(*own)) {
        // Dropping the baseline makes the next good read start afresh, so no difference spans the
        // gap.
        m_valid = false;
        return std::nullopt;
    }
    std::optional<CpuShares> out;
    if (m_valid) {
        const double d_total = times->total_s - m_total;
        if (d_total > 0.0 && std::isfinite(d_total)) {
            double d_own = std::max(*own - m_own, 0.0);
            for (const auto& [pid, secs] : child_times) {
                for (const auto& [old_pid, old_secs] : m_children) {
                    // Only a child present in both reads adds time, since a new one has no earlier
                    // value to subtract. The floor covers a pid reused by a process with less time
                    // on it.
                    if (old_pid == pid) d_own += std::max(secs - old_secs, 0.0);
                }
            }
            const double d_idle = times->idle_s - m_idle;
            CpuShares s;
            // With 40 s more total time, 30 s of it idle and 4 s own, the shares are total 0.25,
            // own 0.10 and others 0.15.
            s.total = std::clamp((d_total - d_idle) / d_total, 0.0, 1.0);
            s.own = std::clamp(d_own / d_total, 0.0, 1.0);
            s.others = std::max(s.total - s.own, 0.0);
            out = s;
        }
    }
    // The baseline moves even when the total did not advance and no shares came out.
    m_valid = true;
    m_total = times->total_s;
    m_idle = times->idle_s;
    m_own = *own;
    m_children = std::move(child_times);
    return out;
}

std::optional<Duration> time_since_own_work(std::optional<Duration> since_task,
                                            const BusyView& busy, SteadyTime now) {
    if (!since_task || busy.in_progress) return std::nullopt;
    // With no finished stretch the maximum stays, so the minimum below is simply since_task.
    // Otherwise the last stretch is the one that counts, as the list runs oldest first.
    Duration since_work = Duration::max();
    if (!busy.intervals.empty()) since_work = saturating_sub(now, busy.intervals.back().second);
    return std::min(*since_task, since_work);
}

double own_gpu_share(const BusyView& busy, SteadyTime now, double window_s) {
    if (!(window_s > 0.0) || !std::isfinite(window_s)) return 0.0;
    const Duration window = seconds(window_s);
    // While the clock is not yet past the window, every interval counts whole.
    const SteadyTime start = now.time_since_epoch() > window ? now - window : SteadyTime::min();
    Duration filled = Duration::zero();
    for (const auto& [begin, end] : busy.intervals) {
        // Each stretch is cut to the window. For 10 s at time 100, work from 85 to 93 counts 3 s,
        // and work open since 98 adds 2 s, giving 0.5.
        const SteadyTime from = std::max(begin, start);
        const SteadyTime to = std::min(end, now);
        if (to > from) filled += to - from;
    }
    if (busy.in_progress) {
        // An open stretch without a known start counts from the start of the window.
        const SteadyTime from = busy.open_start ? std::max(*busy.open_start, start) : start;
        filled += saturating_sub(now, from);
    }
    // Overlapping stretches are added in full, so the sum can pass the window and is capped to
    // keep the share at 1 or below.
    filled = std::min(filled, window);
    return duration_cast<Seconds>(filled).count() / window_s;
}

std::optional<double> GpuOthersQueue::read(std::optional<Duration> since_own_work,
                                           const platform::GuardSensors& sensors) {
    if (!since_own_work) {
        m_samples.clear();
        m_previous.reset();
        return std::nullopt;
    }
    // A value that shrank, say from 8 s to 4 s, means own work ran between the two calls, so the
    // older samples may not be combined with new ones.
    if (m_previous && *since_own_work < *m_previous) m_samples.clear();
    m_previous = since_own_work;
    if (*since_own_work < std::chrono::seconds(3)) return std::nullopt;
    const auto util = sensors.gpu_utilization();
    // A failed read adds nothing but keeps the samples collected so far.
    if (!util) return std::nullopt;
    m_samples.push_back(*util);
    while (m_samples.size() > 3)
        m_samples.pop_front();
    if (m_samples.size() != 3) return std::nullopt;
    // The lowest value means that one quiet read is enough to keep the figure down: 0.9, 0.1 and
    // 0.8 give 0.1.
    return *std::min_element(m_samples.begin(), m_samples.end());
}

}  // namespace quil::guard
