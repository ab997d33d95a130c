// The trace: one plain-text file, trace.log, that every process of the program appends to, one
// line per call, straight to the file, from any thread.
//
// A line reads "<UTC time to the millisecond> [<kind> <pid> <thread>] <message>". The first line
// of a process is its header ("==== service process starts: ..."). The file is kept under
// 2 MiB: a line that would pass the cap first cuts it to its last 1 MiB behind the marker line.
// The trace never fails its caller: a line that cannot be written is lost without a word, except
// that a trace file refused for what it is (a link or a file with several names planted in its
// place, which would lose every line) is told once on standard error and once in the diagnostic
// log, as soon as the process has one.
// Before start_trace (and in a process that never calls it) every operation here is a no-op.
//
// Messages are written as given, except that trailing white space is removed, ill-formed UTF-8
// becomes U+FFFD and control characters other than tab and line break are written as escapes
// (a "\r" before a line break is dropped), so a message cannot rewrite what a terminal shows.
// Inner line breaks stay: a multi-line message spans several physical lines.
//
// Thread-safety: every function may be called from any thread. start_trace takes effect once per
// process; later calls only trim the file again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/accounts.hpp"
#include "platform/system_info.hpp"

namespace quil {

inline constexpr std::uint64_t k_trace_cap = 2097152;
inline constexpr std::uint64_t k_trace_keep = 1048576;

// Names the calling thread for trace lines (and for the system, cut to 15 bytes). The long-lived
// threads ("liveness", "heat-guard", "protected-area", "quil-io") call this first, so that their
// lines can be told apart.
void set_thread_name(std::string_view name);
// The calling thread's name; a thread without one is "main" on the process's main thread and
// "-" elsewhere.
[[nodiscard]] std::string thread_label();

// "%Y-%m-%dT%H:%M:%S.mmmZ" (milliseconds, truncated).
[[nodiscard]] std::string utc_millis_text(Clock::SystemTime t);
// The trace clock's current time in that form.
[[nodiscard]] std::string utc_timestamp_ms();

// The message as the trace writes it (see the header comment).
[[nodiscard]] std::string trace_message_text(std::string_view text);

// A text in double quotes with backslash escapes for quotes, backslashes and control
// characters ("\n", "\t", "\r", "\0", "\u{1b}"): how the trace shows a value that may hold
// anything.
[[nodiscard]] std::string quote_text(std::string_view text);
// ["a", "b"]: each entry quoted as quote_text does, separated by ", ".
[[nodiscard]] std::string quote_list(const std::vector<std::string>& items);

// The trace path with its extension replaced by "1.log" (trace.log -> trace.1.log), the file
// that older versions rotated to.
[[nodiscard]] std::string rotated_trace_path(std::string_view path);

// Writes lines of one kind to one trace file. The process trace is one of these; the watcher,
// which has no process trace, can use one of its own.
class TraceFile {
  public:
    TraceFile(std::string path, std::string kind, const Clock& clock = system_clock(),
              const platform::Accounts& accounts = platform::system_accounts());

    // The whole line, line break included, for this process and the given thread name.
    [[nodiscard]] std::string format_line(std::string_view message, std::string_view thread) const;
    // Appends one line from the calling thread; false when the line was lost.
    bool append(std::string_view message) const;
    // The same, with the reason a lost line was lost.
    [[nodiscard]] VoidResult write(std::string_view message) const;

    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] const std::string& kind() const { return m_kind; }

  private:
    std::string m_path;
    std::string m_kind;
    const Clock& m_clock;
    const platform::Accounts& m_accounts;
};

// Sets up this process's trace: trims the file, deletes trace.1.log beside it, and writes the
// header with the age of the file's previous line. `kind` is "service", "probe", "trial" or
// "dev". The clock given to the first trace operation of the process is the trace clock from
// then on (steps and progress use it too).
void start_trace(const std::string& path, std::string_view kind,
                 const Clock& clock = system_clock(),
                 const platform::Accounts& accounts = platform::system_accounts());
[[nodiscard]] bool trace_started();
// The trace file's path once the trace is set: children get it in QUIL_TRACE_FILE.
[[nodiscard]] std::optional<std::string> trace_path();

void trace_line(std::string text);
void trace_text(std::string_view text);

// The process-wide clock of the trace, its steps and its progress stamp.
[[nodiscard]] const Clock& trace_clock();
// Milliseconds from the process's monotonic origin to now (0 when the clock went back).
[[nodiscard]] std::uint64_t millis_since_origin();
// Milliseconds from the origin to the latest trace line or step start, not counting lines of
// the thread named "liveness". 0 before the first.
[[nodiscard]] std::uint64_t last_progress_ms();
// Moves the progress stamp to now (step starts call it).
void note_progress();

// Capture of the inference runtime's own log text while an engine is created.
void set_runtime_capture(bool on);
[[nodiscard]] bool runtime_capture_on();
// For the runtime's log callback: while the capture is on, appends the text to the buffer and
// writes each complete line, trailing white space removed, that is not empty or only dots as
// "runtime: " + its first 400 characters, keeping an unfinished line for later; an unfinished
// line longer than k_runtime_pending_limit bytes is written at once as a line of its own. Does
// nothing while the capture is off.
inline constexpr std::size_t k_runtime_pending_limit = 2000;
void capture_runtime_text(std::string_view text);
// Ends the capture and writes what is left of the buffer, trimmed, as one "runtime: " line.
void trace_runtime_line();

// "n/a", "normal", "WARNING", "CRITICAL" or the number.
[[nodiscard]] std::string pressure_text(std::optional<int> level);
// "memory [label]: total T MB, available A MB, free F MB, used U MB, swap used S of W MB,
// pressure P, this process R MB" (whole MiB, rounded down).
[[nodiscard]] std::string memory_line_text(std::string_view label,
                                           const platform::MemoryFigures& memory,
                                           std::optional<int> pressure,
                                           std::uint64_t process_resident_bytes);
void trace_memory_line(std::string_view label,
                       const platform::SystemInfo& info = platform::system_info());

}  // namespace quil
