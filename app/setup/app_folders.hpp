// Where the desktop app keeps its own files, the setup log that records a first installation,
// the daemon's public folder as the app reads it, and the capture of a short command's output
// for those logs.
//
// The app's own folder follows the desktop convention for logs and state that a person may want
// to read: $XDG_STATE_HOME/Quillon Dudo, or ~/.local/state/Quillon Dudo when that variable is
// unset or not an absolute path.
//
// Nothing here reports a failure to its caller: logging never fails the app.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "config/app_folder.hpp"
#include "platform/environment.hpp"

namespace quil::app {

inline constexpr std::string_view k_app_log_name = "app.log";
inline constexpr std::size_t k_all_lines = std::numeric_limits<std::size_t>::max();

// The app's folder, none when neither XDG_STATE_HOME (absolute) nor HOME is set.
[[nodiscard]] std::optional<std::string> app_log_folder(
    const platform::Environment& env = platform::process_environment());
// app.log in that folder.
[[nodiscard]] std::optional<std::string> app_log_path(
    const platform::Environment& env = platform::process_environment());
// The folder, created with its missing parents (0777 before the mask); none when it cannot be
// had.
[[nodiscard]] std::optional<std::string> ensure_app_log_folder(
    const platform::Environment& env = platform::process_environment());
// Creates a folder with its missing parents (0777 before the mask); false when it cannot.
bool create_folders(const std::string& path);

// setup.log in the app's folder, or "/dev/null" when there is none.
[[nodiscard]] std::string setup_log_path(
    const platform::Environment& env = platform::process_environment());

// Opens the setup log for appending without following a link in its place; -1 when it cannot.
// `read_too` opens it for reading as well (the privileged part copies it through that handle).
[[nodiscard]] int open_setup_log(const std::string& path, bool read_too = false);

// Starts the setup log afresh (truncated, 0666 before the mask). A link planted in its place is
// removed first, so the app's own log is never written through one. False when it cannot.
bool start_setup_log(const std::string& path, std::string_view header);

// Appends "[time] text\n"; failures are ignored.
void append_setup_log(const std::string& path, std::string_view text,
                      const Clock& clock = system_clock());

// The log from `offset` on, reduced to its last `keep` lines joined by newlines. An offset past
// the end or inside a character takes the whole log; an unreadable or non-UTF-8 log is empty.
[[nodiscard]] std::string read_setup_log_tail(const std::string& path, std::uint64_t offset,
                                              std::size_t keep);
// The log's size in bytes, 0 when it cannot be read.
[[nodiscard]] std::uint64_t setup_log_size(const std::string& path);

// The daemon's public folder as the daemon itself resolves it (its data folder overrides
// included); the default folder without an environment.
[[nodiscard]] std::string public_folder(
    const platform::Environment& env = platform::process_environment());
[[nodiscard]] std::string default_public_folder();

// Runs the program (argument vector, no shell of ours) on the program runner, waits for it, and
// gives its standard output as one line: invalid UTF-8 replaced, trimmed, newlines turned into
// "; ". Standard error is discarded; a program that cannot start, writes more than 1 MiB or runs
// past 60 s (its group is then killed) gives "".
[[nodiscard]] std::string run_shell_capture(const std::string& program,
                                            const std::vector<std::string>& args);

// Starts a program that outlives the app (a window, a file manager) through the program runner:
// `setsid -f` runs it in a session of its own, with the three standard streams on the null
// device and no other descriptor of the app's, and returns at once. False when it could not be
// started.
bool start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace quil::app
