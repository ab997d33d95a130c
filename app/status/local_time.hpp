// Times in the person's local time, as short as the distance to now allows, and the step-aside
// level that the owner's pause lines amount to.
//
// Local time is the process's time zone (TZ, else the system's), applied to each instant with its
// own daylight-saving offset.
//
// Thread-safety: stateless; the time-zone rules are the C library's, read under its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.hpp"
#include "platform/environment.hpp"
#include "status/public_files.hpp"

namespace quil::app {

// "today 09:05", "yesterday 23:59", or "Mar 3, 18:12" for any other local day (later ones too).
[[nodiscard]] std::string format_local_time(Clock::SystemTime t, Clock::SystemTime now);
// The instant's local hour and minute, "%H:%M".
[[nodiscard]] std::string local_hour_minute(Clock::SystemTime t);
// "14:02" when the instant's local date is that of `today`, else "5 Mar 14:02".
[[nodiscard]] std::string local_time_label(Clock::SystemTime t, Clock::SystemTime today);

// The step-aside levels: the service's own lines, the two presets, and lines matching neither.
inline constexpr std::uint8_t k_aside_service = 0;
inline constexpr std::uint8_t k_aside_sooner = 1;
inline constexpr std::uint8_t k_aside_much_sooner = 2;
inline constexpr std::uint8_t k_aside_own_lines = 255;

// The six owner lines of a preset level (1 or 2), in the record's order.
[[nodiscard]] OwnerLines aside_preset(std::uint8_t level);

[[nodiscard]] std::uint8_t aside_level_of(const OwnerLines& lines);
// The level of the published status's owner lines; 0 without a readable status.
[[nodiscard]] std::uint8_t current_aside_level_in(const std::string& public_folder);
[[nodiscard]] std::uint8_t current_aside_level(
    const platform::Environment& env = platform::process_environment());

}  // namespace quil::app
