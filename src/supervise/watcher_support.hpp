// What the watcher (the `watchdog` command) needs to live beside the service: appending clean
// lines to the logs it shares with the service, running system tools under a hard time limit,
// reading the tails and ages of files that the service writes while it writes them, and working
// inside its own folders without ever following a planted link.
//
// Thread-safety: every function is safe from any thread; a FolderHandle belongs to one owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "platform/accounts.hpp"
#include "platform/child_process.hpp"
#include "records/beat.hpp"

namespace quil::supervise {

// The longest line the watcher writes into a shared log, in characters.
inline constexpr std::size_t k_log_line_chars = 600;
// How much of a file's end the readers of tails look at.
inline constexpr std::uint64_t k_tail_bytes = 1048576;

// The text without control characters (below U+0020 and U+007F to U+009F), cut to 600
// characters; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string clean_log_text(std::string_view text);

// Appends the cleaned text and a line feed to a log opened with open_checked_log (no link
// followed); failures are ignored. The file is never truncated or rewritten.
void append_log_line(const std::string& path, std::string_view text,
                     const platform::Accounts& accounts = platform::system_accounts());
// "<time to the ms> [watchdog <pid> -] <text>" into trace.log of the public folder.
void append_watchdog_trace_line(const std::string& public_dir, std::string_view text,
                                const Clock& clock = system_clock(),
                                const platform::Accounts& accounts = platform::system_accounts());
// "<time> watchdog: <text>" into activity.log of the public folder.
void append_watchdog_activity_line(
    const std::string& public_dir, std::string_view text, const Clock& clock = system_clock(),
    const platform::Accounts& accounts = platform::system_accounts());

// The text of the file's last MiB (no link followed), empty when it cannot be read.
[[nodiscard]] std::string read_file_tail(const std::string& path);
// At most `cap` bytes read from the open file's position on; a read error keeps what was read.
[[nodiscard]] std::string read_up_to(int fd, std::uint64_t cap);
// The last `n` lines of read_file_tail, joined with line feeds.
[[nodiscard]] std::string last_lines_of_file(const std::string& path, std::size_t n);
// The text cut after `n` lines, with "\n... (K more lines in the full file)" when it had more.
[[nodiscard]] std::string keep_first_lines(std::string_view text, std::size_t n);
// "\n==================== <title>\n<body without trailing white space>\n" appended.
void append_report_section(std::string& report, std::string_view title, std::string_view body);

// Whole seconds since the file's modification (links followed), none when it cannot be
// examined or its time lies in the future.
[[nodiscard]] std::optional<std::uint64_t> file_age_s(const std::string& path,
                                                      const Clock& clock = system_clock());

// An unsigned 32-bit number: trimmed, an optional "+", then decimal digits; "" gives 0.
[[nodiscard]] std::optional<std::uint32_t> parse_u32_text(std::string_view text);

// What a system tool printed: its output, then its error output when that is not blank, then
// a note when it could not start ("(<program> could not start: <error>)", the whole text), was
// stopped at its limit ("\n(<program> was stopped after <limit> s)") or could not be waited for.
// The program runs on the real clock unless a clock is given.
[[nodiscard]] std::string run_captured(
    const std::string& program, const std::vector<std::string>& args, unsigned limit_seconds,
    const Clock& clock = system_clock(),
    const platform::ProcessLauncher& launcher = platform::system_launcher());

// The beat file `alive` of a folder: its age and, when it parses, its record.
struct BeatFile {
    std::optional<std::uint64_t> age_s;
    std::optional<records::Beat> beat;
};
[[nodiscard]] BeatFile read_beat_file(const std::string& folder,
                                      const Clock& clock = system_clock());

// A folder opened once, without following a link in its last component, and worked on only
// through that handle: nothing created, read, replaced or removed through it can be redirected
// by a link planted inside. New files are created exclusively.
class FolderHandle {
  public:
    // Fails with the system's error ("Too many levels of symbolic links" for a link).
    [[nodiscard]] static Result<FolderHandle> open(const std::string& path);

    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] int fd() const { return m_fd.get(); }
    [[nodiscard]] std::string child(std::string_view name) const;

    // Whether an entry of that name exists (a link counts as itself).
    [[nodiscard]] bool exists(std::string_view name) const;
    // The entry's own modification time (a link not followed).
    [[nodiscard]] std::optional<Clock::SystemTime> modified(std::string_view name) const;
    // Creates an empty file (mode 0644 unless given); true when made or already a plain file.
    bool touch(std::string_view name, mode_t mode = 0644) const;
    // Creates a new file with the bytes (fails when the name exists), its mode set explicitly.
    [[nodiscard]] VoidResult create_new(std::string_view name, std::string_view bytes,
                                        mode_t mode) const;
    // An open, newly created file for the caller to fill.
    [[nodiscard]] Result<UniqueFd> create_new_fd(std::string_view name, mode_t mode) const;
    // Replaces the file through "<name>.new" (created exclusively) and a rename.
    [[nodiscard]] VoidResult replace(std::string_view name, std::string_view bytes,
                                     mode_t mode) const;
    // A small plain file's bytes (no link followed), none when it cannot be read.
    [[nodiscard]] std::optional<std::string> read_small(std::string_view name,
                                                        std::uint64_t cap = 65536) const;
    void remove(std::string_view name) const;
    // Removes a folder inside this one and everything under it, never following a link.
    void remove_tree(std::string_view name) const;
    // The names of the readable entries ("." and ".." left out), decoded leniently.
    [[nodiscard]] std::vector<std::string> names() const;
    [[nodiscard]] bool is_folder(std::string_view name) const;

  private:
    FolderHandle(std::string path, UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}
    std::string m_path;
    UniqueFd m_fd;
};

}  // namespace quil::supervise
