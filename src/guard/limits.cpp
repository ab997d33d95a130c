/*
 * Turns the registry's settings into the numeric lines the guard judges by, and judges window
 * readings against them. Limits start from defaults, take the accepted registry values, and may
 * then be tightened by the owner's lines. The resulting values feed two tests: one finds lines
 * newly crossed, the other finds earlier causes that have not yet dropped back far enough. The
 * cause strings tie the steps together, since lookups and sentences are chosen by exact match on
 * them. Nothing is remembered between calls, so how long a calm has lasted has to be tracked by
 * the caller.
 */
#include "guard/limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quil::guard {
namespace {

// A NaN line compares false here and so counts as off, like a line at 1 or above.
bool line_on(double line) {
    return line < 1.0;
}

// The owner can only make a line stricter; an owner's line outside its range is ignored, and a
// registry value that is not a number gives way to the owner's.
double tighter_max(double registry, const std::optional<double>& owner) {
    // The range test is negated as a whole so that NaN, which fails both comparisons, also leaves
    // the registry value in place.
    if (!owner || !(*owner > 0.0 && *owner <= 1.0)) return registry;
    // std::min would return its first argument when that is NaN, so a NaN registry value has to be
    // replaced before the comparison.
    if (std::isnan(registry)) return *owner;
    return std::min(registry, *owner);
}

// For a floor, stricter means larger: with 0.1 from the registry, an owner's 0.2 gives 0.2 and
// 0.05 leaves 0.1, while 0.6 is out of range and ignored.
double tighter_min(double registry, const std::optional<double>& owner) {
    if (!owner || !(*owner > 0.0 && *owner <= 0.5)) return registry;
    if (std::isnan(registry)) return *owner;
    return std::max(registry, *owner);
}

// One row ties a cause name to its reading and its limit through member pointers, so crossing,
// calming and both lookups share the same table. A new maximum line needs a row here and its own
// sentence in explain_cause, which otherwise falls back to the bare cause name.
struct MaxLine {
    std::string_view cause;
    std::optional<double> WindowReadings::*reading;
    double GuardLimits::*line;
};

// The four maximum lines in the order they are judged.
constexpr MaxLine k_max_lines[] = {
    {"cpu_total", &WindowReadings::cpu_total, &GuardLimits::cpu_total_max_fraction},
    {"cpu_others", &WindowReadings::cpu_others, &GuardLimits::cpu_others_max_fraction},
    {"gpu_others", &WindowReadings::gpu_others, &GuardLimits::gpu_others_max_fraction},
    {"fan", &WindowReadings::fan, &GuardLimits::fan_max_fraction},
};

}  // namespace

