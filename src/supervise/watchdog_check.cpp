/*
 * Looks at the service from outside in a fixed sequence. watchdog_check makes and opens the watch
 * folder, binds it to the paths and the environment in a Pass, and hands that to the steps. The
 * first ones copy the setup log and crash reports and cut the logs; the pid from the service
 * manager then feeds both the search for leftover processes and the liveness verdict, which share
 * one ps listing. What a pass must tell the next lies as small files in the watch folder: the last
 * service summary and the markers named after pids.
 */
#include "supervise/watchdog_check.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "config/activity_log.hpp"
#include "config/app_folder.hpp"
#include "platform/owner_presence.hpp"
#include "supervise/liveness.hpp"
#include "supervise/package_install.hpp"
#include "supervise/process_table.hpp"
#include "supervise/watcher_support.hpp"

namespace quil::supervise {

namespace {

using SystemTime = Clock::SystemTime;

// The load and active states are systemd's own (the active one with its sub state), so that a
// loaded unit that failed is told from one that is not installed at all.
constexpr std::string_view k_launchd_keys[] = {
    "load state",      "active state",    "state",           "pid",
    "runs",            "last exit code",
    "last terminating signal", "last exit reason",
    "immediate reason", "successive crashes",
};

// Holds references only, so the paths, the environment and the opened watch folder must outlive
// it; watchdog_check builds it on its own stack and passes it down, and no step keeps it.
struct Pass {
    const Paths& paths;
    const WatchEnv& env;
    const FolderHandle& watch;

