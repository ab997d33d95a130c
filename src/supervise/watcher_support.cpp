#include "supervise/watcher_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/fd_write.hpp"
#include "base/text.hpp"
#include "config/activity_log.hpp"
#include "config/paths.hpp"
#include "trace/trace.hpp"

namespace quil::supervise {

using namespace std::chrono_literals;

std::string clean_log_text(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(std::min(valid.size(), k_log_line_chars * 4));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < valid.size() && kept < k_log_line_chars;) {
        char32_t c = 0;
        const std::size_t n = decode_utf8(valid, i, c);
        if (n == 0) {  // cannot happen after lossy_utf8; skip the byte rather than loop
            ++i;
            continue;
        }
        if (c >= 0x20 && !(c >= 0x7f && c <= 0x9f)) {
            out.append(valid, i, n);
            ++kept;
        }
        i += n;
    }
    return out;
}

void append_log_line(const std::string& path, std::string_view text,
                     const platform::Accounts& accounts) {
    auto fd = open_checked_log(path, LogAccess::Append, accounts);
    if (!fd) return;
    // One write for text and line feed, under the shared lock every writer of the logs takes;
    // the watcher never cuts a log it shares, whatever its size.
    // Command lines of this program's processes may carry an operator key.
    (void)append_capped(fd->get(), clean_log_text(mask_operator_keys(text)) + "\n", UINT64_MAX,
                        UINT64_MAX);
}

void append_watchdog_trace_line(const std::string& public_dir, std::string_view text,
                                const Clock& clock, const platform::Accounts& accounts) {
    const std::string line =
        fmt::format("{} [watchdog {} -] {}", utc_millis_text(clock.system_now()), ::getpid(), text);
    append_log_line(join_path(public_dir, "trace.log"), line, accounts);
}

void append_watchdog_activity_line(const std::string& public_dir, std::string_view text,
                                   const Clock& clock, const platform::Accounts& accounts) {
    const std::string line = fmt::format("{} watchdog: {}", utc_text(clock.system_now()), text);
    append_log_line(join_path(public_dir, "activity.log"), line, accounts);
}

std::string read_file_tail(const std::string& path) {
    auto fd = open_checked_log(path, LogAccess::Read);
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
    if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > k_tail_bytes) {
        (void)::lseek(fd->get(), st.st_size - static_cast<off_t>(k_tail_bytes), SEEK_SET);
    }
    return lossy_utf8(read_up_to(fd->get(), k_tail_bytes));
}

std::string read_up_to(int fd, std::uint64_t cap) {
    std::string bytes;
    char buf[65536];
    while (bytes.size() < cap) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (bytes.size() > cap) bytes.resize(cap);
    return bytes;
}

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

std::string last_lines_of_file(const std::string& path, std::size_t n) {
    const std::string text = read_file_tail(path);
    const auto lines = split_lines(text);
    return join_lines(lines, lines.size() > n ? lines.size() - n : 0, lines.size());
}

std::string keep_first_lines(std::string_view text, std::size_t n) {
    const auto lines = split_lines(text);
    if (lines.size() <= n) return std::string(text);
    return join_lines(lines, 0, n) +
           fmt::format("\n... ({} more lines in the full file)", lines.size() - n);
}

void append_report_section(std::string& report, std::string_view title, std::string_view body) {
    report += fmt::format("\n==================== {}\n{}\n", title, trim_end(body));
}

std::optional<std::uint64_t> file_age_s(const std::string& path, const Clock& clock) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto modified = Clock::SystemTime(std::chrono::duration_cast<Clock::Duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto now = clock.system_now();
    if (modified > now) return std::nullopt;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
}

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
    text = trim_text(text);
    if (text.empty()) return 0;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

// Reads a child's two pipes at once, so that neither can fill and stall the program, until both
// end or the caller gives up on them (something the program started may keep them open).
struct PipeReader {
    std::string out;
    std::string err;
    // Steady-clock nanoseconds after which the reader stops; 0 while the program runs.
    std::atomic<std::int64_t> give_up_at{0};

    [[nodiscard]] bool given_up() const {
        const auto at = give_up_at.load();
        return at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > at;
    }

    void run(UniqueFd out_fd, UniqueFd err_fd) {
        pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
        std::string* sinks[2] = {&out, &err};
        int open_count = (fds[0].fd >= 0) + (fds[1].fd >= 0);
        char buf[65536];
        while (open_count > 0 && !given_up()) {
            const int r = ::poll(fds, 2, 100);
            if (r < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open_count;
                } else {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                }
            }
        }
    }
};

}  // namespace