// Each key is judged alone, so one bad value keeps its own default without discarding the rest of
// the object.
GuardLimits read_thermal_limits(const json::Value* thermal) {
    GuardLimits limits;
    const json::Object* object = thermal ? thermal->as_object() : nullptr;
    if (!object) return limits;
    // Inclusive ranges; `open_low` leaves the lower bound out ("above 0").
    const auto number = [&](std::string_view key, double& field, double low, double high,
                            bool open_low) {
        const json::Value* v = object->find(key);
        if (!v || !v->is_number()) return;
        const auto x = v->as_f64();
        if (!x || !std::isfinite(*x)) return;
        if (open_low ? !(*x > low) : !(*x >= low)) return;
        if (!(*x <= high)) return;
        field = *x;
    };
    number("gpu_temp_margin_soft_c", limits.gpu_temp_margin_soft_c, 0, 50, false);
    number("gpu_temp_margin_hard_c", limits.gpu_temp_margin_hard_c, 0, 50, false);
    number("gpu_temp_soft_c", limits.gpu_temp_soft_c, 30, 110, false);
    number("gpu_temp_hard_c", limits.gpu_temp_hard_c, 30, 110, false);
    number("gpu_power_max_fraction", limits.gpu_power_max_fraction, 0, 1, true);
    number("gpu_busy_max_fraction", limits.gpu_busy_max_fraction, 0, 1, true);
    number("cpu_max_fraction", limits.cpu_max_fraction, 0, 1, true);
    number("cpu_temp_soft_c", limits.cpu_temp_soft_c, 30, 110, false);
    number("cpu_temp_hard_c", limits.cpu_temp_hard_c, 30, 110, false);
    number("sample_window_s", limits.sample_window_s, 1, 120, false);
    number("cooldown_s", limits.cooldown_s, 0, 3600, false);
    number("cpu_others_max_fraction", limits.cpu_others_max_fraction, 0, 1, true);
    number("cpu_total_max_fraction", limits.cpu_total_max_fraction, 0, 1, true);
    number("gpu_others_max_fraction", limits.gpu_others_max_fraction, 0, 1, true);
    number("fan_max_fraction", limits.fan_max_fraction, 0, 1, true);
    number("memory_free_min_fraction", limits.memory_free_min_fraction, 0, 0.5, true);
    number("spike_window_s", limits.spike_window_s, 1, 60, false);
    number("settle_s", limits.settle_s, 0, 3600, false);
    // The default ceiling follows the settle time just read, so this must come after settle_s and
    // before settle_max_s. With settle_s at 900 the default becomes 900, and a sent settle_max_s
    // of 700 is refused because it lies below that.
    limits.settle_max_s = std::max(limits.settle_s, 600.0);
    number("settle_max_s", limits.settle_max_s, limits.settle_s, 7200, false);
    // Zero is excluded because causes_not_calm divides the memory floor by this fraction.
    number("settle_fraction", limits.settle_fraction, 0, 1, true);
    number("gpu_busy_window_s", limits.gpu_busy_window_s, 10, 3600, false);
    if (const json::Value* v = object->find("enabled"); v && v->is_bool()) {
        limits.enabled = *v->as_bool();
    }
    return limits;
}

// Fractions are printed as they are stored, not as percentages, and the arguments must stay in the
// order of the placeholders.
std::string guard_on_line(const GuardLimits& l) {
    return fmt::format(
        "heat and load guard: on (lines: other programs' CPU {}, all CPU {}, other programs' GPU "
        "{}, fans {}, free memory {}; averaged over {} s, settle {}-{} s at {} of each line; own "
        "GPU time at most {} of {} s)",
        l.cpu_others_max_fraction, l.cpu_total_max_fraction, l.gpu_others_max_fraction,
        l.fan_max_fraction, l.memory_free_min_fraction, l.spike_window_s, l.settle_s,
        l.settle_max_s, l.settle_fraction, l.gpu_busy_max_fraction, l.gpu_busy_window_s);
}

// Works on its own copy, so the registry's limits stay as they were and a later change to the
// owner's lines can be applied to them afresh.
GuardLimits apply_owner_lines(GuardLimits limits, const OwnerLines& owner) {
    limits.cpu_others_max_fraction =
        tighter_max(limits.cpu_others_max_fraction, owner.cpu_others_max_fraction);
    limits.cpu_total_max_fraction =
        tighter_max(limits.cpu_total_max_fraction, owner.cpu_total_max_fraction);
    limits.gpu_others_max_fraction =
        tighter_max(limits.gpu_others_max_fraction, owner.gpu_others_max_fraction);
    limits.fan_max_fraction = tighter_max(limits.fan_max_fraction, owner.fan_max_fraction);
    limits.gpu_busy_max_fraction =
        tighter_max(limits.gpu_busy_max_fraction, owner.gpu_busy_max_fraction);
    limits.memory_free_min_fraction =
        tighter_min(limits.memory_free_min_fraction, owner.memory_free_min_fraction);
    return limits;
}

