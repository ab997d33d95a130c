/*
 * Gives the watcher two small helpers, a capped read from a descriptor and a strict number parser,
 * and a folder handle whose file work goes through one open descriptor. Opening comes first: the
 * methods then pass single entry names to the *at system calls, so renaming or swapping the
 * folder's path later does not move their work elsewhere. Whole-file writes share
 * write_whole_file_at, while touch builds on the exclusive creation in create_new_fd. Failures
 * come back as an error, an empty answer or false, except in the removals, which report nothing.
 */
#include "supervise/watcher_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/fd_write.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "config/activity_log.hpp"
#include "config/paths.hpp"
#include "config/work_folders.hpp"
#include "trace/trace.hpp"

namespace quil::supervise {

using namespace std::chrono_literals;

// Reads in blocks of 64 KiB and trims afterwards, so the descriptor's position can end up past
// `cap`: with a cap of 100 and a large file, one read may take 65536 bytes, of which 100 are
// returned.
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

// A sign with no digits, a minus or an inner space gives none, whereas blank text counts as 0, so
// callers cannot tell an empty file from one holding "0".
std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
    text = trim_text(text);
    if (text.empty()) return 0;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit value cannot overflow however long the text is:
        // "4294967295" passes, "4294967296" stops here.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// ---- FolderHandle

Result<FolderHandle> FolderHandle::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return fail(Error::from_errno());
    return FolderHandle(path, std::move(fd));
}

// Only text: whoever opens this path resolves it anew, without the handle's protection.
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

// The process's creation mask can strip bits from the mode given to openat, hence the fchmod on
// the new descriptor, whose failure is ignored.
Result<UniqueFd> FolderHandle::create_new_fd(std::string_view name, mode_t mode) const {
    UniqueFd fd(::openat(m_fd.get(), std::string(name).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) return fail(Error::from_errno());
    (void)::fchmod(fd.get(), mode);
    return fd;
}

bool FolderHandle::touch(std::string_view name, mode_t mode) const {
    if (create_new_fd(name, mode)) return true;
    // Reached on any creation failure, not just a name already taken; an existing file keeps its
    // bytes and time, and a link or folder gives false.
    struct stat st {};
    return ::fstatat(m_fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

VoidResult FolderHandle::create_new(std::string_view name, std::string_view bytes, mode_t mode,
                                    NewFileOwner owner) const {
    const std::string target(name);
    return write_whole_file_at(m_fd.get(), target, unique_temporary_sibling(target), bytes, mode,
                               owner, Existing::Keep);
}

VoidResult FolderHandle::replace(std::string_view name, std::string_view bytes, mode_t mode,
                                 NewFileOwner owner) const {
    const std::string target(name);
    return write_whole_file_at(m_fd.get(), target, unique_temporary_sibling(target), bytes, mode,
                               owner, Existing::Replace);
}

std::optional<std::string> FolderHandle::read_small(std::string_view name,
                                                    std::uint64_t cap) const {
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here before the file
    // type check could refuse it.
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
        // Unlike read_up_to, a read error discards what came before it; a file longer than `cap`,
        // however, is cut without notice.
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

void FolderHandle::remove_tree(std::string_view name) const {
    // The watch folder's captures are a few folders deep; nothing deeper is the watcher's.
    constexpr unsigned k_max_depth = 17;
    (void)remove_tree_at(m_fd.get(), std::string(name), k_max_depth);
}

// An unreadable folder looks the same as an empty one. A name that was not valid UTF-8 comes back
// altered, so handing it to another method may not find the entry.
std::vector<std::string> FolderHandle::names() const {
    std::vector<std::string> out;
    auto names = list_folder(m_fd.get());
    if (!names) return out;
    out.reserve(names->size());
    for (const auto& name : *names)
        out.push_back(lossy_utf8(name));
    return out;
}

bool FolderHandle::is_folder(std::string_view name) const {
    struct stat st {};
    // Flags of 0 follow a link, so a link to a folder counts as a folder here, while exists and
    // modified look at the link itself.
    return ::fstatat(m_fd.get(), std::string(name).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quil::supervise
