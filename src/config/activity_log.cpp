#include "config/activity_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>

#include "base/fd_write.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/work_folders.hpp"

namespace quil {
namespace {

constexpr std::size_t k_recent_lines = 5;
constexpr std::uint64_t k_activity_cap = 262144;
constexpr std::uint64_t k_activity_keep = 131072;
constexpr std::uint64_t k_read_lines_limit = 16u << 20;

constexpr const char* k_not_plain_file = "not a plain file with one name";

Error not_plain_file() {
    return error_from_static(k_not_plain_file);
}

int lock_file(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// One entry is one line: control characters (C0, DEL, C1) become blanks.
std::string single_line_text(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto b = static_cast<unsigned char>(valid[i]);
        if (b < 0x20 || b == 0x7F) {
            out += ' ';
        } else if (b == 0xC2 && i + 1 < valid.size() &&
                   static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            out += ' ';
            ++i;
        } else {
            out += valid[i];
        }
    }
    return out;
}

// The bytes of a plain file of at most `cap` bytes; none for anything else. A final link is not
// followed.
std::optional<std::string> read_plain_file(const std::string& path, std::uint64_t cap) {
    auto bytes = read_file_bytes(path, cap, FollowLinks::No);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Appends the bytes; when the disk takes only part of them, that part is taken back (while no
// one has appended behind it), so that a log never ends in half a line that the next line would
// run on from. The caller holds a shared lock, which this may turn exclusive.
VoidResult append_whole(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, INT_MAX);
        const ssize_t n = ::write(fd, bytes.data() + written, chunk);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        Error error = n < 0 ? Error::from_errno() : error_from_static("failed to write whole buffer");
        if (written > 0) {
            // Appending, the offset is the end of what this write put there.
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            struct stat st {};
            if (end >= static_cast<off_t>(written) && lock_file(fd, LOCK_EX) == 0 &&
                ::fstat(fd, &st) == 0 && st.st_size == end) {
                (void)::ftruncate(fd, end - static_cast<off_t>(written));
            }
        }
        return fail(std::move(error));
    }
    return {};
}

}  // namespace

Result<UniqueFd> open_checked_log(const std::string& path, LogAccess access,
                                  const platform::Accounts& accounts) {
    const bool append = access == LogAccess::Append;
    // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is refused below.
    // Appending opens for reading too, so that a cut can read the tail; a file we may only
    // write is still appended to, uncut.
    const int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const auto open_log = [&](int create) {
        UniqueFd fd(
            ::open(path.c_str(), (append ? O_RDWR | O_APPEND | create : O_RDONLY) | common, 0644));
        if (!fd.ok() && append && errno == EACCES) {
            fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | create | common, 0644));
        }
        return fd;
    };
    // Whether this call made the file decides whether it may be handed over, so creating is tried
    // exclusively first; a file that was there already keeps its owner and mode.
    bool created = false;
    UniqueFd fd;
    if (append) {
        fd = open_log(O_CREAT | O_EXCL);
        created = fd.ok();
        if (!fd.ok() && errno == EEXIST) fd = open_log(0);
    } else {
        fd = open_log(0);
    }
    if (!fd.ok()) return fail(Error::from_errno());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno());
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(not_plain_file());
    if (created) {
        (void)::fchmod(fd.get(), 0644);
        if (accounts.running_as_admin() && st.st_uid == 0) {
            struct stat folder {};
            if (::stat(parent_of(path).c_str(), &folder) == 0 && folder.st_uid != 0) {
                (void)::fchown(fd.get(), folder.st_uid, folder.st_gid);
            }
        }
    }
    return fd;
}

bool is_refused_log(const Error& error) {
    const int number = error.os_error();
    if (number == ELOOP || number == EISDIR) return true;
    return number == 0 && error.plain_text() == k_not_plain_file;
}

VoidResult cut_open_log(int fd, std::uint64_t keep) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = size > keep ? size - keep : 0;
    std::string tail;
    tail.resize(static_cast<std::size_t>(size - start));
    std::size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n =
            ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    // The first line of the tail is dropped even when reading began at the file's start: it is
    // most likely a piece of a line.
    const auto nl = tail.find('\n');
    const std::string_view kept =
        nl == std::string::npos ? std::string_view(tail) : std::string_view(tail).substr(nl + 1);
    std::string text(k_dropped_marker);
    text += '\n';
    text += kept;
    int rc;
    do {
        rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(Error::from_errno());
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::from_errno());
    return write_all(fd, text);
}

