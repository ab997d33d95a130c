/*
 * Writes the process's trace: start_trace publishes one trace object through an atomic pointer,
 * and the functions that write lines look it up there and do nothing while it is null. A message
 * gets a time, process and thread prefix, has its control characters escaped and is appended to a
 * file opened anew for that line. The outcome goes to the disk-full notice, and a written or lost
 * line moves the progress stamp. Captured runtime output is collected in a buffer and cut into
 * lines that take the same path. The clock is fixed by its first use, so start_trace has to come
 * before other uses if its clock is to count.
 */
#include "trace/trace.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "base/fd_write.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "config/activity_log.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/disk_space.hpp"

namespace quil {
namespace {

thread_local std::string t_thread_name;

// What the trace needs for the life of the process. It is created once and never deleted, so a
// pointer from process_trace stays valid in threads that run until exit.
struct ProcessTrace {
    TraceFile file;
    std::mutex runtime_mutex;
    std::string runtime_text;  // guarded by runtime_mutex
    // Whether a refused trace file was told on standard error and in the diagnostic log.
    std::atomic<bool> refusal_on_stderr{false};
    std::atomic<bool> refusal_in_log{false};
};

std::once_flag g_trace_once;
std::atomic<ProcessTrace*> g_trace{nullptr};
std::atomic<const Clock*> g_clock{nullptr};
std::once_flag g_origin_once;
Clock::SteadyTime g_origin;  // written once under g_origin_once
std::atomic<std::uint64_t> g_last_progress{0};
std::atomic<bool> g_runtime_capture{false};

ProcessTrace* process_trace() {
    // Pairs with the release store in start_trace: whoever sees the pointer also sees the finished
    // object behind it.
    return g_trace.load(std::memory_order_acquire);
}

void pin_clock(const Clock& clock) {
    const Clock* expected = nullptr;
    // The first clock wins and later ones are ignored, so times taken earlier stay comparable with
    // later ones. The clock is kept by address and must outlive its users.
    g_clock.compare_exchange_strong(expected, &clock);
}

void take_origin() {
    // trace_clock pins the system clock when none is set, which is why start_trace pins its own
    // clock before it takes the origin.
    std::call_once(g_origin_once, [] { g_origin = trace_clock().steady_now(); });
}

void append_escape(std::string& out, char32_t c) {
    switch (c) {
        case U'\0':
            out += "\\0";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\n':
            out += "\\n";
            break;
        default:
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            break;
    }
}

// Calls f(code point, its bytes) for each character of valid UTF-8.
template <class F>
void for_each_char(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, and its low bits start the code point. For the bytes C3
        // A9 the length is 2, C3 leaves 3, and 3 shifted by six bits joined with 0x29 gives
        // U+00E9. Continuation bytes as lead bytes are not checked for, hence the need for valid
        // input.
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        f(c, s.substr(i, len));
        i += len;
    }
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The first `n` characters of valid UTF-8.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    std::size_t end = 0;
    for_each_char(s, [&](char32_t, std::string_view bytes) {
        // Past n the walk goes on but the end no longer moves, so the cut falls between characters
        // and not inside one.
        if (count < n) {
            end += bytes.size();
            ++count;
        }
    });
    return std::string(s.substr(0, end));
}

bool only_dots(std::string_view s) {
    // Empty counts as dots too, so capture_runtime_text drops blank lines together with lines made
    // of dots.
    if (s.empty()) return true;
    for (char c : s) {
        if (c != '.') return false;
    }
    return true;
}

void write_runtime_line(std::string_view text) {
    trace_line("runtime: " + first_chars(lossy_utf8(text), 400));
}

constexpr std::string_view k_refusal_target = "quillon_dudo::trace";

// Any other failure loses one line; a refused file loses all of them, and nobody would know why
// the trace stopped. The diagnostic log is set up after the trace, so its note waits for the
// first refused line once there is a log to take it.
void tell_refusal(ProcessTrace& t, const Error& error) {
    if (!is_refused_log(error)) return;
    // The exchange lets one thread win the right to print when several lines are refused at once.
    const bool stderr_told = t.refusal_on_stderr.exchange(true);
    // The order matters: the flag is set last, once the log is known to take the level. Setting it
    // earlier would use up the single note while there is still no log.
    const bool log_ready = !t.refusal_in_log.load() &&
                           diag::enabled(diag::Level::Warn, k_refusal_target) &&
                           !t.refusal_in_log.exchange(true);
    if (stderr_told && !log_ready) return;
    const std::string text = fmt::format(
        "the trace file {} is refused ({}): a link or a file with more than one name is never "
        "written through, so this process's trace is lost",
        t.file.path(), error.chain_text());
    if (!stderr_told) (void)write_all(2, text + "\n");
    // Standard error has the note already (under systemd, that is the journal).
    if (log_ready) {
        diag::event(diag::Level::Warn, k_refusal_target, text, {},
                    diag::Importance::OnStderrAlready);
    }
}

}  // namespace

