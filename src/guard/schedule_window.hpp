// Whether a moment lies in one of the schedule's windows, windows over midnight included.
//
// Thread-safety: pure functions; local_moment reads the process's time zone.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "config/schedule.hpp"

namespace quil::guard {

struct LocalMoment {
    unsigned weekday = 0;  // 0 Monday .. 6 Sunday
    unsigned minute = 0;   // minutes after local midnight; seconds ignored
};

// The local weekday and minute of `t` in the system's current time zone.
[[nodiscard]] std::optional<LocalMoment> local_moment(Clock::SystemTime t);

// The first window that holds the moment decides; none means outside.
[[nodiscard]] bool in_schedule(const std::vector<ScheduleWindow>& windows, LocalMoment at);

// "in_schedule" or "outside_schedule" for the stored schedule text at `now`; a missing schedule
// or one that does not parse is outside.
[[nodiscard]] std::string_view schedule_decision(std::optional<std::string_view> schedule,
                                                 Clock::SystemTime now);

}  // namespace quil::guard
