// The owner's six limit lines, one optional fraction per setting. Unset keeps the guard's own
// line.
#pragma once

#include <optional>

namespace quil {

struct OwnerLines {
    std::optional<double> cpu_others_max_fraction;
    std::optional<double> cpu_total_max_fraction;
    std::optional<double> gpu_others_max_fraction;
    std::optional<double> fan_max_fraction;
    std::optional<double> memory_free_min_fraction;
    std::optional<double> gpu_busy_max_fraction;

    bool operator==(const OwnerLines&) const = default;
};

}  // namespace quil