void set_thread_name(std::string_view name) {
    t_thread_name = std::string(name);
    // Linux allows 15 bytes and a terminating null for a thread name and refuses longer ones. The
    // trace itself goes on using the full name.
    std::string system_name = t_thread_name.substr(0, 15);
    (void)pthread_setname_np(pthread_self(), system_name.c_str());
}

std::string thread_label() {
    if (!t_thread_name.empty()) return t_thread_name;
    // On Linux the main thread's id equals the process id. Another thread without a name shows as
    // a dash.
    return ::gettid() == ::getpid() ? "main" : "-";
}

std::string utc_millis_text(Clock::SystemTime t) {
    // Floor, not a cast that rounds towards zero, keeps the fraction between 0 and 999 before 1970
    // as well: one millisecond before the epoch is second -1 and fraction 999.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    const auto frac = (ms - secs).count();
    const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string utc_timestamp_ms() {
    return utc_millis_text(trace_clock().system_now());
}

std::string trace_message_text(std::string_view text) {
    const std::string valid = lossy_utf8(trim_end(text));
    std::string out;
    out.reserve(valid.size());
    const std::string_view v = valid;
    // Going byte by byte is enough here: in valid UTF-8 the bytes of a longer character are all
    // 0x80 or above, so they cannot be mistaken for an ASCII control.
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto b = static_cast<unsigned char>(v[i]);
        if (b == '\n' || b == '\t') {
            out += v[i];
        } else if (b == '\r' && i + 1 < v.size() && v[i + 1] == '\n') {
            // CRLF from a foreign source: the line break is enough.
        } else if (b < 0x20 || b == 0x7F) {
            // A carriage return with no newline after it ends up here and is written as \r.
            append_escape(out, b);
        } else if (b == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) <= 0x9F) {
            append_escape(out, static_cast<unsigned char>(v[i + 1]));
            ++i;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    // Unlike trace_message_text, this escapes newlines and tabs too, so a quoted text stays on one
    // line. The converted string is a temporary that lives until the whole call ends, which keeps
    // the views passed to the lambda valid.
    for_each_char(lossy_utf8(text), [&](char32_t c, std::string_view bytes) {
        if (c == U'"') {
            out += "\\\"";
        } else if (c == U'\\') {
            out += "\\\\";
        } else if (is_control(c)) {
            append_escape(out, c);
        } else {
            out += bytes;
        }
    });
    out += '"';
    return out;
}

std::string quote_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote_text(items[i]);
    }
    out += ']';
    return out;
}

std::string rotated_trace_path(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    // The dot must lie inside the file name and not at its start. So logs/node.log gives
    // logs/node.1.log, while a.d/node and .node have no extension to replace and become
    // a.d/node.1.log and .node.1.log.
    if (dot != std::string_view::npos && dot > name_start) {
        return std::string(path.substr(0, dot)) + ".1.log";
    }
    return std::string(path) + ".1.log";
}

