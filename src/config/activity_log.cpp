#include "config/activity_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "config/work_folders.hpp"

namespace quil {
namespace {

constexpr std::size_t k_recent_lines = 5;

VoidResult cap_log(const std::string& path, std::uint64_t cap, std::uint64_t keep,
                   const platform::Accounts& accounts) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) <= cap) {
        ::close(fd);
        return {};
    }
    std::string tail(keep, '\0');
    const off_t start = st.st_size - static_cast<off_t>(keep);
    const ssize_t n = ::pread(fd, tail.data(), keep, start);
    ::close(fd);
    if (n < 0) return fail(Error::from_errno());
    tail.resize(static_cast<std::size_t>(n));
    const auto nl = tail.find('\n');
    const std::string_view kept =
        nl == std::string::npos ? std::string_view() : std::string_view(tail).substr(nl + 1);
    std::string text(k_dropped_marker);
    text += '\n';
    text += kept;
    return write_file_atomically(path, text, FileAccess::Public, accounts);
}

}  // namespace

VoidResult open_append_log(const std::string& path, std::string_view line, std::uint64_t cap,
                           std::uint64_t keep, const platform::Accounts& accounts) {
    QUIL_TRY_VOID(cap_log(path, cap, keep, accounts));
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::from_errno());
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::from_os(err));
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        ::close(fd);
        return fail(error_from_static("not a plain file with a single link"));
    }
    if (!existed) {
        ::fchmod(fd, 0644);
        if (accounts.running_as_admin()) {
            if (const auto account = accounts.service_account()) {
                (void)::fchown(fd, account->uid, account->gid);
            }
        }
    }
    std::string data(line);
    data += '\n';
    std::string_view rest = data;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : 0;
            ::close(fd);
            if (err == 0) return fail(error_from_static("failed to write whole buffer"));
            return fail(Error::from_os(err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

ActivityLog::ActivityLog(std::string path, const Clock& clock, const platform::Accounts& accounts)
    : m_path(std::move(path)), m_clock(clock), m_accounts(accounts) {}

void ActivityLog::append_timestamped_line(std::string_view text) {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock.steady_now();
    if (m_last_time && text == m_last_text) {
        // A clock that went backwards counts as "cannot measure": suppressed as well.
        if (now < *m_last_time || now - *m_last_time < std::chrono::seconds(60)) return;
    }
    m_last_text = std::string(text);
    m_last_time = now;
    std::string line = utc_now_text(m_clock);
    line += ' ';
    line += text;
    if (m_recent.size() >= k_recent_lines) m_recent.pop_front();
    m_recent.push_back(line);
    (void)open_append_log(m_path, line, 262144, 131072, m_accounts);
}

std::vector<std::string> ActivityLog::recent() const {
    std::lock_guard lock(m_mutex);
    return {m_recent.begin(), m_recent.end()};
}

void ActivityLog::set_recent(std::vector<std::string> lines) {
    std::lock_guard lock(m_mutex);
    m_recent.clear();
    const std::size_t skip = lines.size() > k_recent_lines ? lines.size() - k_recent_lines : 0;
    for (std::size_t i = skip; i < lines.size(); ++i) m_recent.push_back(std::move(lines[i]));
}

}  // namespace quil
