// RFC 3339 times as the identity records keep them: UTC with the offset "+00:00" and as many
// fractional-second digits as needed (none, 3, 6 or 9).
//
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace quil::sealing {

[[nodiscard]] std::string rfc3339_text(Clock::SystemTime t);

// Any RFC 3339 date-time ("T", "t" or a blank between date and time; "Z", "z" or a numeric offset;
// any number of fractional digits, nanoseconds kept). None when the text is not one, or names a
// time the clock's nanosecond count cannot hold (before 1678 or after 2261).
[[nodiscard]] std::optional<Clock::SystemTime> parse_rfc3339(std::string_view text);

}  // namespace quil::sealing
