// The diagnostic log, quillon-dudo.log in the logs folder: leveled events with a target (the
// module that reports them), a message and named fields, filtered by the `log_level` setting.
//
// Every module reports through diag::event (or error/warn/info/debug/trace) with a target such
// as "quillon_dudo::service". Messages of the libraries the program uses (ONNX Runtime, the HTTP
// layers, TLS, WebSocket) are logged under the k_library_targets, which the filter holds at
// warn. Events pass the filter before they are formatted; formatted lines go into a bounded
// queue (128,000 lines, a line that finds it full is dropped) that one writer thread empties into
// the file, which is kept under 2 MiB by cutting it in place to its last 1 MiB. From a terminal
// the same lines also go to standard error. Under the service manager standard error is the
// journal: errors and warnings go there, and the events marked as notices (what the node does
// that an operator follows: its state, its pauses), each one line with its syslog priority in
// front ("<3>", "<4>", "<5>"), which journald reads as the line's priority.
//
// Before start_diagnostic_log, events go nowhere.
//
// Thread-safety: the free functions may be called from any thread. A DiagnosticLog may be used
// from any thread; its writer thread is the only one that touches the file.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace quil::diag {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// An info event an operator follows in the journal (Notice); an event whose text the program has
// already written on standard error itself, which goes to the file only (OnStderrAlready).
enum class Importance : std::uint8_t { Ordinary, Notice, OnStderrAlready };

// The targets of the ONNX Runtime binding, the HTTP protocol layer, the HTTP client, the TLS
// layer, the WebSocket protocol layer and its I/O adapter, in that order.
inline constexpr std::array<std::string_view, 6> k_library_targets = {
    "onnxruntime", "http", "http_client", "tls", "websocket", "websocket_io"};

// Targets that more than one file of a library writes under.
inline constexpr std::string_view k_startup_target = "quillon_dudo::startup";
inline constexpr std::string_view k_probe_target = "quillon_dudo::engine::probe";

inline constexpr std::uint64_t k_log_cap = 2097152;
inline constexpr std::uint64_t k_log_keep = 1048576;
inline constexpr std::size_t k_queue_lines = 128000;
inline constexpr std::string_view k_log_file_name = "quillon-dudo.log";

// A level filter in the usual directive syntax: comma-separated directives, each a level
// ("info", "WARN", "0".."5", "off") for every target, or a target with an optional "=level"
// (a bare target means trace). A target covers every target that begins with it; the most
// specific matching directive decides, and an event no directive matches is off.
class Filter {
  public:
    // Strict: any directive that does not parse fails the whole text.
    [[nodiscard]] static Result<Filter> parse(std::string_view text);
    // Every target at `level`.
    [[nodiscard]] static Filter everything_at(Level level);

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::optional<std::string> target;
        Level level;
    };
    std::vector<Directive> m_directives;  // most specific first
};

// `log_level` followed by ",<library>=warn" for each library target; when that does not parse,
// "info" for everything (the libraries included).
[[nodiscard]] Filter filter_for_log_level(std::string_view log_level);

class Value {
  public:
    using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool,
                                 std::vector<std::string>>;

    Value(std::string_view v) : m_v(std::string(v)) {}
    Value(const char* v) : m_v(std::string(v)) {}
    Value(std::string v) : m_v(std::move(v)) {}
    Value(std::vector<std::string> v) : m_v(std::move(v)) {}
    Value(bool v) : m_v(v) {}
    Value(double v) : m_v(v) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {
        if constexpr (std::is_signed_v<T>) {
            m_v = static_cast<std::int64_t>(v);
        } else {
            m_v = static_cast<std::uint64_t>(v);
        }
    }

    // Texts in double quotes with escapes, lists in brackets, numbers and yes/no as they are.
    [[nodiscard]] std::string text() const;

  private:
    Variant m_v;
};

struct Field {
    std::string name;
    Value value;
};

[[nodiscard]] std::string_view level_word(Level level);

// One event as one line: "<UTC time to the microsecond> <level, right-aligned in 5> <target>:
// <message>[ name=value ...]\n". Control characters in the message are escaped, so an event is
// always one line.
[[nodiscard]] std::string format_event(Clock::SystemTime time, Level level, std::string_view target,
                                       std::string_view message, std::span<const Field> fields);

// The syslog priority of an event in the journal: 3 for errors, 4 for warnings, 5 for notices
// (info events marked Notice); none for the rest.
[[nodiscard]] std::optional<int> journal_priority(Level level, Importance importance);

