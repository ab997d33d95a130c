// Capacity frames: how much work the node can take now, as the registry session reports it, and
// the window summary of the heat and load guard's samples that goes with a change between
// serving and paused (and with the session's metrics).
//
// Thread-safety: build_capacity_frame and build_capacity_window only read their arguments.
// send_capacity_frame runs on the session's task and reaches the shared state only through the
// CapacitySource it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "records/json/json.hpp"
#include "registry/diagnostics.hpp"

namespace quil::registry {

enum class HeatLevel { Normal = 0, Warm = 1, Hot = 2 };
[[nodiscard]] std::string_view heat_word(HeatLevel level);

struct CapacityPause {
    std::string reason;
    std::optional<double> value;  // the reading that caused a guard pause
    std::optional<double> line;   // the limit it passed
    bool settling = false;
};

struct CapacitySnapshot {
    std::uint32_t v = 1;
    std::uint64_t slots = 0;
    std::optional<double> ms_per_work;
    std::vector<std::pair<std::uint64_t, double>> slowdown;  // tasks at once, slowdown
    HeatLevel heat = HeatLevel::Normal;
    std::uint64_t running = 0;
    std::optional<CapacityPause> pause;
};

// {"type":"capacity","v":..,"slots":..,["msPerWork"],["slowdown"],"heat":..,"running":..,["pause"]}
[[nodiscard]] std::string build_capacity_frame(const CapacitySnapshot& snapshot);

// The fields of one frame, written into an open object (the session's hello uses them too).
void write_capacity_fields(json::Writer& w, const CapacitySnapshot& snapshot);

struct GuardSample {
    std::optional<double> cpu_total;
    std::optional<double> cpu_own;
    std::optional<double> cpu_others;
    std::optional<double> cpu_temp_c;
    std::optional<double> gpu_others;
    std::optional<double> gpu_busy;
    std::optional<double> gpu_temp_c;
    std::optional<double> gpu_margin_c;
    std::optional<double> gpu_power_w;
    std::optional<double> gpu_power_limit_w;
    std::optional<double> fan;
    std::optional<double> mem_free;
    Clock::SteadyTime taken_at{};
    std::optional<bool> gpu_throttle;
    std::optional<bool> mem_pressure;
    std::optional<bool> mem_warning;
};

// A window's length as a Duration-like pair: whole seconds and nanoseconds.
struct WindowLength {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};

// The summary of the samples over a window: averages, maxima, minima and counts, each group left
// out when no sample has a finite value for it. Sums run in the order of the list.
[[nodiscard]] json::Object build_capacity_window(std::span<const GuardSample* const> samples,
                                                 WindowLength length);

// What send_capacity_frame needs of the shared state. Each call takes its own lock.
class CapacitySource {
  public:
    virtual ~CapacitySource() = default;
    // Recomputes the capacity view, publishes it when it changed, returns a copy.
    virtual CapacitySnapshot refresh_capacity() = 0;
    virtual bool metrics_enabled() = 0;
    // The guard's spike window in seconds, none while the shared state holds no guard limits.
    virtual std::optional<double> guard_spike_window_s() = 0;
    // The window summary over the samples taken after `since`, followed by the capacity keys.
    virtual json::Object metrics_window(Clock::SteadyTime since) = 0;
};

// The text of the next capacity frame for `reason` ("change" or "refresh"). Only a frame that
// reports a change between serving and paused carries "metrics", and only while metrics are
// enabled. `paused_last_reported` is the session's own flag: read and updated here.
[[nodiscard]] std::string send_capacity_frame(CapacitySource& source, std::string_view reason,
                                              bool& paused_last_reported, const Clock& clock,
                                              DiagnosticSink& diagnostics = process_diagnostics());

}  // namespace quil::registry
