// What the watcher shares with the service's files: one way to append a line to a shared log
// (trace.log and activity.log in the public folder), one way to run an outside program under a
// time limit and keep its text, small readers of file tails and ages, the setup log copy, and the
// folder filters that find the watcher's markers, capture folders, reports and the system's
// crash reports.
//
// Nothing here reports a failure to its caller except through an empty or absent answer: the
// watcher is a short-lived outside check that must finish whatever it finds.
//
// Thread-safety: every function may be called from any thread; run_captured runs its program
// on the program runner, whose reading thread ends before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/accounts.hpp"
#include "platform/child_process.hpp"

namespace quil::supervise {

inline constexpr std::size_t k_log_line_chars = 600;
inline constexpr std::uint64_t k_tail_bytes = 1 << 20;

// The text without characters below U+0020 and from U+007F to U+009F, at most 600 characters.
[[nodiscard]] std::string clean_log_text(std::string_view text);
// Appends the cleaned text and a line feed (one write); every failure is ignored.
void append_log_line(const std::string& path, std::string_view text,
                     const platform::Accounts& accounts = platform::system_accounts());
// "TIME [watchdog PID -] TEXT" to trace.log (milliseconds) and "TIME watchdog: TEXT" to
// activity.log (whole seconds) in the public folder.
void append_watchdog_trace_line(const std::string& public_folder, std::string_view text,
                                const Clock& clock = system_clock(),
                                const platform::Accounts& accounts = platform::system_accounts());
void append_watchdog_activity_line(
    const std::string& public_folder, std::string_view text, const Clock& clock = system_clock(),
    const platform::Accounts& accounts = platform::system_accounts());

// The file's last MiB as text (invalid UTF-8 replaced); empty when it cannot be opened.
[[nodiscard]] std::string read_file_tail(
    const std::string& path, const platform::Accounts& accounts = platform::system_accounts());
// The last `count` lines of that tail, joined with line feeds.
[[nodiscard]] std::string last_lines_of_file(
    const std::string& path, std::size_t count,
    const platform::Accounts& accounts = platform::system_accounts());
// The text cut after `count` lines, followed by "\n... (N more lines in the full file)".
[[nodiscard]] std::string keep_first_lines(std::string_view text, std::size_t count);
// The report with "\n==================== TITLE\nBODY\n" added (the body's end trimmed).
[[nodiscard]] std::string append_report_section(std::string report, std::string_view title,
                                                std::string_view body);
// Whole seconds since the file's modification (links followed); none when it cannot be
// examined or its time lies in the future.
[[nodiscard]] std::optional<std::uint64_t> file_age_s(const std::string& path,
                                                      const Clock& clock = system_clock());
// Who a file that root makes in a folder belongs to: root, or the folder's owner (so that the
// service account, which can move whatever its folders hold, never holds a root-owned file with
// text someone else chose).
enum class NewFileOwner { Writer, Folder };
// Whether a whole new file replaces one of its name, or an existing one is kept.
enum class Existing { Replace, Keep };

// Writes the whole file `name` in the open folder: into the file `temporary` beside it (created
// exclusively, never through a link, its mode set whatever the creation mask, given away when
// `owner` says so, forced to the device), then moved to `name`. With Existing::Keep an existing
// `name` stays and the write fails with "File exists". On any failure the temporary file goes, so
// nothing empty or half-written is left under either name.
[[nodiscard]] VoidResult write_whole_file_at(int dirfd, const std::string& name,
                                             const std::string& temporary, std::string_view bytes,
                                             mode_t mode, NewFileOwner owner, Existing existing);
// Replaces `target` through `temporary` (removed first) in the folder opened without following a
// link, mode 0644, as write_whole_file_at does; the old file is left as it was on failure. With
// `folder_owner`, a file root writes takes the owner of the folder it lands in.
[[nodiscard]] VoidResult replace_through_temporary(const std::string& target,
                                                   const std::string& temporary,
                                                   std::string_view bytes,
                                                   bool folder_owner = false);
// Replaces setup.log in the folder through "setup.log.new" (mode 0644, the folder owner's);
// failures keep the old copy.
void write_setup_log_copy(const std::string& folder, std::string_view bytes);

// Runs the program (a path, never a shell) on the program runner, with standard input from the
// null device and a process group of its own; answers its output followed by its non-blank error
// output (the last 4 MiB of each), and "\n(P was stopped after N s)" when its group was killed at
// the limit, "\n(wait failed: E)" when waiting failed, or only "(P could not start: E)".
[[nodiscard]] std::string run_captured(
    const std::string& program, const std::vector<std::string>& args, unsigned limit_seconds,
    const Clock& clock = system_clock(),
    const platform::ProcessLauncher& launcher = platform::system_launcher());

// One readable entry of a folder.
struct FolderEntry {
    std::string name;  // decoded leniently as UTF-8
    std::string path;
};
// The folder's entries; none when it cannot be read.
[[nodiscard]] std::vector<FolderEntry> walk_folder_entries(const std::string& folder);

// Entries of the watch folder named "hang-reported-PID-s...".
[[nodiscard]] std::size_t count_stuck_markers(const std::string& watch_folder, std::uint32_t pid);
// Folders of the watch folder named "hang-2..." (links followed).
[[nodiscard]] std::vector<std::string> list_capture_folders(const std::string& watch_folder);
// The 16 characters after "hang-report-" of each report in the public folder.
[[nodiscard]] std::vector<std::string> list_report_stamps(const std::string& public_folder);

struct DatedFile {
    Clock::SystemTime modified;
    std::string path;
};
// The system's crash reports of this program (or memory-pressure events) of the last 7 days in
// a folder of them: "quillon-edge*" or "JetsamEvent-*" ending ".ips", ".crash" or ".diag", by
// their own time. This platform keeps no such folder; the watcher copies from one only when its
// environment names it.
[[nodiscard]] std::vector<DatedFile> list_recent_system_reports(
    const std::string& reports_folder, const Clock& clock = system_clock());
// The copies "system-report-*" in the public folder with their own times.
[[nodiscard]] std::vector<DatedFile> list_copied_system_reports(const std::string& public_folder);

}  // namespace quil::supervise