// One event as the journal takes it from standard error: "<priority><level> <target>:
// <message>[ name=value ...]\n", without a time (the journal keeps its own).
[[nodiscard]] std::string format_journal_line(int priority, Level level, std::string_view target,
                                              std::string_view message,
                                              std::span<const Field> fields);

// The file writer: before each write, a file that would pass `cap` bytes is cut in place to its
// last `keep` bytes behind the marker line.
class CappedLogWriter {
  public:
    explicit CappedLogWriter(UniqueFd file, std::uint64_t cap = k_log_cap,
                             std::uint64_t keep = k_log_keep);
    [[nodiscard]] VoidResult write_all(std::string_view bytes);

  private:
    UniqueFd m_file;
    std::uint64_t m_cap;
    std::uint64_t m_keep;
};

// Creates the logs folder (with its parents), deletes the dated files of earlier versions
// ("quillon-edge.<date>.log") and opens quillon-dudo.log for appending. Refuses a link, a folder
// or a file with several names in its place.
[[nodiscard]] Result<UniqueFd> open_diagnostic_file(const std::string& logs_dir);

// A filter and its outputs: the file (through the queue and the writer thread), a terminal and
// the journal.
class DiagnosticLog {
  public:
    // `terminal_fd` -1: no terminal output; `journal_fd` -1: no journal output.
    DiagnosticLog(Filter filter, std::optional<CappedLogWriter> file, int terminal_fd,
                  const Clock& clock = system_clock(), int journal_fd = -1);
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;
    // Ends the writer as close_file does.
    ~DiagnosticLog();

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;
    void event(Level level, std::string_view target, std::string_view message,
               std::span<const Field> fields, Importance importance = Importance::Ordinary);
    // Lets the writer write what is queued, waiting at most `drain` for it, and ends the file
    // output. Later events reach only the terminal.
    void close_file(Clock::Duration drain = std::chrono::seconds(2));
    // Lines dropped because the queue was full.
    [[nodiscard]] std::uint64_t dropped() const;
    [[nodiscard]] bool has_file() const { return m_shared != nullptr; }

  private:
    // What the writer thread shares with the log; it outlives the log when a stuck writer is
    // left behind.
    struct Shared {
        explicit Shared(CappedLogWriter writer) : file(std::move(writer)) {}
        CappedLogWriter file;  // touched only by the writer thread
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::string> queue;  // guarded by mutex
        bool closing = false;           // guarded by mutex
        std::uint64_t dropped = 0;      // guarded by mutex
        std::stop_source done;          // requested when the writer has ended
    };
    static void writer_loop(const std::shared_ptr<Shared>& shared);
    // Writes the whole line to a terminal or the journal, one line at a time.
    void write_stream(int fd, std::string_view line);

    const Filter m_filter;
    const Clock& m_clock;
    const int m_terminal_fd;
    const int m_journal_fd;
    std::mutex m_terminal_mutex;
    std::shared_ptr<Shared> m_shared;  // none without file output
    std::thread m_writer;
};

// Ends the process-wide diagnostic log's file output when released, after the pending lines are
// written (waiting at most 2 s). Move-only.
class WriterGuard {
  public:
    explicit WriterGuard(DiagnosticLog* log) : m_log(log) {}
    WriterGuard(WriterGuard&& other) noexcept : m_log(std::exchange(other.m_log, nullptr)) {}
    WriterGuard& operator=(WriterGuard&& other) noexcept;
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    ~WriterGuard() { release(); }
    void release();

  private:
    DiagnosticLog* m_log;
};

// Builds the service's diagnostic log (filter from `log_level`, quillon-dudo.log in
// `logs_dir`, standard error as a terminal when not started by the service manager and as the
// journal when started by it) without installing it.
[[nodiscard]] std::unique_ptr<DiagnosticLog> create_diagnostic_log(
    std::string_view log_level, const std::string& logs_dir, bool started_by_service_manager,
    const Clock& clock = system_clock(), int terminal_fd = 2);

// Creates the diagnostic log and installs it as the process's log. Never fails; answers the
// writer guard, or none when there is no file output or a log was installed already (the first
// one stays).
[[nodiscard]] std::optional<WriterGuard> start_diagnostic_log(std::string_view log_level,
                                                              const std::string& logs_dir,
                                                              bool started_by_service_manager,
                                                              const Clock& clock = system_clock());

// Installs `log` as the process's log unless one is installed; answers whether it was.
bool install(std::unique_ptr<DiagnosticLog> log);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}, Importance importance = Importance::Ordinary);
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
// An info event that also reaches the journal: a change of what the node does.
inline void notice(std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields, Importance::Notice);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::Trace, target, message, fields);
}

}  // namespace quil::diag