TraceFile::TraceFile(std::string path, std::string kind, const Clock& clock,
                     const platform::Accounts& accounts)
    : m_path(std::move(path)), m_kind(std::move(kind)), m_clock(clock), m_accounts(accounts) {}

std::string TraceFile::format_line(std::string_view message, std::string_view thread) const {
    std::string line = utc_millis_text(m_clock.system_now());
    line += fmt::format(" [{} {} {}] ", m_kind, ::getpid(), thread);
    line += trace_message_text(message);
    line += '\n';
    return line;
}

bool TraceFile::append(std::string_view message) const {
    return write(message).has_value();
}

VoidResult TraceFile::write(std::string_view message) const {
    const std::string line = format_line(message, thread_label());
    // Opened for this line and closed on return, so the checks on the file are made again for the
    // next line. A failed open returns its error from here.
    QUIL_TRY(const UniqueFd fd, open_checked_log(m_path, LogAccess::Append, m_accounts));
    auto appended = append_capped(fd.get(), line, k_trace_cap, k_trace_keep);
    if (!appended) discard_if_empty(m_path, fd.get());
    return appended;
}

void start_trace(const std::string& path, std::string_view kind, const Clock& clock,
                 const platform::Accounts& accounts) {
    // The clock comes first, because the origin, the file's age and the trace object all use
    // trace_clock.
    pin_clock(clock);
    take_origin();
    (void)trim_log_file(path, k_trace_cap, k_trace_keep);
    ::unlink(rotated_trace_path(path).c_str());

    // Taken before the header is written, since that write sets a new modification time. It stays
    // empty when the file is missing or its time lies in the future, and the header then leaves
    // the age out.
    std::optional<double> age;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const auto modified = Clock::SystemTime(std::chrono::duration_cast<Clock::Duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const auto now = trace_clock().system_now();
        if (modified <= now) {
            age = std::chrono::duration<double>(now - modified).count();
        }
    }

    bool first = false;
    // A second call still trims the file at its path and removes the rotated one, but it keeps the
    // first trace and writes no header.
    std::call_once(g_trace_once, [&] {
        g_trace.store(
            new ProcessTrace{TraceFile(path, std::string(kind), trace_clock(), accounts), {}, {}},
            std::memory_order_release);
        first = true;
    });
    if (!first) return;

    std::string header = fmt::format("==== {} process starts: version {}, pid {}, parent pid {}",
                                     kind, k_version, ::getpid(), ::getppid());
    if (age) header += fmt::format("; the previous line of this trace is {:.1f} s old", *age);
    // Has to follow the store above: trace_line drops its text while no trace is published.
    trace_line(std::move(header));
}

bool trace_started() {
    return process_trace() != nullptr;
}

std::optional<std::string> trace_path() {
    if (const auto* t = process_trace()) return t->file.path();
    return std::nullopt;
}

void trace_line(std::string text) {
    trace_text(text);
}

void trace_text(std::string_view text) {
    auto* t = process_trace();
    // Without a trace the text is dropped and the progress stamp stays where it is.
    if (t == nullptr) return;
    const std::string folder = split_path(t->file.path()).folder;
    if (auto written = t->file.write(text); !written) {
        // Both get the same error and pick out their own case: a refused file or a full disk.
        // Other errors lose the line without a word.
        tell_refusal(*t, written.error());
        (void)disk_full_notice().write_failed(folder, "a trace line", written.error());
    } else {
        disk_full_notice().write_succeeded(folder);
    }
    // A line lost to a full disk is progress all the same: the process moves, only the disk
    // cannot show it, and the liveness thread must not take that for a stuck step.
    if (thread_label() != "liveness") note_progress();
}

const Clock& trace_clock() {
    // A caller that comes before start_trace fixes the system clock for the whole process.
    pin_clock(system_clock());
    return *g_clock.load();
}

std::uint64_t millis_since_origin() {
    // The first caller sets the origin, so without an earlier start_trace the count begins about
    // here.
    take_origin();
    const auto now = trace_clock().steady_now();
    if (now < g_origin) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - g_origin).count());
}

