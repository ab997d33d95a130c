/*
 * File and process helpers behind the watcher's reports. Log lines are cleaned and appended in one
 * write, and file tails, command output and folder listings come back as valid text or plain
 * lists. Most reading helpers answer a missing file or folder with an empty result, and
 * run_captured puts its failures into the text itself, so a report can be put together from
 * whatever is at hand. Writing a whole file goes through a temporary in the same folder that takes
 * the final name only once it is complete.
 */
#include "supervise/watcher_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstdint>

#include "base/fd_write.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "config/activity_log.hpp"
#include "config/paths.hpp"
#include "platform/program_run.hpp"
#include "trace/trace.hpp"

namespace quil::supervise {
namespace {

using namespace std::chrono_literals;

// Applies to each stream by itself, so one command can leave up to 8 MiB of raw output in memory.
// The end of a longer stream is what is kept.
constexpr std::size_t k_capture_keep = 4 << 20;

// The lines are views into `text`, which must outlive them. A line end closes a line and does not
// open an empty one: "a\r\nb\n" gives "a" and "b", and empty text gives no lines. A last line
// without a line end keeps its carriage return.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Joins the lines from `from` up to but not including `to`, with no line end after the last; equal
// bounds give an empty text.
std::string joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

Clock::SystemTime modified_time(const struct stat& st) {
    return Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool has_suffix(std::string_view name, std::initializer_list<std::string_view> suffixes) {
    for (const auto s : suffixes) {
        if (name.ends_with(s)) return true;
    }
    return false;
}

}  // namespace

// Makes a text fit for one log line. Control characters, line ends and tabs among them, are
// dropped, so "a\nb" becomes "ab" and cannot pass for two entries. The cap counts the characters
// kept, neither bytes nor dropped ones.
std::string clean_log_text(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < k_log_line_chars;) {
        char32_t c = 0;
        std::size_t len = decode_utf8(text, i, c);
        if (len == 0) {  // not UTF-8: the byte stands for U+FFFD
            len = 1;
            c = 0xFFFD;
        }
        i += len;
        // Tested on the decoded character rather than the byte, because bytes 0x80 to 0x9F are
        // also ordinary parts of longer UTF-8 characters.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        append_utf8(out, c);
        ++kept;
    }
    return out;
}

void append_log_line(const std::string& path, std::string_view text,
                     const platform::Accounts& accounts) {
    auto fd = open_checked_log(path, LogAccess::Append, accounts);
    // A log that cannot be opened costs only this line; the caller is not told.
    if (!fd) return;
    // One write for the text and its line end: lines of the service and the watcher never mix,
    // and a line a full disk takes only part of is taken back (no file is left empty either).
    if (!append_capped(fd->get(), clean_log_text(text) + "\n", UINT64_MAX, 0)) {
        discard_if_empty(path, fd->get());
    }
}

void append_watchdog_trace_line(const std::string& public_folder, std::string_view text,
                                const Clock& clock, const platform::Accounts& accounts) {
    append_log_line(join_path(public_folder, "trace.log"),
                    fmt::format("{} [watchdog {} -] {}", utc_millis_text(clock.system_now()),
                                ::getpid(), text),
                    accounts);
}

void append_watchdog_activity_line(const std::string& public_folder, std::string_view text,
                                   const Clock& clock, const platform::Accounts& accounts) {
    append_log_line(join_path(public_folder, "activity.log"),
                    fmt::format("{} watchdog: {}", utc_text(clock.system_now()), text), accounts);
}

std::string read_file_tail(const std::string& path, const platform::Accounts& accounts) {
    auto fd = open_checked_log(path, LogAccess::Read, accounts);
    if (!fd) return {};
    struct stat st {};
    // Larger files are read from k_tail_bytes before their end. That point may fall inside a line
    // or a character, so the first line can be a fragment, and lossy_utf8 mends a split character.
    if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > k_tail_bytes) {
        (void)::lseek(fd->get(), st.st_size - static_cast<off_t>(k_tail_bytes), SEEK_SET);
    }
    std::string bytes;
    char buf[65536];
    while (bytes.size() < 4 * k_tail_bytes) {  // a file that grows while read is not chased
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The end of the file and a read error both stop here, and what was read so far is still
        // returned.
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return lossy_utf8(bytes);
}

// Counts lines within the tail only, so a file with very long lines can give fewer than `count`.
std::string last_lines_of_file(const std::string& path, std::size_t count,
                               const platform::Accounts& accounts) {
    const std::string text = read_file_tail(path, accounts);
    const auto lines = split_lines(text);
    return joined(lines, lines.size() > count ? lines.size() - count : 0, lines.size());
}

std::string keep_first_lines(std::string_view text, std::size_t count) {
    const auto lines = split_lines(text);
    // Text that fits is returned unchanged, line ends included. Otherwise, with five lines and a
    // count of 3, the first three are followed by a note of 2 more lines.
    if (lines.size() <= count) return std::string(text);
    return joined(lines, 0, count) +
           fmt::format("\n... ({} more lines in the full file)", lines.size() - count);
}

std::string append_report_section(std::string report, std::string_view title,
                                  std::string_view body) {
    report += fmt::format("\n==================== {}\n{}\n", title, trim_end(body));
    return report;
}

// Follows links, unlike the lstat of the report lists below. Part seconds are cut off: 44.9 s
// gives 44, so a test for more than 44 first holds at 45 s. A file dated in the future has no age.
std::optional<std::uint64_t> file_age_s(const std::string& path, const Clock& clock) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto modified = modified_time(st);
    const auto now = clock.system_now();
    if (modified > now) return std::nullopt;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
}

