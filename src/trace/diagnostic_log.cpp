/*
 * Turns reported events into single text lines and sends them to a terminal or the journal at
 * once, and to a size-capped file through a queue. The free functions at the end reach the one
 * installed log through an atomic pointer; its filter decides first, then the line is formatted,
 * streamed and queued. A writer thread swaps the queue out under the mutex and writes it without
 * the lock, so a slow disk does not hold up the reporting threads. Closing sets a flag under that
 * mutex, lets the writer empty the queue, and waits a bounded time for its stop signal.
 */
#include "trace/diagnostic_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>

#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "config/activity_log.hpp"
#include "config/paths.hpp"
#include "trace/trace.hpp"

namespace quil::diag {
namespace {

// Takes one digit from 0 to 5, which is the enum's own value ("2" is Warn), or a level word in
// either case. "6" and "10" match neither form and give no level.
std::optional<Level> parse_level(std::string_view s) {
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<Level>(s[0] - '0');
    const std::string lower = lowered(s);
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

// The unsigned copy is needed because isalnum is undefined for negative values. Bytes from 0x80 up
// pass, so UTF-8 letters can stand in a target.
bool is_target_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return std::isalnum(b) || c == '_' || c == ':' || c == '-' || b >= 0x80;
}

// No target means the directive holds for every target.
struct ParsedDirective {
    std::optional<std::string> target;
    bool in_span = false;
    Level level;
};

// Reads a target, an optional "[...]" part and an optional "=level", in that order. "http=warn"
// gives http at Warn, "http" and "http=" give http at Trace, and "a.b=info" fails because the scan
// stops at the dot, where only "=" may follow.
std::optional<ParsedDirective> parse_directive(std::string_view d) {
    // Tried on the whole piece first, so that "info" sets the level for all targets instead of
    // naming a target "info" at Trace.
    if (auto level = parse_level(d)) return ParsedDirective{std::nullopt, false, *level};
    std::size_t i = 0;
    while (i < d.size() && is_target_char(d[i]))
        ++i;
    std::string_view target = d.substr(0, i);
    bool span = false;
    // The text between the brackets is skipped unread; only the closing bracket is required.
    if (i < d.size() && d[i] == '[') {
        const auto close = d.find(']', i);
        if (close == std::string_view::npos) return std::nullopt;
        span = true;
        i = close + 1;
    }
    if (target.empty() && !span) return std::nullopt;
    Level level = Level::Trace;
    if (i < d.size()) {
        if (d[i] != '=') return std::nullopt;
        const std::string_view word = d.substr(i + 1);
        if (!word.empty()) {
            const auto parsed = parse_level(word);
            if (!parsed) return std::nullopt;
            level = *parsed;
        }
    }
    // With "info=debug" the word before "=" is dropped and the result is Debug for every target.
    ParsedDirective out{std::nullopt, span, level};
    // A "target" that is itself a level word names no target.
    if (!target.empty() && !parse_level(target)) out.target = std::string(target);
    return out;
}

// The text goes through lossy_utf8 before the loop, because the two-byte test below reads a 0xC2
// byte as the start of a UTF-8 pair.
void escape_message(std::string& out, std::string_view message) {
    const std::string text = lossy_utf8(message);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", b);
        } else if (b == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += text[i];
        }
    }
}

std::string utc_micros_text(Clock::SystemTime t) {
    // Rounding down, not toward zero, keeps the fraction between 0 and 999999 before 1970 as well:
    // 0.25 s before the epoch is second -1 plus 750000 microseconds.
    const auto us = std::chrono::floor<std::chrono::microseconds>(t);
    const auto secs = std::chrono::floor<std::chrono::seconds>(us);
    const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // The _r form fills the caller's own struct, which matters because several threads may format
    // events at once.
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       (us - secs).count());
}

bool is_old_log_name(std::string_view name) {
    // 17 is the 13-byte prefix plus the 4-byte suffix, so the two cannot share the dot:
    // "quillon-edge.log" has 16 bytes and is kept.
    return name.size() >= 17 && name.substr(0, 13) == "quillon-edge." &&
           name.substr(name.size() - 4) == ".log";
}

