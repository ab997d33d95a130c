// Schedule text: windows such as "mon-fri 09:00-17:30; sat,sun 22:00-06:00". Only the reading
// lives here; deciding whether a moment lies in a window belongs to the guard.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quil {

struct ScheduleWindow {
    std::uint32_t start = 0;  // minutes after local midnight, 0..1439
    std::uint32_t end =
        0;  // minute the window ends (excluded), 0..1440; below start: over midnight
    std::array<bool, 7> days{};  // the days on which the window begins, Monday first

    bool operator==(const ScheduleWindow&) const = default;
};

// The windows in order, or the first error: "schedule has no windows", the window, time-range and
// empty-time-range errors, or those of parse_schedule_time and parse_weekday as they come.
[[nodiscard]] Result<std::vector<ScheduleWindow>> parse_schedule(std::string_view text);

}  // namespace quil
