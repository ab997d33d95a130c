#include "supervise/liveness.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>

#include "base/text.hpp"
#include "platform/program_run.hpp"
#include "supervise/package_install.hpp"
#include "supervise/service_control.hpp"
#include "trace/disk_space.hpp"

namespace quil::supervise {

LivenessVerdict decide_liveness(bool has_service_pid, std::uint32_t service_pid,
                                std::uint64_t service_age_s, bool beat_age_known,
                                std::uint64_t beat_age_s,
                                const std::optional<records::Beat>& beat) {
    if (!has_service_pid) return NoService{};
    if (service_age_s < k_beat_fresh_s) return TooYoung{};
    if (beat_age_known && beat_age_s < k_beat_fresh_s) {
        // A beat left by an earlier process says nothing about this one's steps.
        if (beat && beat->pid == service_pid && beat->stuck) return *beat->stuck;
        return Alive{};
    }
    if (beat_age_known) return SilentCause{std::min(service_age_s, beat_age_s)};
    if (service_age_s < k_no_beat_grace_s) return TooYoung{};
    return SilentCause{service_age_s};
}

std::string report_stamp(Clock::SystemTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::optional<std::uint32_t> service_pid_now(const WatchEnv& env, std::string* status_output) {
    std::string text = run_captured(env.tools.path(platform::Tool::ServiceControl),
                                    {"status", std::string(k_service_unit)}, 10,
                                    env.command_clock);
    std::optional<std::uint32_t> pid;
    if (const auto value = status_pid_value(text)) pid = parse_u32_text(*value);
    if (status_output) *status_output = std::move(text);
    return pid;
}

namespace {

// A capture of every process is a few megabytes; gzip takes well under a second for it.
constexpr auto k_compress_limit = std::chrono::seconds(60);

// Compresses the capture of every process beside it; the suffix of the lines, or "" when
// that failed (then nothing half-written stays).
std::string compress_capture(const FolderHandle& watch, const std::string& capture_path,
                             std::string_view stamp, const WatchEnv& env) {
    auto folder = FolderHandle::open(capture_folder(watch.path(), stamp));
    if (!folder) return "";
    const std::string gz = system_capture_gz_name(stamp);
    auto out = folder->create_new_fd(gz, 0600);
    if (!out) return "";
    // Through the program runner: gzip gets its streams and nothing else of the service's, and a
    // gzip that hangs is stopped at its limit.
    platform::ProgramRun run;
    run.program = env.tools.path(platform::Tool::Gzip);
    run.args = {"-c", capture_path};
    run.output = platform::OutputTarget::into(out->get());
    run.limit = k_compress_limit;
    auto end = platform::run_program(run, env.command_clock);
    const bool ok = end && end->how == platform::ProgramEnd::How::Exited &&
                    WIFEXITED(end->status) && WEXITSTATUS(end->status) == 0;
    out->reset();
    if (!ok) {
        folder->remove(gz);
        return "";
    }
    // Named by its whole path: it is not beside the report but in the watch folder.
    return fmt::format(" (and {}, administrators only)", folder->child(gz));
}

void prune_reports(const std::string& public_dir) {
    auto folder = FolderHandle::open(public_dir);
    if (!folder) return;
    std::vector<std::string> stamps;
    const auto names = folder->names();
    for (const auto& name : names) {
        if (name.size() >= 12 && starts_with(name, "hang-report-")) {
            stamps.push_back(name.substr(12, 16));
        }
    }
    std::sort(stamps.begin(), stamps.end());
    stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
    if (stamps.size() <= 5) return;
    for (std::size_t i = 0; i + 5 < stamps.size(); ++i) {
        const std::string prefix = "hang-report-" + stamps[i];
        for (const auto& name : names) {
            if (starts_with(name, prefix)) folder->remove(name);
        }
    }
}

void prune_capture_folders(const FolderHandle& watch) {
    std::vector<std::string> folders;
    for (const auto& name : watch.names()) {
        if (name.size() >= 6 && starts_with(name, "hang-2") && watch.is_folder(name)) {
            folders.push_back(name);
        }
    }
    std::sort(folders.begin(), folders.end());
    for (std::size_t i = 0; i + 5 < folders.size(); ++i)
        watch.remove_tree(folders[i]);
}

}  // namespace

void judge_liveness(const std::string& public_dir, const FolderHandle& watch,
                    const HangCause& cause, std::optional<std::uint32_t> service_pid,
                    const std::vector<ProcessRow>& rows, const WatchEnv& env) {
    const std::string stamp = report_stamp(env.clock.system_now());
    const HangReport report =
        write_hang_report(public_dir, watch.path(), cause, service_pid, rows, stamp, env);

    const std::string name = fmt::format("hang-report-{}.txt", stamp);
    // The report quotes command lines of this program's processes, which may carry an operator
    // key. It is the public folder owner's, and whole or absent: on a full disk no empty report
    // is left, and the lines say that none was saved.
    auto folder = FolderHandle::open(public_dir);
    VoidResult saved = folder ? folder->create_new(name, mask_operator_keys(report.text), 0644,
                                                   NewFileOwner::Folder)
                              : VoidResult(fail(std::move(folder).error()));
    // How the lines name the report: "report saved as NAME" / "a report was saved as NAME", or
    // why there is none.
    const std::string trace_saved =
        saved ? "report saved as " + name
              : "the report could not be saved (" + saved.error().chain_text() + ")";
    const std::string activity_saved =
        saved ? "a report was saved as " + name
              : "the report could not be saved (" + saved.error().chain_text() + ")";
    std::string suffix;
    if (report.system_capture) suffix = compress_capture(watch, *report.system_capture, stamp, env);

    prune_reports(public_dir);
    prune_capture_folders(watch);

    if (const auto* stuck = std::get_if<records::Stuck>(&cause)) {
        append_watchdog_trace_line(public_dir,
                                   fmt::format("no progress ({}): {}{}", stuck->what,
                                               trace_saved, suffix),
                                   env.clock, env.accounts);
        if (stuck->alarm) {
            append_watchdog_activity_line(
                public_dir,
                fmt::format("no progress for {} s; {}", stuck->quiet_s, activity_saved),
                env.clock, env.accounts);
        }
    } else if (const auto* silent = std::get_if<SilentCause>(&cause)) {
        append_watchdog_trace_line(
            public_dir,
            fmt::format("the service process {} has not beaten for {} s: {}{}",
                        service_pid.value_or(0), silent->seconds, trace_saved, suffix),
            env.clock, env.accounts);
        append_watchdog_activity_line(
            public_dir, fmt::format("the service stopped responding; {}", activity_saved),
            env.clock, env.accounts);
    } else {
        const auto& row = std::get<ProcessRow>(cause);
        append_watchdog_trace_line(
            public_dir,
            fmt::format("the earlier process {} ({}) has not gone: {}{}", row.pid, row.command,
                        trace_saved, suffix),
            env.clock, env.accounts);
        append_watchdog_activity_line(
            public_dir,
            fmt::format("an earlier service process has not gone; {}", activity_saved),
            env.clock, env.accounts);
    }
}

bool silent_for_a_full_disk(const std::string& public_dir, const FolderHandle& watch,
                            std::uint32_t service_pid, std::uint64_t silent_s,
                            const WatchEnv& env) {
    const auto free = free_bytes(public_dir);
    if (!free || *free >= k_disk_full_below) {
        forget_full_disk(watch);
        return false;
    }
    // Said once per service process and full disk. The record is an empty file named after
    // the process, which even a full disk takes (it needs an inode, not space).
    const std::string said = fmt::format("{}{}", k_disk_full_record, service_pid);
    if (watch.exists(said)) return true;
    const std::string text = fmt::format(
        "disk full: the service process {} has not written its beat for {} s because the disk "
        "holding {} is full ({} free); this is no hang, and no hang report is made",
        service_pid, silent_s, public_dir, free_space_text(*free));
    journal_line(4, text);
    append_watchdog_trace_line(public_dir, text, env.clock, env.accounts);
    append_watchdog_activity_line(
        public_dir,
        fmt::format("disk full: the service cannot write its files in {}; it writes them again "
                    "once space is free there",
                    public_dir),
        env.clock, env.accounts);
    (void)watch.touch(said, 0600);
    return true;
}

void forget_full_disk(const FolderHandle& watch) {
    for (const auto& name : watch.names()) {
        if (starts_with(name, k_disk_full_record)) watch.remove(name);
    }
}

void second_look(const std::string& public_dir, const FolderHandle& watch,
                 std::uint32_t service_pid, std::uint64_t service_age_s,
                 const std::vector<ProcessRow>& rows, const WatchEnv& env) {
    env.clock.wait_for(k_second_look_wait, std::stop_token());
    // A service that the manager restarted meanwhile is a new process with a new chance.
    if (service_pid_now(env) != service_pid) return;
    const BeatFileReading beat = read_beat_file(public_dir, env.clock);
    const LivenessVerdict again =
        decide_liveness(true, service_pid, service_age_s + 12, beat.age_s.has_value(),
                        beat.age_s.value_or(0), beat.beat);
    const auto* silent = std::get_if<SilentCause>(&again);
    if (silent == nullptr) return;
    if (silent_for_a_full_disk(public_dir, watch, service_pid, silent->seconds, env)) return;
    const std::string marker = fmt::format("hang-reported-{}", service_pid);
    if (watch.exists(marker)) return;
    (void)watch.touch(marker);
    judge_liveness(public_dir, watch, *silent, service_pid, rows, env);
}

void report_alarm(const std::string& public_dir, const FolderHandle& watch,
                  std::uint32_t service_pid, const records::Stuck& stuck,
                  const std::vector<ProcessRow>& rows, const WatchEnv& env) {
    const std::string marker = fmt::format("hang-reported-{}-s{}", service_pid, stuck.seq);
    const std::string prefix = fmt::format("hang-reported-{}-s", service_pid);
    std::size_t count = 0;
    for (const auto& name : watch.names())
        count += starts_with(name, prefix) ? 1 : 0;
    if (watch.exists(marker) || count >= k_max_alarm_reports) return;
    (void)watch.touch(marker);
    judge_liveness(public_dir, watch, stuck, service_pid, rows, env);
}

}  // namespace quil::supervise
