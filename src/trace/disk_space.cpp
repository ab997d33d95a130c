/*
 * Turns reported write outcomes into at most one open disk-full episode and words the lines that
 * mark its start and end. A failure goes through the errno test and may open the episode; a
 * success asks for the free bytes and may close it. The episode's text sits under a mutex, with an
 * atomic flag beside it that lets a success return early.
 */
#include "trace/disk_space.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fd_write.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

constexpr std::string_view k_disk_target = "quillon_dudo::disk";
constexpr int k_error = 3;
constexpr int k_notice = 5;

std::string system_reason(const Error& error) {
    return std::strerror(error.os_error());
}

// Standard error gets the line once, with its priority for the journal; the diagnostic log keeps
// it in its file only, or the journal would show it twice.
void say(int priority, const std::string& text) {
    journal_line(priority, text);
    diag::event(priority <= k_error ? diag::Level::Error : diag::Level::Info, k_disk_target, text,
                {}, diag::Importance::OnStderrAlready);
    // Lost while the trace's own disk is full; there once space is back.
    trace_line(text);
}

}  // namespace

bool is_disk_full(const Error& error) {
    const int number = error.os_error();
    return number == ENOSPC || number == EDQUOT;
}

std::optional<std::uint64_t> free_bytes(const std::string& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for root: 100 blocks
    // of 4096 give 409600 bytes, shown as 400 KB. The cast makes the product 64 bits wide.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string free_space_text(std::uint64_t bytes) {
    return fmt::format("{} KB", bytes / 1024);
}

void journal_line(int priority, std::string_view text) {
    std::string line;
    if (const char* journal = std::getenv("JOURNAL_STREAM"); journal && *journal) {
        line = fmt::format("<{}>", priority);
    }
    line += text;
    line += '\n';
    (void)write_all(STDERR_FILENO, line);
}

DiskFullNotice::DiskFullNotice(FreeBytes free, Tell tell)
    : m_free(std::move(free)), m_tell(tell ? std::move(tell) : Tell(say)) {}

bool DiskFullNotice::write_failed(const std::string& folder, std::string_view what,
                                  const Error& error) {
    if (!is_disk_full(error)) return false;
    const std::string reason = system_reason(error);
    {
        std::lock_guard lock(m_mutex);
        // A later failure in the same episode stops here. That also ends the recursion when the
        // trace line written by say fails on the same full disk and is reported back.
        if (m_open) return true;
        m_any_open = true;
        m_open = fmt::format("disk full: the node's files in {} cannot be written ({})", folder,
                             reason);
    }
    // The lock is released by now: say reaches trace_line, which calls back into the process's
    // notice, and the mutex is not recursive.
    const auto free = m_free(folder);
    m_tell(k_error,
           fmt::format("disk full: {} could not be written in {} ({}, {} free); tasks are still "
                       "answered, and the node's files are written again once space is free",
                       what, folder, reason, free_space_text(free.value_or(0))));
    return true;
}

void DiskFullNotice::write_succeeded(const std::string& folder) {
    if (!m_any_open) return;
    const auto free = m_free(folder);
    // Unknown free space keeps the episode open, and so does 1048575 bytes, one short of the
    // threshold.
    if (!free || *free < k_disk_space_back) return;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) return;
        m_open.reset();
        // Cleared before the line is told, so that the trace write it causes returns at the first
        // check above.
        m_any_open = false;
    }
    m_tell(k_notice, fmt::format("disk space is back in {} ({} free): the node's files are "
                                 "written again",
                                 folder, free_space_text(*free)));
}

std::optional<std::string> DiskFullNotice::status_text() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

DiskFullNotice& disk_full_notice() {
    static DiskFullNotice notice;
    return notice;
}

}  // namespace quil
