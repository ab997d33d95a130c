// The recent-activity list: the end of the daemon's activity.log turned into plain sentences,
// newest first, each with a short local time.
//
// Thread-safety: stateless; each call reads the file anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "platform/environment.hpp"

namespace quil::app {

inline constexpr std::string_view k_activity_file_name = "activity.log";
inline constexpr std::size_t k_activity_tail_bytes = 16384;
inline constexpr std::size_t k_activity_items = 40;

struct ActivityItem {
    std::string time;
    std::string text;
    std::string tone;  // "ok", "warn" or empty

    friend bool operator==(const ActivityItem&, const ActivityItem&) = default;
};

struct ActivitySentence {
    std::string text;
    std::string tone;

    friend bool operator==(const ActivitySentence&, const ActivitySentence&) = default;
};

// The sentence for one line's text (already trimmed), or none when the line is not shown.
[[nodiscard]] std::optional<ActivitySentence> translate_activity_line(std::string_view text);

// The decimal digits right before the first occurrence of `word`; 0 when there are none, the
// word is absent, or they do not fit 64 bits.
[[nodiscard]] std::uint64_t number_before(std::string_view text, std::string_view word);

// The list from a file; `now` decides which labels are today's. Never fails: an unreadable file
// gives an empty list.
[[nodiscard]] std::vector<ActivityItem> read_recent_activity_file(const std::string& path,
                                                                  Clock::SystemTime now);
// The list from activity.log in the app's public folder.
[[nodiscard]] std::vector<ActivityItem> read_recent_activity(
    const platform::Environment& env = platform::process_environment(),
    const Clock& clock = system_clock());

}  // namespace quil::app