std::string run_captured(const std::string& program, const std::vector<std::string>& args,
                         unsigned limit_seconds, const Clock& clock,
                         const platform::ProcessLauncher& launcher) {
    platform::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    auto spawned = launcher.spawn(spec);
    if (!spawned) {
        return fmt::format("({} could not start: {})", program, spawned.error().chain_text());
    }
    auto child = std::move(*spawned);
    PipeReader reader;
    std::thread thread;
    try {
        thread = std::thread([&reader, out = child->take_stdout(),
                              err = child->take_stderr()]() mutable {
            reader.run(std::move(out), std::move(err));
        });
    } catch (const std::system_error&) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return fmt::format("({} could not start: no thread to read its output)", program);
    }

    std::string note;
    const auto t0 = clock.steady_now();
    const auto limit = std::chrono::seconds(limit_seconds);
    const std::stop_token never;
    while (true) {
        auto exited = child->try_wait();
        if (!exited) {
            note = fmt::format("\n(wait failed: {})", exited.error().chain_text());
            (void)child->kill(SIGKILL);
            break;
        }
        if (*exited) break;
        if (clock.steady_now() - t0 > limit) {
            (void)child->kill(SIGKILL);
            (void)child->wait();
            note = fmt::format("\n({} was stopped after {} s)", program, limit_seconds);
            break;
        }
        clock.wait_for(100ms, never);
    }
    // The program has ended; what it started and left holding its pipes gets one more second.
    reader.give_up_at = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            (std::chrono::steady_clock::now() + 1s).time_since_epoch())
                            .count();
    thread.join();
    std::string text = lossy_utf8(reader.out);
    const std::string err = lossy_utf8(reader.err);
    if (!trim_text(err).empty()) text += err;
    return text + note;
}

BeatFile read_beat_file(const std::string& folder, const Clock& clock) {
    const std::string path = join_path(folder, "alive");
    BeatFile file;
    file.age_s = file_age_s(path, clock);
    auto beat = records::read_beat(read_file_tail(path));
    if (beat) file.beat = std::move(*beat);
    return file;
}

// ---- FolderHandle

Result<FolderHandle> FolderHandle::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return fail(Error::from_errno());
    return FolderHandle(path, std::move(fd));
}

std::string FolderHandle::child(std::string_view name) const {
    return join_path(m_path, name);
}

bool FolderHandle::exists(std::string_view name) const {
    struct stat st {};
    return ::fstatat(m_fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<Clock::SystemTime> FolderHandle::modified(std::string_view name) const {
    struct stat st {};
    if (::fstatat(m_fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return Clock::SystemTime(std::chrono::duration_cast<Clock::Duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Result<UniqueFd> FolderHandle::create_new_fd(std::string_view name, mode_t mode) const {
    UniqueFd fd(::openat(m_fd.get(), std::string(name).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) return fail(Error::from_errno());
    (void)::fchmod(fd.get(), mode);
    return fd;
}

bool FolderHandle::touch(std::string_view name, mode_t mode) const {
    if (create_new_fd(name, mode)) return true;
    struct stat st {};
    return ::fstatat(m_fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

VoidResult FolderHandle::create_new(std::string_view name, std::string_view bytes,
                                    mode_t mode) const {
    auto fd = create_new_fd(name, mode);
    if (!fd) return fail(std::move(fd).error());
    return write_all(fd->get(), bytes);
}

VoidResult FolderHandle::replace(std::string_view name, std::string_view bytes,
                                 mode_t mode) const {
    const std::string tmp = std::string(name) + ".new";
    remove(tmp);
    auto fd = create_new_fd(tmp, mode);
    if (!fd) return fail(std::move(fd).error());
    if (auto w = write_all(fd->get(), bytes); !w) {
        fd->reset();
        remove(tmp);
        return w;
    }
    fd->reset();
    if (::renameat(m_fd.get(), tmp.c_str(), m_fd.get(), std::string(name).c_str()) != 0) {
        auto e = Error::from_errno();
        remove(tmp);
        return fail(std::move(e));
    }
    return {};
}

std::optional<std::string> FolderHandle::read_small(std::string_view name,
                                                    std::uint64_t cap) const {
    UniqueFd fd(::openat(m_fd.get(), std::string(name).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buf[8192];
    while (bytes.size() <= cap) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (bytes.size() > cap) bytes.resize(cap);
    return bytes;
}

void FolderHandle::remove(std::string_view name) const {
    (void)::unlinkat(m_fd.get(), std::string(name).c_str(), 0);
}

namespace {

void remove_tree_at(int parent, const std::string& name, unsigned depth) {
    // A file or a link goes at once; only a real folder is entered.
    if (::unlinkat(parent, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    if (depth > 16) return;
    UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return;
    DIR* d = ::fdopendir(::dup(dir.get()));
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names)
        remove_tree_at(dir.get(), n, depth + 1);
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void FolderHandle::remove_tree(std::string_view name) const {
    remove_tree_at(m_fd.get(), std::string(name), 0);
}

std::vector<std::string> FolderHandle::names() const {
    std::vector<std::string> out;
    const int copy = ::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return out;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") out.push_back(lossy_utf8(n));
    }
    ::closedir(d);
    return out;
}

bool FolderHandle::is_folder(std::string_view name) const {
    struct stat st {};
    return ::fstatat(m_fd.get(), std::string(name).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quil::supervise