// Readers of `name` see either the old file or the complete new one. `temporary` must not exist
// yet, since O_EXCL makes the open fail on a leftover; replace_through_temporary removes one
// first.
VoidResult write_whole_file_at(int dirfd, const std::string& name, const std::string& temporary,
                               std::string_view bytes, mode_t mode, NewFileOwner owner,
                               Existing existing) {
    UniqueFd fd(::openat(dirfd, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) return fail(Error::from_errno());
    auto steps = [&]() -> VoidResult {
        // The process's umask may have cut bits from the mode given to openat, so it is set again
        // on the descriptor.
        if (::fchmod(fd.get(), mode) != 0) return fail(Error::from_errno());
        // Giving a file to another user takes root, so for any other account the file stays the
        // writer's. A folder that root owns needs no change either.
        if (owner == NewFileOwner::Folder && ::geteuid() == 0) {
            // The descriptor is the file just made here, never a link: giving it away is safe.
            struct stat folder {};
            if (::fstat(dirfd, &folder) != 0) return fail(Error::from_errno());
            if (folder.st_uid != 0 && ::fchown(fd.get(), folder.st_uid, folder.st_gid) != 0) {
                return fail(Error::from_errno());
            }
        }
        QUIL_TRY_VOID(write_all(fd.get(), bytes));
        // The data reaches the disk before the name moves; without this a power cut could leave
        // the final name on a file with missing content.
        while (::fsync(fd.get()) != 0) {
            if (errno != EINTR) return fail(Error::from_errno());
        }
        // A late write error can show up at close, so it is checked before the rename. The
        // descriptor is released first so that UniqueFd does not close the same number again.
        if (::close(fd.release()) != 0) return fail(Error::from_errno());
        if (existing == Existing::Replace) {
            if (::renameat(dirfd, temporary.c_str(), dirfd, name.c_str()) != 0) {
                return fail(Error::from_errno());
            }
        } else if (::renameat2(dirfd, temporary.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) !=
                   0) {
            // These two codes mean the no-replace flag is not supported here. Others, such as
            // EEXIST when `name` is already taken, end the write with the existing file untouched.
            if (errno != EINVAL && errno != ENOSYS) return fail(Error::from_errno());
            // A file system without the no-replace move: a second name never replaces either.
            if (::linkat(dirfd, temporary.c_str(), dirfd, name.c_str(), 0) != 0) {
                return fail(Error::from_errno());
            }
            (void)::unlinkat(dirfd, temporary.c_str(), 0);
        }
        return {};
    };
    auto done = steps();
    // Every failure after the open removes the temporary. An open that failed has returned
    // earlier, so a file somebody else made under that name is not deleted.
    if (!done) {
        fd.reset();
        (void)::unlinkat(dirfd, temporary.c_str(), 0);
    }
    return done;
}

VoidResult replace_through_temporary(const std::string& target, const std::string& temporary,
                                     std::string_view bytes, bool folder_owner) {
    const auto parts = split_path(target);
    QUIL_TRY(const UniqueFd folder, open_folder_path(parts.folder, ::geteuid() == 0));
    // Only the last segment of `temporary` is used: the file is made in the target's folder,
    // because a rename cannot cross file systems.
    const std::string temporary_name = split_path(temporary).name;
    (void)::unlinkat(folder.get(), temporary_name.c_str(), 0);
    return write_whole_file_at(folder.get(), parts.name, temporary_name, bytes, 0644,
                               folder_owner ? NewFileOwner::Folder : NewFileOwner::Writer,
                               Existing::Replace);
}

void write_setup_log_copy(const std::string& folder, std::string_view bytes) {
    (void)replace_through_temporary(join_path(folder, "setup.log"),
                                    join_path(folder, "setup.log.new"), bytes, true);
}

std::string run_captured(const std::string& program, const std::vector<std::string>& args,
                         unsigned limit_seconds, const Clock& clock,
                         const platform::ProcessLauncher& launcher) {
    // The caller gets text in every case: the output, or a bracketed sentence saying why there is
    // none or why it stopped.
    platform::ProgramRun run;
    run.program = program;
    run.args = args;
    run.output = platform::OutputTarget::capture(k_capture_keep, platform::Keep::Last);
    run.error = platform::OutputTarget::capture(k_capture_keep, platform::Keep::Last);
    // A time equal to the limit with no fraction is still within it.
    run.limit = std::chrono::seconds(limit_seconds);
    run.poll = 100ms;
    // Something the program started may hold its output open: what came is its text.
    run.read_after_end = 1s;
    run.read_after_kill = 1s;
    auto end = platform::run_program(run, clock, launcher);
    if (!end) return fmt::format("({} could not start: {})", program, end.error().chain_text());
    std::string note;
    switch (end->how) {
        case platform::ProgramEnd::How::Exited:
            // An exit code other than zero adds no note; only what the program printed tells of
            // its failure.
            break;
        case platform::ProgramEnd::How::TimedOut:
            note = fmt::format("\n({} was stopped after {} s)", program, limit_seconds);
            break;
        case platform::ProgramEnd::How::WaitFailed:
            note = fmt::format("\n(wait failed: {})", end->wait_error->chain_text());
            break;
    }
    // The streams were captured apart, so error output stands after all normal output and not
    // where it occurred. Blank error output is left out.
    std::string text = lossy_utf8(end->output);
    const std::string error = lossy_utf8(end->error);
    if (!trim_text(error).empty()) text += error;
    return text + note;
}

std::vector<FolderEntry> walk_folder_entries(const std::string& folder) {
    std::vector<FolderEntry> entries;
    const auto names = list_folder_path(folder);
    // A folder that cannot be listed looks the same as an empty one to the functions below. In
    // each entry the name is mended text for comparing, while the path keeps the raw bytes so that
    // the file can still be opened.
    if (!names) return entries;
    entries.reserve(names->size());
    for (const auto& name : *names)
        entries.push_back(FolderEntry{lossy_utf8(name), join_path(folder, name)});
    return entries;
}

std::size_t count_stuck_markers(const std::string& watch_folder, std::uint32_t pid) {
    // The "-s" closes the number: for pid 12, "hang-reported-123-s1" does not match, nor does the
    // plain marker "hang-reported-12".
    const std::string prefix = fmt::format("hang-reported-{}-s", pid);
    std::size_t count = 0;
    for (const auto& e : walk_folder_entries(watch_folder)) {
        if (e.name.starts_with(prefix)) ++count;
    }
    return count;
}

std::vector<std::string> list_capture_folders(const std::string& watch_folder) {
    std::vector<std::string> out;
    for (const auto& e : walk_folder_entries(watch_folder)) {
        struct stat st {};
        // The "2" right after "hang-" keeps out the "hang-reported-" markers that lie in the same
        // folder. Since stat follows links, a link to a folder is listed too.
        if (e.name.size() >= 6 && e.name.starts_with("hang-2") && ::stat(e.path.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            out.push_back(e.path);
        }
    }
    return out;
}

std::vector<std::string> list_report_stamps(const std::string& public_folder) {
    constexpr std::string_view prefix = "hang-report-";
    std::vector<std::string> out;
    for (const auto& e : walk_folder_entries(public_folder)) {
        if (e.name.size() >= 12 && e.name.starts_with(prefix)) {
            // Returns up to 16 characters after the prefix, so longer names that share them give
            // equal stamps; duplicates are kept.
            out.push_back(first_characters(std::string_view(e.name).substr(prefix.size()), 16));
        }
    }
    return out;
}

std::vector<DatedFile> list_recent_system_reports(const std::string& reports_folder,
                                                  const Clock& clock) {
    std::vector<DatedFile> out;
    const auto now = clock.system_now();
    for (const auto& e : walk_folder_entries(reports_folder)) {
        // 12 is the length of both prefixes.
        if (e.name.size() < 12) continue;
        if (!e.name.starts_with("quillon-edge") && !e.name.starts_with("JetsamEvent-")) continue;
        if (!has_suffix(e.name, {".ips", ".crash", ".diag"})) continue;
        struct stat st {};
        if (::lstat(e.path.c_str(), &st) != 0) continue;
        const auto modified = modified_time(st);
        // The same week as in the watcher's own copying: 604800 s or older is out, and so is a
        // time in the future. The list keeps the folder's order, so a caller that wants the newest
        // must sort it.
        if (modified > now || now - modified >= std::chrono::seconds(604800)) continue;
        out.push_back(DatedFile{modified, e.path});
    }
    return out;
}

// Takes copies of any age, since the week applies only to the system's own reports; the time is
// that of the copy.
std::vector<DatedFile> list_copied_system_reports(const std::string& public_folder) {
    std::vector<DatedFile> out;
    for (const auto& e : walk_folder_entries(public_folder)) {
        if (e.name.size() < 14 || !e.name.starts_with("system-report-")) continue;
        struct stat st {};
        if (::lstat(e.path.c_str(), &st) != 0) continue;
        out.push_back(DatedFile{modified_time(st), e.path});
    }
    return out;
}

}  // namespace quil::supervise
