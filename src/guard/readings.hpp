// One pass's readings, the CPU baseline carried between passes, the short window the lines are
// judged on, the GPU sample queue and the own-GPU share, and the per-pass sample that the shared
// fifteen-minute history keeps.
//
// Thread-safety: plain values; each object belongs to the guard thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "platform/guard_sensors.hpp"

namespace quil::guard {

using SteadyTime = Clock::SteadyTime;
using Duration = Clock::Duration;

// a - b, or zero when b is later: the steady clock of a test may be set back.
[[nodiscard]] Duration saturating_sub(SteadyTime a, SteadyTime b);

// The readings of one pass; each may be missing. The three CPU figures come and go together.
struct PassReadings {
    std::optional<platform::ThermalState> thermal;
    bool cpu_valid = false;
    double cpu_total = 0.0;
    double cpu_own = 0.0;
    double cpu_others = 0.0;
    std::optional<double> memory_free;
    std::optional<bool> mem_warning;
    std::optional<bool> mem_critical;
    std::optional<double> fan;
    std::optional<double> gpu_others;
    double own_gpu_share = 0.0;
};

// The averages over the spike window that every line is judged on.
struct WindowReadings {
    std::optional<double> cpu_total;
    std::optional<double> cpu_own;
    std::optional<double> cpu_others;
    std::optional<double> gpu_others;
    std::optional<double> fan;
    std::optional<double> memory_free;
    std::optional<bool> mem_critical;
    std::optional<bool> mem_warning;
    bool operator==(const WindowReadings&) const = default;
};

// One pass's entry in the sample history (the last 900 seconds).
struct GuardSample {
    std::optional<double> cpu_total;
    std::optional<double> cpu_own;
    std::optional<double> cpu_others;
    std::optional<double> unused_reading;  // never filled by this system
    std::optional<double> gpu_others;
    std::optional<double> own_gpu_share;  // present exactly when the node computes on a GPU
    std::optional<double> gpu_temp_c;     // no source for the four GPU figures here
    std::optional<double> gpu_temp_margin_c;
    std::optional<double> gpu_power_w;
    std::optional<double> gpu_power_limit_w;
    std::optional<double> fan;
    std::optional<double> memory_free;
    SteadyTime time{};
    std::optional<bool> gpu_clock_slowdown;  // always absent here
    std::optional<bool> mem_critical;
    std::optional<bool> mem_warning;
};

[[nodiscard]] GuardSample make_sample(const PassReadings& r, SteadyTime now, bool computes_on_gpu);

// Drops samples older than 900 s (nothing while the clock is below 900 s) and appends `sample`.
void append_to_history(std::deque<GuardSample>& history, GuardSample sample);

class SpikeWindow {
  public:
    // Appends the pass and answers the averages over the last `window_s` seconds (1..86400).
    WindowReadings add(SteadyTime now, const PassReadings& r, double window_s);
    void clear() { m_entries.clear(); }

  private:
    struct Entry {
        SteadyTime time;
        bool cpu_valid;
        double cpu_total;
        double cpu_own;
        std::optional<double> gpu_others;
        std::optional<double> fan;
        std::optional<double> memory_free;
        std::optional<bool> mem_critical;
        std::optional<bool> mem_warning;
    };
    std::deque<Entry> m_entries;
};

struct CpuShares {
    double total = 0.0;
    double own = 0.0;
    double others = 0.0;
};

// CPU shares from one pass to the next: this program's own time (with its children) against
// everybody's. The first pass, and the pass after a failed read, gives none.
class CpuMeter {
  public:
    std::optional<CpuShares> read(const platform::GuardSensors& sensors,
                                  const std::vector<pid_t>& children);

  private:
    bool m_valid = false;
    double m_total = 0.0;
    double m_idle = 0.0;
    double m_own = 0.0;
    std::vector<std::pair<pid_t, double>> m_children;
};

// Engine work as the busy-time accounting shows it: finished stretches and the start of the one
// in progress, if any.
struct BusyView {
    std::vector<std::pair<SteadyTime, SteadyTime>> intervals;  // oldest first
    bool in_progress = false;
    std::optional<SteadyTime> open_start;
};

// Time since own work: none while a task runs or engine work is in progress; the longest
// duration when nothing has happened yet.
[[nodiscard]] std::optional<Duration> time_since_own_work(std::optional<Duration> since_task,
                                                          const BusyView& busy, SteadyTime now);

// The share of the last `window_s` seconds that own engine work filled, 0..1.
[[nodiscard]] double own_gpu_share(const BusyView& busy, SteadyTime now, double window_s);

// Other programs' GPU use, judged only after three reads each at least 3 whole seconds after own
// work, with no own work in between; the lowest of the three.
class GpuOthersQueue {
  public:
    std::optional<double> read(std::optional<Duration> since_own_work,
                               const platform::GuardSensors& sensors);

  private:
    std::deque<double> m_samples;
    std::optional<Duration> m_previous;
};

}  // namespace quil::guard
