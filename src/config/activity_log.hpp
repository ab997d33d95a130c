// The activity log: short timestamped lines for the app, with repeats of one text suppressed for
// a minute and the last five lines kept in memory; and the file operations that every log of
// the program shares (checked opening, capping in place, appending whole lines).
//
// Several processes append to the same log files (the service, its children, the watcher).
// Appends take a shared flock on the file and a cut takes an exclusive one, so a cut never
// mixes with an append, and each line is written with one append.
//
// Thread-safety: the free functions keep no state. Every member of ActivityLog may be called
// from any thread; one mutex serialises the comparison with the last text, the ring of recent
// lines and the file append, so lines reach the file in the order in which they took the mutex.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "platform/accounts.hpp"

namespace quil {

inline constexpr std::string_view k_dropped_marker =
    "---- older lines dropped: this log is kept under its size cap ----";

enum class LogAccess { Read, Append };

// Opens a log file without following a link in its last component; Append creates a missing
// file with mode 0644. Anything but a regular file with exactly one name is refused with "not a
// plain file with one name" (a planted hard link or device must not be written through). A file
// that Append creates gets mode 0644 and, made by the administrator in a folder that belongs to
// someone else, that folder's owner and group (best effort). A file that was there already keeps
// its owner and mode: the path may name any file of the administrator's.
[[nodiscard]] Result<UniqueFd> open_checked_log(
    const std::string& path, LogAccess access,
    const platform::Accounts& accounts = platform::system_accounts());

// Whether open_checked_log failed because of what it found at the path (a symbolic link, a
// folder, a pipe or device, a file with several names) rather than because it could not open a
// plain file.
[[nodiscard]] bool is_refused_log(const Error& error);

// Cuts an open log in place to the part of its last `keep` bytes that follows their first line
// break (all of them when they hold none), behind the marker line. Rewriting in place keeps
// the file's owner and mode. The caller holds an exclusive flock on the file.
[[nodiscard]] VoidResult cut_open_log(int fd, std::uint64_t keep);

// When `path` is a regular file larger than `cap` bytes, cuts it as cut_open_log does and
// answers true; otherwise false. Refuses a link in the last component and a file with more than
// one name.
[[nodiscard]] Result<bool> trim_log_file(const std::string& path, std::uint64_t cap,
                                         std::uint64_t keep);

enum class OnFailedCut { Append, Fail };

// Appends `bytes` to an open log with one write (repeated only for a partial write), under a
// shared flock. When the file would pass `cap` bytes it is first cut to its last `keep` bytes
// under an exclusive flock; a failed cut either lets the append go on or fails it. A full disk
// that takes only part of the bytes fails the append, and the part is taken back when nothing
// was appended behind it: no log ends in half a line.
[[nodiscard]] VoidResult append_capped(int fd, std::string_view bytes, std::uint64_t cap,
                                       std::uint64_t keep,
                                       OnFailedCut on_failed_cut = OnFailedCut::Append);

// After a failed append to the open log `fd` at `path`: a log that still holds nothing (made
// by this open on a full disk) is removed rather than left empty. Only the file that `fd` is
// goes: whatever else may stand at the path by then stays.
void discard_if_empty(const std::string& path, int fd);

// The last five lines of a text file, oldest first, a "\r" before a line break removed; empty
// when the file cannot be read, is not a plain file (a link, a pipe) or is not valid UTF-8.
[[nodiscard]] std::vector<std::string> read_text_lines(const std::string& path);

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
    // Line breaks and other control characters in the text become blanks and invalid UTF-8
    // becomes U+FFFD, so one entry is always one line. A failure to write the file is ignored.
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
    std::string m_last_text;                       // guarded by m_mutex
    std::optional<Clock::SteadyTime> m_last_time;  // guarded by m_mutex
    std::deque<std::string> m_recent;              // guarded by m_mutex
};

}  // namespace quil