// Makes each parent in turn: "/a/b" tries "/a", then "/a/b". Starting at position 1 leaves out the
// empty prefix before a leading slash. Folders made before a failure stay.
VoidResult make_folders(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        // Saved at once, since the stat call below may overwrite errno.
        const int err = errno;
        struct stat st {};
        // stat follows links, so a link to a folder counts as one; a plain file in the way fails
        // with EEXIST.
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(Error::from_os(err));
    }
    return {};
}

// Goes from null to a log once, in install, and is not reset, so a pointer loaded from it stays
// valid.
std::atomic<DiagnosticLog*> g_log{nullptr};

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
    // Later directives for the same target replace earlier ones.
    std::map<std::optional<std::string>, Level> by_target;
    std::size_t start = 0;
    // The bound includes the end of the text, and empty pieces are skipped, so "info,,http=warn"
    // and a trailing comma are accepted. An empty text gives a filter without directives, which
    // lets nothing through.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string_view piece = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!piece.empty()) {
            const auto d = parse_directive(piece);
            if (!d) return fail(format_error("invalid filter directive {}", quote_text(piece)));
            // Events carry no spans, so a directive about spans never matches one.
            if (!d->in_span) by_target[d->target] = d->level;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    Filter f;
    for (auto& [target, level] : by_target)
        f.m_directives.push_back({target, level});
    // Longest target first, so that enabled can stop at its first match. A target weighs its
    // length plus one and a directive for all targets weighs 0: http_client (12), http (5), then
    // the general level. Different targets of equal length cannot both begin the same text, so
    // their order has no effect.
    std::stable_sort(f.m_directives.begin(), f.m_directives.end(),
                     [](const Directive& a, const Directive& b) {
                         const std::size_t la = a.target ? a.target->size() + 1 : 0;
                         const std::size_t lb = b.target ? b.target->size() + 1 : 0;
                         return la > lb;
                     });
    return f;
}

Filter Filter::everything_at(Level level) {
    Filter f;
    f.m_directives.push_back({std::nullopt, level});
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // Off is 0, so without this test it would pass the comparison below against any directive.
    if (level == Level::Off) return false;
    for (const auto& d : m_directives) {
        // With "info,http=warn", an Info event from "http_client" meets the http directive first
        // and is refused, as 3 is above 2; the general Info is not consulted.
        if (d.target && target.substr(0, d.target->size()) != *d.target) continue;
        return level <= d.level;
    }
    return false;
}

// The library directives come last, and a later directive replaces an earlier one for the same
// target, so "info,http=debug" still leaves http at Warn.
Filter filter_for_log_level(std::string_view log_level) {
    std::string text(log_level);
    for (const auto target : k_library_targets) {
        text += ',';
        text += target;
        text += "=warn";
    }
    auto parsed = Filter::parse(text);
    if (!parsed) return Filter::everything_at(Level::Info);
    return std::move(*parsed);
}

std::string Value::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return quote_text(v);
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                return quote_list(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else {
                return fmt::format("{}", v);
            }
        },
        m_v);
}

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

namespace {

// "<target>: <message>[ name=value ...]\n", control characters escaped.
void append_event_text(std::string& line, std::string_view target, std::string_view message,
                       std::span<const Field> fields) {
    escape_message(line, target);
    line += ": ";
    escape_message(line, message);
    for (const auto& f : fields) {
        line += ' ';
        escape_message(line, f.name);
        line += '=';
        // Values are not escaped again here: the rule of one line per event relies on the escapes
        // that text() puts into strings and lists.
        line += f.value.text();
    }
    line += '\n';
}

}  // namespace

std::string format_event(Clock::SystemTime time, Level level, std::string_view target,
                         std::string_view message, std::span<const Field> fields) {
    std::string line = utc_micros_text(time);
    // The padding lines up the messages' targets: Warn is written as " WARN" and Error as "ERROR",
    // with a space on both sides.
    line += fmt::format(" {:>5} ", level_word(level));
    append_event_text(line, target, message, fields);
    return line;
}

// The importance counts only at Info: an error marked Notice is still 3, and a debug event marked
// Notice stays out of the journal.
std::optional<int> journal_priority(Level level, Importance importance) {
    if (level == Level::Error) return 3;
    if (level == Level::Warn) return 4;
    if (importance == Importance::Notice && level == Level::Info) return 5;
    return std::nullopt;
}

