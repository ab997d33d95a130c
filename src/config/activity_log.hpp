// The activity log: short timestamped lines for the app, with repeats of one text suppressed for
// a minute and the last five lines kept in memory.
//
// Thread-safety: every member may be called from any thread; one mutex serialises the
// comparison with the last text, the ring of recent lines and the file append, so lines reach
// the file in the order in which they took the mutex.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/accounts.hpp"

namespace quil {

inline constexpr std::string_view k_dropped_marker =
    "---- older lines dropped: this log is kept under its size cap ----";

// Appends one line (and a line break) to a small log, keeping it under `cap` bytes by keeping
// the part of its last `keep` bytes that follows their first line break, behind the marker line.
// A new file gets mode 0644 and, as administrator, the service account as owner.
// Refuses a path that is a symbolic link, a folder or a file with several hard links.
[[nodiscard]] VoidResult open_append_log(
    const std::string& path, std::string_view line, std::uint64_t cap = 262144,
    std::uint64_t keep = 131072, const platform::Accounts& accounts = platform::system_accounts());

class ActivityLog {
public:
    explicit ActivityLog(std::string path, const Clock& clock = system_clock(),
                         const platform::Accounts& accounts = platform::system_accounts());

    // Adds "<utc time> <text>" unless the same text was written less than 60 s ago.
    // A failure to write the file is ignored.
    void append_timestamped_line(std::string_view text);

    // The last (at most five) lines, oldest first.
    [[nodiscard]] std::vector<std::string> recent() const;
    // Replaces the ring, for lines read back from the file at start-up (oldest first; only the
    // last five are kept).
    void set_recent(std::vector<std::string> lines);

    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    const std::string m_path;
    const Clock& m_clock;
    const platform::Accounts& m_accounts;

    mutable std::mutex m_mutex;
    std::string m_last_text;                         // guarded by m_mutex
    std::optional<Clock::SteadyTime> m_last_time;    // guarded by m_mutex
    std::deque<std::string> m_recent;                // guarded by m_mutex
};

}  // namespace quil
