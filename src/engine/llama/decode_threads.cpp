/*
 * Turns the machine's CPU time figures into a thread count for the next decode. CpuRoom keeps a
 * starting mark, the last idle figure and a short-lived count of runnable threads under one mutex,
 * and free_cores renews each once it is old enough. DecodeThreads weighs that figure in choose and
 * takes the cost of finished decodes in observe, whose verdict can shut choose down to one thread
 * for a hold period.
 */
#include "engine/llama/decode_threads.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace quil::engine {

namespace {

constexpr auto k_stretch = std::chrono::milliseconds(100);
// The instant's count of busy threads is read again after this long.
constexpr auto k_runnable_fresh = std::chrono::milliseconds(10);
constexpr double k_judged_wall_s = 0.002;
constexpr double k_fed_share = 0.8;
constexpr Clock::Duration k_first_hold = std::chrono::seconds(1);
constexpr Clock::Duration k_longest_hold = std::chrono::seconds(64);

}  // namespace

CpuRoom::CpuRoom(std::unique_ptr<platform::GuardSensors> sensors, const Clock& clock,
                 unsigned cores)
    : m_sensors(std::move(sensors)), m_clock(clock), m_cores(std::max(cores, 1U)) {}

std::optional<CpuRoom::Mark> CpuRoom::read_mark() const {
    const auto times = m_sensors->cpu_times();
    const auto own = m_sensors->own_cpu_seconds();
    if (!times || !own || !std::isfinite(times->total_s) || !std::isfinite(times->idle_s) ||
        !std::isfinite(*own))
        return std::nullopt;
    return Mark{m_clock.steady_now(), times->total_s, times->idle_s, *own};
}

std::optional<double> CpuRoom::free_cores() {
    const std::lock_guard lock(m_mutex);
    const auto now = m_clock.steady_now();
    if (!m_mark) {
        m_mark = read_mark();
        return std::nullopt;
    }
    if (now - m_mark->at >= k_stretch) {
        const auto mark = read_mark();
        // A failed reading drops the old idle figure too, so the measurement starts over with a
        // fresh mark instead of answering from stale numbers.
        if (!mark) {
            m_mark.reset();
            m_left_idle.reset();
            return std::nullopt;
        }
        const double d_total = mark->total_s - m_mark->total_s;
        if (d_total > 0) {
            // On 8 cores, 0.8 s in total with 0.5 s idle and 0.1 s of our own is a share of 0.75,
            // so 6 cores. A counter that steps back counts as zero.
            const double d_free = std::max(mark->idle_s - m_mark->idle_s, 0.0) +
                                  std::max(mark->own_s - m_mark->own_s, 0.0);
            m_left_idle = std::clamp(d_free / d_total, 0.0, 1.0) * m_cores;
        }
        m_mark = mark;
    }
    if (!m_left_idle) return std::nullopt;
    double free = *m_left_idle;
    if (!m_runnable_at || now - *m_runnable_at >= k_runnable_fresh) {
        m_runnable = m_sensors->runnable_threads();
        m_runnable_at = now;
    }
    if (m_runnable) {
        // The asking thread is one of them.
        const double others = *m_runnable > 0 ? *m_runnable - 1.0 : 0.0;
        free = std::min(free, std::max(static_cast<double>(m_cores) - others, 0.0));
    }
    return free;
}

CpuRoom& process_cpu_room() {
    static CpuRoom* room =
        new CpuRoom(platform::make_linux_guard_sensors(), system_clock(),
                    std::max(std::thread::hardware_concurrency(), 1U));  // kept until the end
    return *room;
}

DecodeThreads::DecodeThreads(int limit) : m_limit(std::max(limit, 1)), m_hold(k_first_hold) {}

int DecodeThreads::choose(Clock::SteadyTime now, std::optional<double> free_cores) const {
    if (m_limit <= 1 || now < m_held_until || !free_cores || !std::isfinite(*free_cores)) return 1;
    // 6 free cores give floor(5.5) = 5 threads, while 1.4 give 0 and so fall back to one.
    const double usable = std::floor(*free_cores - 0.5);
    if (usable < 1) return 1;
    return usable >= m_limit ? m_limit : static_cast<int>(usable);
}

bool DecodeThreads::observe(int threads, double wall_s, double cpu_s, Clock::SteadyTime now) {
    if (threads <= 1 || !(wall_s > 0) || !std::isfinite(cpu_s)) return false;
    m_wall_s += wall_s;
    m_cpu_s += std::max(cpu_s, 0.0);
    m_thread_s += threads * wall_s;
    if (m_wall_s < k_judged_wall_s) return false;
    // Four threads over 2 ms could have used 8 ms of CPU time, so less than 6.4 ms counts as
    // starved.
    const bool starved = m_cpu_s < k_fed_share * m_thread_s;
    m_wall_s = m_cpu_s = m_thread_s = 0;
    if (!starved) {
        m_hold = k_first_hold;
        return false;
    }
    // Saved before the doubling: after a first hold last_hold answers 1 s while m_hold is already
    // 2 s.
    m_last_hold = m_hold;
    m_held_until = now + m_hold;
    m_hold = std::min(m_hold * 2, k_longest_hold);
    return true;
}

}  // namespace quil::engine
