// Readers of the macOS tools' answers about the power source ("pmset -g batt") and the idle time
// ("ioreg -c IOHIDSystem -d 4"): the node reads the same facts from /sys and /dev/input on
// Linux (platform/owner_presence.hpp), and these keep the tools' formats understood.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/owner_presence.hpp"

namespace quil::guard {

// on AC power when the output names 'AC Power'; the level from the second tab field of the first
// "InternalBattery" line. Without a readable battery line: 1.0, unknown, on AC power.
[[nodiscard]] platform::PowerSource parse_pmset_batt(std::string_view output);

// The nanoseconds after the last "=" of the first line naming "HIDIdleTime" in double quotes;
// none when that line carries no whole number there.
[[nodiscard]] std::optional<std::chrono::nanoseconds> parse_ioreg_idle(std::string_view output);

}  // namespace quil::guard
