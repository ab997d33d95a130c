#include "guard/limits.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quil::guard {
namespace {

bool line_on(double line) { return line < 1.0; }

double tighter_max(double registry, const std::optional<double>& owner) {
    if (!owner || !(*owner > 0.0 && *owner <= 1.0)) return registry;
    return std::min(registry, *owner);
}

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
    if (const auto& floor = owner.memory_free_min_fraction; floor && *floor > 0.0 && *floor <= 0.5) {
        limits.memory_free_min_fraction = std::max(limits.memory_free_min_fraction, *floor);
    }
    return limits;
}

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

std::vector<std::string> causes_not_calm(const GuardLimits& limits, const WindowReadings& w,
                                         const std::vector<std::string>& causes) {
    std::vector<std::string> out;
    for (const auto& cause : causes) {
        bool keep = false;
        if (cause == "memory_pressure") {
            keep = w.mem_critical == true;
        } else if (cause == "memory") {
            keep = w.memory_free &&
                   *w.memory_free < limits.memory_free_min_fraction / limits.settle_fraction;
        } else {
            for (const auto& m : k_max_lines) {
                if (m.cause != cause) continue;
                const auto& reading = w.*m.reading;
                const double line = limits.*m.line;
                keep = line_on(line) && reading && *reading > line * limits.settle_fraction;
            }
        }
        if (keep) out.push_back(cause);
    }
    return out;
}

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

double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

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