Result<bool> trim_log_file(const std::string& path, std::uint64_t cap, std::uint64_t keep) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= cap) return false;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.ok()) return fail(Error::from_errno());
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno());
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(not_plain_file());
    if (lock_file(fd.get(), LOCK_EX) != 0) return fail(Error::from_errno());
    // Another writer may have cut it while we waited for the lock.
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno());
    if (static_cast<std::uint64_t>(st.st_size) <= cap) return false;
    QUIL_TRY_VOID(cut_open_log(fd.get(), keep));
    return true;
}

VoidResult append_capped(int fd, std::string_view bytes, std::uint64_t cap, std::uint64_t keep,
                         OnFailedCut on_failed_cut) {
    if (lock_file(fd, LOCK_SH) != 0) return fail(Error::from_errno());
    auto steps = [&]() -> VoidResult {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) + bytes.size() > cap) {
            // Converting the lock lets go of the shared one first, so two writers that both want
            // to cut cannot block each other; the second sees the cut file and leaves it.
            if (lock_file(fd, LOCK_EX) != 0) return fail(Error::from_errno());
            if (::fstat(fd, &st) == 0 &&
                static_cast<std::uint64_t>(st.st_size) + bytes.size() > cap) {
                auto cut = cut_open_log(fd, keep);
                if (!cut && on_failed_cut == OnFailedCut::Fail) return cut;
            }
        }
        return append_whole(fd, bytes);
    };
    auto result = steps();
    (void)lock_file(fd, LOCK_UN);
    return result;
}

void discard_if_empty(const std::string& path, int fd) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || opened.st_size != 0 ||
        ::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        return;
    }
    (void)::unlink(path.c_str());
}

std::vector<std::string> read_text_lines(const std::string& path) {
    const auto bytes = read_plain_file(path, k_read_lines_limit);
    if (!bytes || bytes->empty() || !is_valid_utf8(*bytes)) return {};
    std::string_view text = *bytes;
    // A line break at the very end closes the last line; it does not open an empty one.
    if (text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string> lines;
    while (lines.size() < k_recent_lines) {
        const auto nl = text.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text = text.substr(0, nl);
    }
    return {lines.rbegin(), lines.rend()};
}

VoidResult open_append_log(const std::string& path, std::string_view line, std::uint64_t cap,
                           std::uint64_t keep, const platform::Accounts& accounts) {
    (void)trim_log_file(path, cap, keep);
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    UniqueFd fd(::open(path.c_str(),
                       O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.ok()) return fail(Error::from_errno());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno());
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        return fail(error_from_static("not a plain file with a single link"));
    }
    if (!existed && ::fchmod(fd.get(), 0644) == 0 && accounts.running_as_admin()) {
        if (const auto account = accounts.service_account()) {
            (void)::fchown(fd.get(), account->uid, account->gid);
        }
    }
    std::string data(line);
    data += '\n';
    auto appended = append_capped(fd.get(), data, UINT64_MAX, keep);
    if (!appended) discard_if_empty(path, fd.get());
    return appended;
}

ActivityLog::ActivityLog(std::string path, const Clock& clock, const platform::Accounts& accounts)
    : m_path(std::move(path)), m_clock(clock), m_accounts(accounts) {}

void ActivityLog::append_timestamped_line(std::string_view raw_text) {
    const std::string text = single_line_text(raw_text);
    std::lock_guard lock(m_mutex);
    const auto now = m_clock.steady_now();
    if (m_last_time && text == m_last_text) {
        // A clock that went backwards counts as "cannot measure": suppressed as well.
        if (now < *m_last_time || now - *m_last_time < std::chrono::seconds(60)) return;
    }
    m_last_text = text;
    m_last_time = now;
    std::string line = utc_now_text(m_clock);
    line += ' ';
    line += text;
    if (m_recent.size() >= k_recent_lines) m_recent.pop_front();
    m_recent.push_back(line);
    (void)open_append_log(m_path, line, k_activity_cap, k_activity_keep, m_accounts);
}

std::vector<std::string> ActivityLog::recent() const {
    std::lock_guard lock(m_mutex);
    return {m_recent.begin(), m_recent.end()};
}

void ActivityLog::set_recent(std::vector<std::string> lines) {
    std::lock_guard lock(m_mutex);
    m_recent.clear();
    const std::size_t skip = lines.size() > k_recent_lines ? lines.size() - k_recent_lines : 0;
    for (std::size_t i = skip; i < lines.size(); ++i)
        m_recent.push_back(std::move(lines[i]));
}

}  // namespace quil
