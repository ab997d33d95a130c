// A full disk, said where an operator looks. The service's files (status, beat, trace, ledger,
// models) all live on the data disk; when it fills, those writes fail one after the other and the
// files they would have written are the very places nobody can read the reason from. So the first
// write that fails for lack of space opens an episode and says so once on standard error (the
// journal, at error priority) and in the diagnostic log (which usually lives on another disk);
// while it lasts the status carries it as its last error whenever the status can be written; and
// the first write after space is back ends it with one line more.
//
// Thread-safety: every function may be called from any thread; the notice keeps its episode under
// a mutex and says what it has to say outside it (saying may itself fail to write and report).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quil {

// With less than this free for an ordinary writer, the disk holding a folder counts as full: the
// node's small files (status, beat, trace lines) no longer fit.
inline constexpr std::uint64_t k_disk_full_below = 64 * 1024;
// An episode ends at the first successful write once at least this much is free again, so that a
// disk with a few pages to spare does not open and close episodes all day.
inline constexpr std::uint64_t k_disk_space_back = 1 << 20;

// Whether the error is the system's "No space left on device" or "Disk quota exceeded".
[[nodiscard]] bool is_disk_full(const Error& error);

// Bytes free for an ordinary writer on the file system holding `folder` (statvfs); none when it
// cannot be examined.
[[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::string& folder);

// "N KB" (whole KiB, rounded down).
[[nodiscard]] std::string free_space_text(std::uint64_t bytes);

// A line on standard error; when standard error is the journal (JOURNAL_STREAM is set), with the
// syslog priority prefix ("<3>" error, "<4>" warning, "<5>" notice) that gives the line its
// priority there.
void journal_line(int priority, std::string_view text);

class DiskFullNotice {
  public:
    using FreeBytes = std::function<std::optional<std::uint64_t>(const std::string&)>;
    using Tell = std::function<void(int priority, const std::string&)>;

    // `tell` says a line; the default writes it with journal_line and to the diagnostic log.
    explicit DiskFullNotice(FreeBytes free = free_bytes, Tell tell = {});

    // A write of `what` in `folder` failed with `error`. When that is a full disk and no episode
    // is open, opens one and says so. Answers whether the error was a full disk.
    bool write_failed(const std::string& folder, std::string_view what, const Error& error);
    // A write in `folder` succeeded: an open episode ends once the disk has space again.
    void write_succeeded(const std::string& folder);
    // While an episode is open: the status's last error.
    [[nodiscard]] std::optional<std::string> status_text() const;

  private:
    FreeBytes m_free;
    Tell m_tell;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_open;  // guarded: the status text of the open episode
    // Whether an episode is open, read without the mutex by every successful write.
    std::atomic<bool> m_any_open{false};
};

// The process's notice.
[[nodiscard]] DiskFullNotice& disk_full_notice();

}  // namespace quil