std::string format_journal_line(int priority, Level level, std::string_view target,
                                std::string_view message, std::span<const Field> fields) {
    // A warning from http with the message "slow" and a field n of 3 gives "<4>WARN http: slow
    // n=3".
    std::string line = fmt::format("<{}>{} ", priority, level_word(level));
    append_event_text(line, target, message, fields);
    return line;
}

CappedLogWriter::CappedLogWriter(UniqueFd file, std::uint64_t cap, std::uint64_t keep)
    : m_file(std::move(file)), m_cap(cap), m_keep(keep) {}

VoidResult CappedLogWriter::write_all(std::string_view bytes) {
    // The flocks keep a second process that writes this log (a terminal run beside the
    // service) from cutting it in the middle of our write.
    return append_capped(m_file.get(), bytes, m_cap, m_keep, OnFailedCut::Fail);
}

Result<UniqueFd> open_diagnostic_file(const std::string& logs_dir) {
    QUIL_TRY_VOID(make_folders(logs_dir));
    // Clearing old files is best effort: if the folder cannot be opened or listed, or a file
    // cannot be deleted, the log is opened all the same. Deleting relative to the open descriptor
    // keeps the work in the folder that was listed, even if its path changes meanwhile.
    if (const UniqueFd folder(::open(logs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder.ok()) {
        if (const auto names = list_folder(folder.get())) {
            for (const auto& name : *names) {
                if (is_old_log_name(name)) ::unlinkat(folder.get(), name.c_str(), 0);
            }
        }
    }
    return open_checked_log(join_path(logs_dir, k_log_file_name), LogAccess::Append);
}

DiagnosticLog::DiagnosticLog(Filter filter, std::optional<CappedLogWriter> file, int terminal_fd,
                             const Clock& clock, int journal_fd)
    : m_filter(std::move(filter)),
      m_clock(clock),
      m_terminal_fd(terminal_fd),
      m_journal_fd(journal_fd) {
    if (file) {
        // The state must exist before the thread starts. The thread holds its own shared pointer
        // and not the log itself, so it can outlive the log.
        m_shared = std::make_shared<Shared>(std::move(*file));
        m_writer = std::thread([shared = m_shared] { writer_loop(shared); });
    }
}

DiagnosticLog::~DiagnosticLog() {
    // Destroying a std::thread that is neither joined nor detached ends the process; close_file
    // does one of the two, and returns at once if it already ran.
    close_file();
}

bool DiagnosticLog::enabled(Level level, std::string_view target) const {
    return m_filter.enabled(level, target);
}

void DiagnosticLog::write_stream(int fd, std::string_view line) {
    // Held for the whole line, since one line may take several writes and lines from other threads
    // must not land between them.
    std::lock_guard lock(m_terminal_mutex);
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        // Any other failure gives up the rest of the line; it is not reported, and the file output
        // still gets the event.
        if (n <= 0) break;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Streams are written before the queue step because that step moves the line away. The terminal
// and journal writes happen on the calling thread, while the file costs it only a short lock.
void DiagnosticLog::event(Level level, std::string_view target, std::string_view message,
                          std::span<const Field> fields, Importance importance) {
    if (!enabled(level, target)) return;
    std::string line = format_event(m_clock.system_now(), level, target, message, fields);
    const bool told = importance == Importance::OnStderrAlready;
    if (m_terminal_fd >= 0 && !told) write_stream(m_terminal_fd, line);
    if (m_journal_fd >= 0 && !told) {
        if (const auto priority = journal_priority(level, importance)) {
            write_stream(m_journal_fd,
                         format_journal_line(*priority, level, target, message, fields));
        }
    }
    if (!m_shared) return;
    {
        std::lock_guard lock(m_shared->mutex);
        // Once closing is set the writer may already have ended, and a line queued now might never
        // be written.
        if (m_shared->closing) return;
        // A full queue drops the new line and counts it, so the caller never waits for the disk.
        if (m_shared->queue.size() >= k_queue_lines) {
            ++m_shared->dropped;
            return;
        }
        m_shared->queue.push_back(std::move(line));
    }
    // Notified after the lock is released, so the woken writer does not run straight into a held
    // mutex.
    m_shared->cv.notify_one();
}

// Static, and touching nothing but the shared state, because after a detach the log may be gone
// while this still runs.
void DiagnosticLog::writer_loop(const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    while (true) {
        shared->cv.wait(lock, [&] { return !shared->queue.empty() || shared->closing; });
        // Tests the queue and not the closing flag, so lines queued before the close are still
        // written.
        if (shared->queue.empty()) break;  // closing and nothing left
        std::deque<std::string> batch;
        // Leaves an empty queue behind, so while a batch is being written another k_queue_lines
        // lines can gather.
        batch.swap(shared->queue);
        lock.unlock();
        // A failed write loses that line; the next one is tried all the same.
        for (const auto& line : batch)
            (void)shared->file.write_all(line);
        lock.lock();
    }
    shared->done.request_stop();
}

void DiagnosticLog::close_file(Clock::Duration drain) {
    if (!m_shared) return;
    {
        std::lock_guard lock(m_shared->mutex);
        // Only the first call waits and settles the thread; a later or concurrent one returns at
        // once, perhaps before the writer is done.
        if (m_shared->closing) return;
        m_shared->closing = true;
    }
    m_shared->cv.notify_all();
    const bool finished =
        m_clock.wait_until(m_clock.steady_now() + drain, m_shared->done.get_token());
    if (finished) {
        // The stop signal is the loop's last step, so this join is short.
        m_writer.join();
    } else {
        // A writer stuck on a hung disk must not hold up the end of the process; it keeps its
        // own share of the state.
        m_writer.detach();
    }
}

std::uint64_t DiagnosticLog::dropped() const {
    if (!m_shared) return 0;
    std::lock_guard lock(m_shared->mutex);
    return m_shared->dropped;
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
    if (this != &other) {
        // Closes the log held so far before taking the other's; the self-assignment test keeps a
        // guard from closing its own log.
        release();
        m_log = std::exchange(other.m_log, nullptr);
    }
    return *this;
}

void WriterGuard::release() {
    // The pointer is cleared first, so a second release, or the destructor after one, does
    // nothing. The guard does not own the log and only ends its file output.
    if (m_log != nullptr) std::exchange(m_log, nullptr)->close_file();
}

std::unique_ptr<DiagnosticLog> create_diagnostic_log(std::string_view log_level,
                                                     const std::string& logs_dir,
                                                     bool started_by_service_manager,
                                                     const Clock& clock, int terminal_fd) {
    std::optional<CappedLogWriter> file;
    // A file that cannot be opened is no failure here: the log is built without file output and
    // keeps its stream.
    if (auto fd = open_diagnostic_file(logs_dir)) file.emplace(std::move(*fd));
    // Under systemd standard error is the journal: what is wrong, and the few notices that say
    // what the node is doing, go there with their priority; the rest stays in the file.
    return std::make_unique<DiagnosticLog>(filter_for_log_level(log_level), std::move(file),
                                           started_by_service_manager ? -1 : terminal_fd, clock,
                                           started_by_service_manager ? terminal_fd : -1);
}

std::optional<WriterGuard> start_diagnostic_log(std::string_view log_level,
                                                const std::string& logs_dir,
                                                bool started_by_service_manager,
                                                const Clock& clock) {
    auto log = create_diagnostic_log(log_level, logs_dir, started_by_service_manager, clock);
    // The pointer and the file flag are taken before the move: if install refuses the log, it is
    // destroyed and the pointer must not be used.
    DiagnosticLog* raw = log.get();
    const bool has_file = raw->has_file();
    if (!install(std::move(log))) return std::nullopt;
    if (!has_file) return std::nullopt;
    return WriterGuard(raw);
}

bool install(std::unique_ptr<DiagnosticLog> log) {
    DiagnosticLog* expected = nullptr;
    // On refusal the unique_ptr still owns the log and destroys it, which also ends its writer
    // thread.
    if (!g_log.compare_exchange_strong(expected, log.get())) return false;
    // The process's log lives until the process ends.
    (void)log.release();
    return true;
}

bool enabled(Level level, std::string_view target) {
    // Acquire pairs with the exchange in install, so a thread that sees the pointer also sees the
    // fully built log.
    const auto* log = g_log.load(std::memory_order_acquire);
    return log != nullptr && log->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields, Importance importance) {
    auto* log = g_log.load(std::memory_order_acquire);
    if (log == nullptr) return;
    // The span points into the caller's temporary list. That is enough because the fields are
    // turned into text before the call returns, and only text is queued.
    log->event(level, target, message, std::span<const Field>(fields.begin(), fields.size()),
               importance);
}

}  // namespace quil::diag
