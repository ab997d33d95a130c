// The guard's lines: the limits the registry sends with the owner's own lines applied, which of
// them the readings cross, which causes of a pause are still beyond their calm lines, and the
// sentence that explains each cause.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "guard/readings.hpp"
#include "records/json/value.hpp"

namespace quil::guard {

struct GuardLimits {
    double gpu_temp_margin_soft_c = 10;
    double gpu_temp_margin_hard_c = 5;
    double gpu_temp_soft_c = 80;
    double gpu_temp_hard_c = 85;
    double gpu_power_max_fraction = 0.85;
    double gpu_busy_max_fraction = 0.9;
    double cpu_max_fraction = 0.5;
    double cpu_temp_soft_c = 80;
    double cpu_temp_hard_c = 90;
    double sample_window_s = 10;
    double cooldown_s = 120;
    double cpu_others_max_fraction = 0.5;
    double cpu_total_max_fraction = 0.9;
    double gpu_others_max_fraction = 0.2;
    double fan_max_fraction = 0.8;
    double memory_free_min_fraction = 0.1;
    double spike_window_s = 3;
    double settle_s = 60;
    double settle_max_s = 600;
    double settle_fraction = 0.8;
    double gpu_busy_window_s = 60;
    bool enabled = true;
    bool operator==(const GuardLimits&) const = default;
};

// The registry's `thermal` object read into limits: a key that is missing, not a number (or, for
// `enabled`, not a boolean) or outside its accepted range takes its default; no object at all
// gives every default with the guard on.
[[nodiscard]] GuardLimits read_thermal_limits(const json::Value* thermal);

// The trace line that announces the guard's lines when the registry's settings turn it on.
[[nodiscard]] std::string guard_on_line(const GuardLimits& limits);
inline constexpr std::string_view k_guard_off_line =
    "heat and load guard: off (the row's thermal.enabled is false)";

// The registry's limits tightened by the owner's lines: the smaller value for the five maximum
// lines (an owner's value counts when above 0 and at most 1), the larger for the memory floor
// (counts when above 0 and at most 0.5). Unset, out-of-range and NaN owner values change nothing.
[[nodiscard]] GuardLimits apply_owner_lines(GuardLimits registry, const OwnerLines& owner);

struct LineCrossing {
    std::string cause;
    std::optional<double> reading;  // none for "memory_pressure"
    std::optional<double> line;
    bool operator==(const LineCrossing&) const = default;
};

// In this order: "memory_pressure", "memory", "cpu_total", "cpu_others", "gpu_others", "fan".
// A maximum line at 1 or above is off; a reading on its line does not cross it.
[[nodiscard]] std::vector<LineCrossing> lines_crossed(const GuardLimits& limits,
                                                      const WindowReadings& w);

// The given causes, in their order, that are still beyond their settle lines.
[[nodiscard]] std::vector<std::string> causes_not_calm(const GuardLimits& limits,
                                                       const WindowReadings& w,
                                                       const std::vector<std::string>& causes);

// The cause's line and its window reading ("memory_pressure" and the guard's own causes have
// neither).
[[nodiscard]] std::optional<double> cause_line(const GuardLimits& limits, std::string_view cause);
[[nodiscard]] std::optional<double> cause_reading(const WindowReadings& w, std::string_view cause);

// "a fan runs at 85 % of its top speed, over 80 %" and the like; "heat" gives `heat_text`.
[[nodiscard]] std::string explain_cause(std::string_view cause, std::optional<double> reading,
                                        std::optional<double> line, std::string_view heat_text);

// "46 %" (whole percent, halfway to even), "?" for none.
[[nodiscard]] std::string format_percent(std::optional<double> fraction);

// Half away from zero to `decimals` places.
[[nodiscard]] double round_to(double value, int decimals);

}  // namespace quil::guard
