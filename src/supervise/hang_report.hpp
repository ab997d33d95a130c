// The hang report: how the system saw this program's processes when the watcher judged the
// service in trouble (their states, threads and stacks, the machine's memory, recent kernel
// messages, the service's own last trace lines). Never task content.
//
// The captures on this platform: procps `ps` (also `ps -L` for threads), `gdb -batch -p PID -ex
// "thread apply all bt"` where gdb is installed, /proc/PID/task/*/wchan and /proc/PID/task/*/stack,
// `vmstat -s`, /proc/pressure, /proc/meminfo and `journalctl -k`. A tool or file that is missing
// leaves its note in its section. The report is public and names only this program's command
// lines; the capture of every process on the machine (other users' command lines) stays in the
// capture folder, which only administrators can enter.
//
// Thread-safety: stateless; a call blocks for as long as its captures take (bounded by their
// limits).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/beat.hpp"
#include "supervise/watch_env.hpp"

namespace quil::supervise {

// Why a report is written.
struct SilentCause {
    std::uint64_t seconds = 0;  // without a beat
    friend bool operator==(const SilentCause&, const SilentCause&) = default;
};
using HangCause = std::variant<SilentCause, records::Stuck, ProcessRow>;

struct HangReport {
    std::string text;
    // The capture of every process on the machine, when it was made.
    std::optional<std::string> system_capture;
};

// "hang-<stamp>" in the watch folder.
[[nodiscard]] std::string capture_folder(const std::string& watch_dir, std::string_view stamp);
// The name of the compressed capture of every process, kept in the capture folder.
[[nodiscard]] std::string system_capture_gz_name(std::string_view stamp);
// What a report says in place of the threads' stacks when `gdb` is not installed: how to have
// them in the next report, and how to take them by hand while the process is stuck.
[[nodiscard]] std::string gdb_missing_note(std::string_view gdb, std::uint32_t pid);

// Builds the report text; writes only into the capture folder (made here, mode 0700).
[[nodiscard]] HangReport write_hang_report(const std::string& public_dir,
                                           const std::string& watch_dir, const HangCause& cause,
                                           std::optional<std::uint32_t> service_pid,
                                           const std::vector<ProcessRow>& rows,
                                           std::string_view stamp, const WatchEnv& env);

}  // namespace quil::supervise