// A reading that is absent crosses nothing. The memory floor has no off value, unlike the maximum
// lines, and free memory exactly on it does not cross.
std::vector<LineCrossing> lines_crossed(const GuardLimits& limits, const WindowReadings& w) {
    std::vector<LineCrossing> out;
    if (w.mem_critical == true) out.push_back({"memory_pressure", std::nullopt, std::nullopt});
    if (w.memory_free && *w.memory_free < limits.memory_free_min_fraction) {
        out.push_back({"memory", w.memory_free, limits.memory_free_min_fraction});
    }
    for (const auto& m : k_max_lines) {
        const auto& reading = w.*m.reading;
        const double line = limits.*m.line;
        if (reading && line_on(line) && *reading > line) {
            out.push_back({std::string(m.cause), reading, line});
        }
    }
    return out;
}

// Calm lines are stricter than crossing lines, so a reading hovering at its line does not flip a
// pause on and off. A cause is dropped when its reading is missing, its line is off or its name
// has no rule here.
std::vector<std::string> causes_not_calm(const GuardLimits& limits, const WindowReadings& w,
                                         const std::vector<std::string>& causes) {
    std::vector<std::string> out;
    for (const auto& cause : causes) {
        bool keep = false;
        if (cause == "memory_pressure") {
            keep = w.mem_critical == true;
        } else if (cause == "memory") {
            // A floor is divided where a maximum is multiplied, which moves the calm line upward:
            // 0.1 / 0.8 is 0.125, so 0.11 free no longer crosses the floor but still keeps the
            // cause.
            keep = w.memory_free &&
                   *w.memory_free < limits.memory_free_min_fraction / limits.settle_fraction;
        } else {
            for (const auto& m : k_max_lines) {
                if (m.cause != cause) continue;
                const auto& reading = w.*m.reading;
                const double line = limits.*m.line;
                // With a line of 0.9 and a settle fraction of 0.8 the calm line is 0.72: a reading
                // of 0.8 keeps the cause, 0.7 releases it.
                keep = line_on(line) && reading && *reading > line * limits.settle_fraction;
            }
        }
        if (keep) out.push_back(cause);
    }
    return out;
}

// Returns the stored limit even when that line is switched off; callers get no sign of it here.
std::optional<double> cause_line(const GuardLimits& limits, std::string_view cause) {
    if (cause == "memory") return limits.memory_free_min_fraction;
    for (const auto& m : k_max_lines) {
        if (m.cause == cause) return limits.*m.line;
    }
    return std::nullopt;
}

std::optional<double> cause_reading(const WindowReadings& w, std::string_view cause) {
    if (cause == "memory") return w.memory_free;
    for (const auto& m : k_max_lines) {
        if (m.cause == cause) return w.*m.reading;
    }
    return std::nullopt;
}

std::string format_percent(std::optional<double> fraction) {
    if (!fraction) return "?";
    return fmt::format("{:.0f} %", *fraction * 100.0);
}

// Rounding acts on the scaled binary value: 0.125 to two places becomes 12.5, then 13, then 0.13,
// but 1.005 scales to just under 100.5 and gives 1.
double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// A missing reading or line shows as "?" in the sentence. A cause without a sentence of its own is
// returned with its underscores turned into spaces, so an unfamiliar name still yields readable
// text.
std::string explain_cause(std::string_view cause, std::optional<double> reading,
                          std::optional<double> line, std::string_view heat_text) {
    const std::string r = format_percent(reading);
    const std::string l = format_percent(line);
    if (cause == "fan") return fmt::format("a fan runs at {} of its top speed, over {}", r, l);
    if (cause == "memory") return fmt::format("free memory {} of RAM, under {}", r, l);
    if (cause == "gpu_busy") {
        return fmt::format("its own GPU work filled {} of the GPU's time, over {}", r, l);
    }
    if (cause == "cpu_total") return fmt::format("all programs use {} of the CPU, over {}", r, l);
    if (cause == "cpu_others") {
        return fmt::format("other programs use {} of the CPU, over {}", r, l);
    }
    if (cause == "gpu_others") {
        return fmt::format("another program keeps the GPU {} busy, over {}", r, l);
    }
    if (cause == "memory_pressure") return "the system is short of memory";
    if (cause == "heat") return std::string(heat_text);
    std::string out(cause);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

}  // namespace quil::guard