std::uint64_t last_progress_ms() {
    // Relaxed order is enough because the stamp stands alone and no other data is read on the
    // strength of it. It is 0 until the first progress.
    return g_last_progress.load(std::memory_order_relaxed);
}

void note_progress() {
    g_last_progress.store(millis_since_origin(), std::memory_order_relaxed);
}

void set_runtime_capture(bool on) {
    g_runtime_capture.store(on);
}

bool runtime_capture_on() {
    return g_runtime_capture.load();
}

void capture_runtime_text(std::string_view text) {
    auto* t = process_trace();
    if (t == nullptr || !runtime_capture_on()) return;
    std::vector<std::string> complete;
    {
        std::lock_guard lock(t->runtime_mutex);
        t->runtime_text += text;
        std::size_t taken = 0;
        const std::string_view all = t->runtime_text;
        // taken marks the end of what has been cut off. With "ab" pending and "c\nde\nf" arriving,
        // the lines are "abc" and "de", and "f" waits for its newline.
        for (auto nl = all.find('\n'); nl != std::string_view::npos; nl = all.find('\n', taken)) {
            complete.emplace_back(all.substr(taken, nl - taken));
            taken = nl + 1;
        }
        // A runtime that never ends its line must not grow the buffer without bound.
        if (all.size() - taken > k_runtime_pending_limit) {
            complete.emplace_back(all.substr(taken));
            taken = all.size();
        }
        // The view all must not be used after this. The lines collected above are copies and stay
        // valid.
        t->runtime_text.erase(0, taken);
    }
    // Written after the lock is released, so that file work does not hold up other threads that
    // bring runtime text.
    for (const auto& line : complete) {
        const std::string_view kept = trim_end(line);
        if (!only_dots(kept)) write_runtime_line(kept);
    }
}

void trace_runtime_line() {
    auto* t = process_trace();
    if (t == nullptr) return;
    // Capture is switched off before the buffer is emptied, so that calls starting later add
    // nothing to it.
    set_runtime_capture(false);
    std::string text;
    {
        std::lock_guard lock(t->runtime_mutex);
        // The swap leaves the buffer empty, so a second call finds no text and writes no line.
        text.swap(t->runtime_text);
    }
    const std::string_view trimmed = trim_text(text);
    if (!trimmed.empty()) write_runtime_line(trimmed);
}

std::string pressure_text(std::optional<int> level) {
    if (!level) return "n/a";
    switch (*level) {
        case platform::k_pressure_normal:
            return "normal";
        case platform::k_pressure_warning:
            return "WARNING";
        case platform::k_pressure_critical:
            return "CRITICAL";
        default:
            return std::to_string(*level);
    }
}

std::string memory_line_text(std::string_view label, const platform::MemoryFigures& m,
                             std::optional<int> pressure, std::uint64_t process_resident_bytes) {
    // Free swap above the total gives 0 here; the unsigned subtraction would otherwise wrap to a
    // huge figure.
    const std::uint64_t swap_used = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
    return fmt::format(
        "memory [{}]: total {} MB, available {} MB, free {} MB, used {} MB, swap used {} of {} "
        "MB, pressure {}, this process {} MB",
        label, m.total >> 20, m.available >> 20, m.free >> 20, m.used >> 20, swap_used >> 20,
        m.swap_total >> 20, pressure_text(pressure), process_resident_bytes >> 20);
}

void trace_memory_line(std::string_view label, const platform::SystemInfo& info) {
    // Returns before the system is asked for figures that no trace would take.
    if (!trace_started()) return;
    const auto self = info.process(::getpid());
    // When the process cannot be looked up, its own share is shown as 0 MB and the rest of the
    // line is still written.
    trace_line(memory_line_text(label, info.memory(), info.memory_pressure_level(),
                                self ? self->resident_bytes : 0));
}

}  // namespace quil