    void trace(std::string_view text) const {
        append_watchdog_trace_line(paths.public_dir, text, env.clock, env.accounts);
    }
};

}  // namespace

std::optional<std::string> user_home(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 with a null `found` when the user has no record, so both are tested. A
    // record that does not fit the buffer is an error too and counts as no home.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // `pw_dir` points into `buf`, which ends with this function, so the text is copied out.
    return std::string(pw.pw_dir);
}

namespace {

SystemTime mtime_of(const struct stat& st) {
    return SystemTime(std::chrono::duration_cast<Clock::Duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// 2. The app's setup log of the user at the machine: the one logged in at the first seat, whose
// app keeps it in its folder under the home folder. Nothing in that home is trusted: no link is
// followed below the home folder itself, and the log must be the user's own plain file.
void copy_setup_log(const Pass& p) {
    const auto user = platform::read_seat_user(p.env.seat_record);
    // With nobody at the seat, or root there, nothing is copied.
    if (!user || *user == 0) return;
    const auto home = p.env.home_of ? p.env.home_of(*user) : std::nullopt;
    if (!home) return;
    auto folder = open_folder_path(app_folder_in_home(*home), true);
    if (!folder) return;
    const std::string log_name(k_setup_log_name);
    struct stat src {};
    if (::fstatat(folder->get(), log_name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return;
    auto public_dir = FolderHandle::open(p.paths.public_dir);
    if (!public_dir) return;
    // The copy's time is the moment it was written, so a copy as new as the source or newer
    // already holds the latest text. A log changed at 10:05 with a copy from 10:00 is copied
    // again; one last changed at 09:55 is not.
    if (const auto copied = public_dir->modified(log_name); copied && *copied >= mtime_of(src)) {
        return;
    }
    // O_NONBLOCK keeps the open from waiting forever on a pipe put under this name. The checks
    // below are made on the opened descriptor because the name may point to something else since
    // the look above; the single-link test refuses a hard link to some other file.
    UniqueFd fd(::openat(folder->get(), log_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.ok() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_nlink != 1 || opened.st_uid != *user) {
        return;
    }
    // The copy is the public folder owner's: root never leaves a file there that the service
    // account could move anywhere on the disk as root's, with text a user chose.
    (void)public_dir->replace(log_name, read_up_to(fd.get(), k_setup_log_cap), 0644,
                              NewFileOwner::Folder);
}

// 3. Every *.log of the logs folder under its cap. A link there is refused, not followed.
void trim_logs(const Pass& p) {
    auto logs = FolderHandle::open(p.paths.logs_dir);
    if (!logs) return;
    for (const auto& name : logs->names()) {
        const auto dot = name.rfind('.');
        // Only the last extension counts: "trace.log" is trimmed, "trace.log.1" is not, and a file
        // named just ".log" is left alone.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
        (void)trim_log_file(logs->child(name), k_log_cap, k_log_keep);
    }
}

// 4. What the service manager says; the service's pid when it runs.
std::optional<std::uint32_t> service_manager_view(const Pass& p) {
    std::string text;
    const auto pid = service_pid_now(p.env, &text);
    std::vector<std::string> kept;
    std::vector<std::string_view> lines;
    // The pieces in `lines` are views into `text`, which must not change until the wanted ones are
    // copied to `kept`. A last line without a line end is taken before the loop stops.
    for (std::string_view rest = text; !rest.empty();) {
        const auto nl = rest.find('\n');
        lines.push_back(trim_text(rest.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // The key list sets the order, and the first line for a key wins, so the summary does not
    // change when the manager merely prints its lines in another order. Matching from the line's
    // start keeps "state" from taking the "active state" line.
    for (const auto key : k_launchd_keys) {
        const std::string prefix = std::string(key) + " = ";
        for (const auto line : lines) {
            if (starts_with(line, prefix)) {
                kept.emplace_back(line);
                break;
            }
        }
    }
    std::string summary;
    for (const auto& k : kept)
        summary += (summary.empty() ? "" : ", ") + k;
    if (summary.empty()) summary = "not loaded";
    const std::string before(trim_text(p.watch.read_small("launchd-state").value_or("")));
    // The summary is kept between passes and only a change is traced; otherwise each run of the
    // timer would add the same line. On the first pass there is no earlier summary, so the
    // "before" part is left out.
    if (before != summary) {
        (void)p.watch.replace("launchd-state", summary, 0600);
        p.trace(fmt::format("the service as systemd sees it: {}{}", summary,
                            before.empty() ? "" : fmt::format(" (before: {})", before)));
    }
    return pid;
}

// 5, 6. The system's crash reports of this program, when the platform keeps them somewhere.
void copy_system_reports(const Pass& p) {
    if (!p.env.system_reports_dir) return;
    auto reports = FolderHandle::open(*p.env.system_reports_dir);
    auto public_dir = FolderHandle::open(p.paths.public_dir);
    if (!public_dir) return;
    const auto now = p.env.clock.system_now();
    if (reports) {
        std::vector<std::pair<SystemTime, std::string>> recent;
        for (const auto& name : reports->names()) {
            const bool prefix = starts_with(name, "quillon-edge") || starts_with(name, "JetsamEvent-");
            const bool suffix = name.ends_with(".ips") || name.ends_with(".crash") ||
                                name.ends_with(".diag");
            if (name.size() < 12 || !prefix || !suffix) continue;
            const auto t = reports->modified(name);
            // A time in the future is refused before the subtraction, and a report exactly a week
            // old is already too old.
            if (!t || *t > now || now - *t >= std::chrono::seconds(k_marker_lifetime_s)) continue;
            recent.emplace_back(*t, name);
        }
        std::sort(recent.begin(), recent.end());
        // The pairs sort by time and then name, so the newest six stand at the end: with nine
        // reports the copying starts at index 3. It runs from oldest to newest, which lets the
        // copies' own times follow the order of the reports.
        const std::size_t from = recent.size() > 6 ? recent.size() - 6 : 0;
        for (std::size_t i = from; i < recent.size(); ++i) {
            const std::string dest = "system-report-" + recent[i].second;
            // A report copied in an earlier pass is recognised by its name alone and is not read
            // again.
            if (public_dir->exists(dest)) continue;
            auto bytes = reports->read_small(recent[i].second, 64ull << 20);
            if (!bytes) continue;
            if (public_dir->create_new(dest, *bytes, 0644, NewFileOwner::Folder)) {
                p.trace(fmt::format(
                    "a report of the operating system was copied to the logs folder: "
                    "system-report-{}",
                    recent[i].second));
            }
        }
    }
    std::vector<std::pair<SystemTime, std::string>> copies;
    for (const auto& name : public_dir->names()) {
        if (name.size() < 14 || !starts_with(name, "system-report-")) continue;
        // A copy whose time cannot be read gets the clock's zero time, so it sorts among the
        // oldest and goes first.
        copies.emplace_back(public_dir->modified(name).value_or(SystemTime{}), name);
    }
    std::sort(copies.begin(), copies.end());
    // Keeps the six newest copies: of eight, indexes 0 and 1 are removed. Adding 6 on the left
    // avoids subtracting from an unsigned size, which would wrap round with fewer than six copies.
    for (std::size_t i = 0; i + 6 < copies.size(); ++i)
        public_dir->remove(copies[i].second);
}

// 8. Processes of this program that the service manager does not run.
void look_at_leftovers(const Pass& p, const std::vector<ProcessRow>& rows,
                       std::optional<std::uint32_t> service_pid) {
    for (const auto& row :
         select_leftovers(rows, static_cast<std::uint32_t>(p.env.own_pid), service_pid)) {
        // A pid is handed to the judgement once for as long as its marker lasts; expire_markers
        // ends that after a week.
        if (p.watch.exists(fmt::format("hang-reported-{}", row.pid))) continue;
        const std::string seen = fmt::format("leftover-seen-{}", row.pid);
        const auto age = file_age_s(p.watch.child(seen), p.env.clock);
        // The first sighting only leaves a marker and a trace line, which gives a process that is
        // just ending time to go. A marker dated in the future has no age and starts the wait
        // again.
        if (!age || !p.watch.exists(seen)) {
            (void)p.watch.touch(seen, 0600);
            p.trace(fmt::format("a process of this program that the service manager does not run "
                                "exists: pid {} ({}; state {}; {} s old; parent {}); looked at "
                                "again in {} s",
                                row.pid, row.command, row.stat, row.elapsed_s, row.ppid, 45));
            continue;
        }
        // The age is in whole seconds, so 44 still waits and 45 goes on. The report marker is set
        // before the judgement, so that a pass cut short there does not take up the same pid
        // again.
        if (*age <= k_leftover_grace_s) continue;
        (void)p.watch.touch(fmt::format("hang-reported-{}", row.pid), 0600);
        judge_liveness(p.paths.public_dir, p.watch, row, service_pid, rows, p.env);
    }
}

// 11. Markers older than a week go, so that a pid that comes back later counts as new.
void expire_markers(const Pass& p) {
    const auto now = p.env.clock.system_now();
    for (const auto& name : p.watch.names()) {
        // Both prefixes are 14 characters long. "hang-reported-" also covers the longer names with
        // "-s" after the pid that count_stuck_markers counts, so those expire here as well.
        if (name.size() < 14 ||
            !(starts_with(name, "hang-reported-") || starts_with(name, "leftover-seen-"))) {
            continue;
        }
        const auto t = p.watch.modified(name);
        // A marker exactly a week old stays one more pass, and one dated in the future stays until
        // the clock has passed it.
        if (t && *t <= now && now - *t > std::chrono::seconds(k_marker_lifetime_s)) {
            p.watch.remove(name);
        }
    }
}

}  // namespace

std::string watch_folder(const Paths& paths) {
    return watch_dir(paths);
}

VoidResult watchdog_check(const Paths& paths, const WatchEnv& env) {
    // 1. The watch folder, never through a link: it holds what the reports were made from.
    const std::string watch_path = watch_folder(paths);
    // True only in the pass that creates the folder, which limits the note about missing crash
    // reports to that one pass.
    bool made = false;
    {
        const auto parts = split_path(watch_path);
        auto parent = open_folder_path(parts.folder, true, MissingFolders::Create);
        if (!parent) return fail(std::move(parent).error().context("cannot create " + watch_path));
        if (::mkdirat(parent->get(), parts.name.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return fail(Error::from_errno().context("cannot create " + watch_path));
        }
    }
    auto watch = FolderHandle::open(watch_path);
    if (!watch) {
        // This second look only chooses the message: opening has already failed, and a link gets a
        // text that says why.
        struct stat st {};
        if (::lstat(watch_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return fail(format_error("the watch folder {} is a link, which the watcher does not "
                                     "follow",
                                     watch_path));
        }
        return fail(std::move(watch).error().context("cannot open " + watch_path));
    }
    // The mode is set on the opened folder in every pass, since mkdirat does not touch the mode of
    // a folder that was there before.
    if (::fchmod(watch->fd(), 0700) != 0) {
        return fail(Error::from_errno().context("cannot set the mode of " + watch_path));
    }
    const Pass p{paths, env, *watch};

    copy_setup_log(p);
    trim_logs(p);
    // Needed by the leftover search, which must leave the service itself out, and by the liveness
    // check below.
    const auto service_pid = service_manager_view(p);
    if (made && !env.system_reports_dir) {
        p.trace("system crash reports: this platform keeps none for the watcher to copy");
    }
    copy_system_reports(p);

    // 7. The process table.
    const std::string ps = run_captured(env.tools.path(platform::Tool::Ps),
                                        {"-axo", "pid=,ppid=,stat=,etime=,command="}, 10,
                                        env.command_clock);
    const std::vector<ProcessRow> rows = parse_process_rows(ps, env.own_program);
    look_at_leftovers(p, rows, service_pid);

    // 9, 10. The service's liveness.
    std::uint64_t service_age = 0;
    // The service may have ended between the manager's answer and the ps listing; its age then
    // stays 0.
    if (service_pid) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const ProcessRow& r) { return r.pid == *service_pid; });
        if (row != rows.end()) service_age = row->elapsed_s;
    }
    const BeatFileReading beat = read_beat_file(paths.public_dir, env.clock);
    // The flags say whether the pid and the beat age exist; the zeros put in for missing values
    // mean nothing by themselves.
    const LivenessVerdict verdict =
        decide_liveness(service_pid.has_value(), service_pid.value_or(0), service_age,
                        beat.age_s.has_value(), beat.age_s.value_or(0), beat.beat);
    // Both branches that report dereference `service_pid`, so they rely on decide_liveness giving
    // a silent or stuck verdict only when a service pid was passed in.
    if (std::holds_alternative<SilentCause>(verdict)) {
        second_look(paths.public_dir, *watch, *service_pid, service_age, rows, env);
    } else {
        // Reached by every verdict but the silent one, including the stuck one.
        forget_full_disk(*watch);
        if (const auto* stuck = std::get_if<records::Stuck>(&verdict)) {
            report_alarm(paths.public_dir, *watch, *service_pid, *stuck, rows, env);
        }
    }

    // Comes last, so that a marker which expires now has still held for this pass; its pid counts
    // as new from the next one.
    expire_markers(p);
    return {};
}

}  // namespace quil::supervise
