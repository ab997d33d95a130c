/*
 * Turns one trouble verdict into a public text report, and leaves the fuller captures in a folder
 * of their own. The report is a single string that write_hang_report moves through the add_
 * functions; each appends its sections and returns it, so the order of those calls is the order of
 * the sections. A Reporter carries the public folder and the environment to them, and the tools
 * and /proc files are read through it. A few processes are chosen for a closer look before their
 * stacks are taken, and the capture folder is opened before that step, because the stacks and the
 * list of the whole machine are written into it.
 */
#include "supervise/hang_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "supervise/process_table.hpp"
#include "supervise/service_control.hpp"
#include "supervise/update_store.hpp"
#include "supervise/package_install.hpp"
#include "supervise/watcher_support.hpp"

namespace quil::supervise {

namespace {

// The order matters: with_legend_state finds STAT by skipping exactly three columns, so pid, ppid
// and pgid must stay in front of it. The command comes last because it may hold spaces of its own.
constexpr std::string_view k_ps_columns = "pid,ppid,pgid,stat,pri,nice,%cpu,%mem,rss,vsz,etime,time,command";
constexpr std::string_view k_unknown_age = "unknown";

// An age that could not be had becomes a word rather than 0, which would read as a file written
// just now.
std::string age_text(const std::optional<std::uint64_t>& age) {
    return age ? std::to_string(*age) : std::string(k_unknown_age);
}

// Two pids 12 and 34 give "[12, 34]"; an empty list gives "[]".
std::string pid_list(const std::vector<std::uint32_t>& pids) {
    std::string out = "[";
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(pids[i]);
    }
    return out + "]";
}

// A small /proc file, or the note that it is not there.
std::string proc_file(const std::string& path) {
    // The read is given a limit of 1 << 20, that is 1048576 bytes. A failure becomes text in the
    // report instead of ending it, so callers need no error path of their own.
    auto bytes = read_file_bytes(path, 1 << 20);
    if (!bytes) return fmt::format("(cannot read {}: {})", path, bytes.error().chain_text());
    return lossy_utf8(*bytes);
}

// The STAT column (the fourth) of ps's lines in the legend's letters; the width stays.
std::string with_legend_state(std::string line) {
    // Each of the three rounds skips the blanks before a column and then the column itself. For "
    // 12 1 12 Ss 19" the index ends up on the "S" of "Ss"; only that character is looked up and
    // replaced, and the "s" after it stays.
    std::size_t i = 0;
    for (int field = 0; field < 3; ++field) {
        while (i < line.size() && line[i] == ' ') ++i;
        while (i < line.size() && line[i] != ' ') ++i;
    }
    while (i < line.size() && line[i] == ' ') ++i;
    // A line with fewer than four columns, such as a tool's note, runs out here and is returned
    // unchanged.
    if (i < line.size()) {
        const std::string mapped = legend_state(std::string_view(line).substr(i, 1));
        line[i] = mapped[0];
    }
    return line;
}

// Both members are references, so a Reporter must not outlive the arguments of write_hang_report,
// where it is made.
struct Reporter {
    const std::string& public_dir;
    const WatchEnv& env;

    // The program comes from the environment's tool paths and the wait is bounded by `limit`. The
    // result is plain text that goes into a section as it is.
    std::string run(platform::Tool tool, const std::vector<std::string>& args,
                    unsigned limit) const {
        return run_captured(env.tools.path(tool), args, limit, env.command_clock);
    }
    std::string ps(const std::vector<std::string>& args) const {
        return run(platform::Tool::Ps, args, 10);
    }
    // `rest` comes without a leading slash: "meminfo" gives the environment's proc root, a slash
    // and "meminfo".
    std::string proc(std::string_view rest) const {
        return env.proc_root + "/" + std::string(rest);
    }
};

// Where every thread of the process is: gdb's backtraces when gdb is installed, then what the
// kernel says of each thread (its wait channel and, for an administrator, its kernel stack).
std::string thread_stacks(const Reporter& r, std::uint32_t pid) {
    const std::string& gdb = r.env.tools.path(platform::Tool::Gdb);
    std::string out;
    // Tested first so that a machine without gdb gets the note on how to have it. While gdb is
    // attached with -p the process stands still; -batch makes it detach and exit once the
    // backtraces are printed.
    if (::access(gdb.c_str(), X_OK) == 0) {
        out = r.run(platform::Tool::Gdb,
                    {"-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"}, 120);
    } else {
        out = gdb_missing_note(gdb, pid);
    }
    out += "\n\n---- the kernel's view of each thread (/proc)\n";
    const std::string tasks = r.proc(fmt::format("{}/task", pid));
    // This open fails when the process has ended in the meantime. What gdb printed is returned all
    // the same, with the reason under it.
    auto folder = FolderHandle::open(tasks);
    if (!folder) {
        out += fmt::format("(cannot read {}: {})\n", tasks, folder.error().chain_text());
        return out;
    }
    auto tids = folder->names();
    // Thread ids are sorted as numbers: as text, "100" would come before "99". A name that is no
    // number counts as 0 and goes to the front.
    std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
        return parse_u32_text(a).value_or(0) < parse_u32_text(b).value_or(0);
    });
    // A thread may end between the listing and these reads. proc_file then gives its note in place
    // of the contents, and the loop goes on with the next thread.
    for (const auto& tid : tids) {
        const std::string base = tasks + "/" + tid;
        out += fmt::format("thread {} ({}): wchan {}\n", tid,
                           trim_text(proc_file(base + "/comm")), trim_text(proc_file(base + "/wchan")));
        out += proc_file(base + "/stack");
        // The "(cannot read ...)" note has no newline at its end; without this the heading of the
        // next thread would continue on the same line.
        if (!out.empty() && out.back() != '\n') out += '\n';
    }
    return out;
}

// Reads the kernel's log of the last five minutes and keeps the lines that contain at least one of
// the needles, in their original order.
std::string kernel_messages(const Reporter& r, const std::vector<ProcessRow>& rows) {
    const std::string text =
        r.run(platform::Tool::Journalctl,
              {"-k", "-q", "--no-pager", "-o", "short-iso", "--since", "-5min"}, 90);
    // Needles are searched for in the lowered line, so they must be written in lower case; one
    // with a capital letter would never match.
    std::vector<std::string> needles = {"quillon", "oom", "out of memory", "hung_task",
                                        "blocked for more than", "memory"};
    // Each process adds two spellings of its pid: for 4321 they are "[4321]" and "pid 4321".
    for (const auto& row : rows) {
        needles.push_back(fmt::format("[{}]", row.pid));
        needles.push_back(fmt::format("pid {}", row.pid));
    }
    std::string kept;
    for (const auto& line : split_lines(text)) {
        const std::string low = lowered(line);
        // The tool's own notes (it could not start, it was stopped) always stay.
        bool keep = starts_with(line, "(");
        for (const auto& n : needles)
            keep = keep || low.find(n) != std::string::npos;
        if (keep) kept += line + "\n";
    }
    // An empty section would leave open whether the log was read at all, so the absence of matches
    // is put in words.
    if (trim_text(kept).empty()) return "(no such messages)";
    return kept;
}

// What happened, in one headline and one summary, above what the file holds.
std::string report_head(const HangCause& cause, std::optional<std::uint32_t> service_pid,
                        std::string_view stamp) {
    // Without a service process the first two summaries print 0; the last one says "not running"
    // instead.
    const std::uint32_t service = service_pid.value_or(0);
    std::string headline;
    std::string summary;
    if (const auto* silent = std::get_if<SilentCause>(&cause)) {
        headline = "the service stopped responding";
        summary = fmt::format("service process {}, no liveness beat for {} s: nothing in the "
                              "process runs",
                              service, silent->seconds);
    } else if (const auto* stuck = std::get_if<records::Stuck>(&cause)) {
        headline = "the service makes no progress";
        summary = fmt::format("service process {} is alive and says: {} (silent for {} s). "
                              "Processes to look at first: {}",
                              service, clean_log_text(stuck->what), stuck->quiet_s,
                              pid_list(stuck->pids));
    } else {
        // The two other alternatives of HangCause have been tested above, so this get cannot
        // throw. A fourth alternative needs a branch of its own before this one, or std::get
        // throws std::bad_variant_access here.
        const auto& row = std::get<ProcessRow>(cause);
        headline = "an earlier process has not gone";
        summary = fmt::format("process {} ({}) is {} s old, in state {}, with parent {}; the "
                              "service the system runs now is {}",
                              row.pid, row.command, row.elapsed_s, row.stat, row.ppid,
                              service_pid ? fmt::format("process {}", *service_pid)
                                          : std::string("not running"));
    }
    return fmt::format(
        "Quillon Dudo: {}\n\nreport {} (UTC), written by the watcher of version {}\n{}\n\n"
        "What this file holds: how the operating system sees the processes of this\n"
        "program (state, threads, where every thread is), the machine's memory, the\n"
        "GPU's counters, recent system messages, and the last lines of the service's\n"
        "own trace. Nothing here is task content.\n",
        headline, stamp, k_version, summary);
}

// The ages are measured against the environment's clock, and tell a service that has stopped
// writing altogether from one where only some of the files have gone stale.
std::string add_beat_and_trace(std::string report, const Reporter& r) {
    const std::string alive = join_path(r.public_dir, "alive");
    report = append_report_section(std::move(report), "last beat and status files",
        fmt::format("alive ({} s old): {}\nstatus.json age: {} s\ntrace.log age: {} s",
                    age_text(file_age_s(alive, r.env.clock)), clean_log_text(read_file_tail(alive)),
                    age_text(file_age_s(join_path(r.public_dir, "status.json"), r.env.clock)),
                    age_text(file_age_s(join_path(r.public_dir, "trace.log"), r.env.clock))));
    return append_report_section(std::move(report), "the last 80 lines of the trace (trace.log)",
                                 last_lines_of_file(join_path(r.public_dir, "trace.log"), 80));
}

std::string add_program_processes(std::string report, const Reporter& r,
                                  const std::vector<ProcessRow>& rows) {
    // Text without a newline is returned whole, because find then gives npos and substr takes
    // everything.
    auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    // Only the heading line of this call is used. It must ask for the same columns as the calls in
    // the loop, or the heading would not fit the rows under it.
    const std::string head =
        r.ps({"-o", std::string(k_ps_columns), "-p", std::to_string(r.env.own_pid)});
    std::string body = first_line(head);
    for (const auto& row : rows) {
        // In ps's output lines[0] is the heading and lines[1] the process. With no second line the
        // process has ended since `rows` was taken, and "(gone)" keeps its place in the list.
        const auto lines =
            split_lines(r.ps({"-o", std::string(k_ps_columns), "-p", std::to_string(row.pid)}));
        body += "\n" + (lines.size() > 1 ? with_legend_state(lines[1]) : std::string("(gone)"));
    }
    return append_report_section(std::move(report),
                                 "every process of this program (STAT: R running, S sleeping, U "
                                 "waiting uninterruptibly, T stopped, Z ended, E exiting)",
                                 body);
}

// The service manager, memory, the GPU, the busiest processes.
std::string add_machine_state(std::string report, const Reporter& r) {
    // The status output also carries recent journal lines, so it is cut at 60 lines.
    report = append_report_section(std::move(report), "the service as systemd sees it",
        keep_first_lines(r.run(platform::Tool::ServiceControl,
                               {"status", std::string(k_service_unit)}, 10),
                         60));
    report = append_report_section(std::move(report), "memory (vmstat)", r.run(platform::Tool::Vmstat, {"-s"}, 10));
    // Each of the three is read by itself, so one that cannot be read leaves its note on its own
    // line and the others still appear.
    report = append_report_section(std::move(report), "memory pressure",
        fmt::format("memory: {}\ncpu: {}\nio: {}", trim_text(proc_file(r.proc("pressure/memory"))),
                    trim_text(proc_file(r.proc("pressure/cpu"))),
                    trim_text(proc_file(r.proc("pressure/io")))));
    report = append_report_section(std::move(report), "swap and memory totals (/proc/meminfo, /proc/swaps)",
                          proc_file(r.proc("meminfo")) + "\n" + proc_file(r.proc("swaps")));
    report = append_report_section(std::move(report), "the GPU's own counters",
                          "(none on this platform: the watcher reads no GPU statistics here)");
    // Names only: this file is public, and other users' command lines may hold their secrets.
    return append_report_section(std::move(report), "busiest processes by memory",
        keep_first_lines(r.ps({"-eo", "rss,pid,stat,comm", "--sort=-rss"}), 12));
}

// At most five processes to look into, the ones the cause names first.
std::vector<std::uint32_t> processes_to_inspect(const Reporter& r, const HangCause& cause,
                                                std::optional<std::uint32_t> service_pid,
                                                const std::vector<ProcessRow>& rows) {
    // Two lists are built: `candidates` gives the order of preference (the cause's processes, the
    // service, its children, then the rows), and `ours` says which of them may be looked into. A
    // silent cause names no process, so there the service comes first.
    std::vector<std::uint32_t> candidates;
    if (const auto* stuck = std::get_if<records::Stuck>(&cause)) {
        candidates = stuck->pids;
    } else if (const auto* row = std::get_if<ProcessRow>(&cause)) {
        candidates.push_back(row->pid);
    }
    std::vector<std::uint32_t> ours;
    if (service_pid) {
        candidates.push_back(*service_pid);
        ours.push_back(*service_pid);
        // pgrep -P gives direct children only; a grandchild gets in only if it is among the rows.
        const std::string children =
            r.run(platform::Tool::Pgrep, {"-P", std::to_string(*service_pid)}, 10);
        for (const auto& line : split_lines(children)) {
            if (trim_text(line).empty()) continue;
            // A line that does not parse as a number, such as a note from the tool, adds nothing.
            if (auto pid = parse_u32_text(line)) {
                candidates.push_back(*pid);
                ours.push_back(*pid);
            }
        }
    }
    for (const auto& row : rows)
        candidates.push_back(row.pid);
    // Only this program's processes and the service's children are looked into: the alarm's
    // list comes from a file the service writes, and a debugger's view of any other process
    // (its stack arguments) must not land in a public report on the service's word.
    for (const auto& row : rows)
        ours.push_back(row.pid);
    std::vector<std::uint32_t> inspect;
    for (auto pid : candidates) {
        // Pid 0 is no process that could be inspected. The own pid is left out because gdb would
        // halt the very process that is waiting for its output.
        if (pid == 0 || pid == static_cast<std::uint32_t>(r.env.own_pid)) continue;
        if (std::find(ours.begin(), ours.end(), pid) == ours.end()) continue;
        // The first mention decides the place. With the cause naming 70, 70 and 5, service 50,
        // child 61 and rows 50 and 70, the result is 70, 50, 61: 5 is not ours, and the repeats
        // are dropped.
        if (std::find(inspect.begin(), inspect.end(), pid) != inspect.end()) continue;
        inspect.push_back(pid);
        if (inspect.size() == 5) break;
    }
    return inspect;
}

std::string add_inspected_processes(std::string report, const Reporter& r,
                                    const std::vector<ProcessRow>& rows,
                                    const std::vector<std::uint32_t>& inspect,
                                    const Result<FolderHandle>& capture_dir) {
    // The first process is the likeliest culprit, so it gets the longer stack excerpt and its
    // status file as well.
    for (std::size_t position = 0; position < inspect.size(); ++position) {
        const std::uint32_t pid = inspect[position];
        const std::string id = std::to_string(pid);
        std::string name;
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const ProcessRow& x) { return x.pid == pid; });
        // A child of the service need not be among the rows; its command is then asked of ps and
        // cut at 160 characters, since it becomes part of a section heading.
        if (row != rows.end()) {
            name = row->command;
        } else {
            name = first_characters(trim_text(r.ps({"-o", "command=", "-p", id})), 160);
        }
        report = append_report_section(std::move(report), fmt::format("process {}: {}", pid, name),
                              r.ps({"-o", std::string(k_ps_columns), "-p", id}));
        report = append_report_section(std::move(report), fmt::format("process {}: threads (ps -L)", pid),
            r.ps({"-L", "-o", "pid,lwp,stat,wchan:32,pcpu,time,comm", "-p", id}));

        const std::size_t count = position == 0 ? 700 : 350;
        // The stacks are taken once and serve both the file and the excerpt, so the two show the
        // same moment and the process is halted only once.
        const std::string stacks = thread_stacks(r, pid);
        const std::string file = fmt::format("threads-{}.txt", pid);
        std::string body;
        // The folder is tested before it is used, as it may hold an error instead of a handle. The
        // file gets the complete text, readable by its owner only, while the report gets the first
        // `count` lines.
        if (capture_dir && capture_dir->create_new(file, stacks, 0600)) {
            body = keep_first_lines(stacks, count);
        } else {
            body = "(no capture) " + std::string(trim_text(stacks));
        }
        report = append_report_section(std::move(report), fmt::format("process {}: where every thread is (gdb and /proc, first {} lines)",
                                pid, count),
            body);
        if (position == 0) {
            report = append_report_section(std::move(report), fmt::format("process {}: status (/proc/{}/status)", pid, pid),
                                  proc_file(r.proc(id + "/status")));
        }
    }
    return report;
}

std::string add_kernel_and_activity(std::string report, const Reporter& r,
                                    const std::vector<ProcessRow>& rows) {
    // The kept lines are cut at 200 from the start, so in a flood of messages the earliest of the
    // five minutes stay.
    report = append_report_section(std::move(report),
                          "kernel messages about the service and memory, last 5 minutes",
                          keep_first_lines(kernel_messages(r, rows), 200));
    return append_report_section(std::move(report), "the last 25 lines of the activity log",
                                 last_lines_of_file(join_path(r.public_dir, "activity.log"), 25));
}

// Every process on the machine, for administrators only.
std::string add_system_capture(std::string report, const Reporter& r,
                               const Result<FolderHandle>& capture_dir, std::string_view stamp,
                               HangReport& result) {
    // The L makes ps print a line for each thread, so a process with eight threads appears eight
    // times with the same pid.
    const std::string everything =
        r.ps({"-eLo", "pid,tid,ppid,user,stat,wchan:32,pcpu,rss,etime,args"});
    if (capture_dir &&
        capture_dir->create_new("processes.txt", mask_operator_keys(everything), 0600)) {
        // Set only once the file has been created, so a caller can take a present path as a
        // capture that exists.
        result.system_capture = capture_dir->child("processes.txt");
        // The sentence names the compressed file, not the processes.txt written above; it holds
        // once the capture has been compressed under that name.
        report += fmt::format(
            "\nA capture of every process on the machine is in {}, beside the complete "
            "captures (administrators only).\n",
            system_capture_gz_name(stamp));
    } else {
        report += fmt::format("\n(No capture of every process: {})\n", trim_text(everything));
    }
    return report;
}

}  // namespace

std::string gdb_missing_note(std::string_view gdb, std::uint32_t pid) {
    return fmt::format(
        "(no stacks of the threads: {} is not installed. Install it (apt-get install gdb) and "
        "the next report has them; while the process is still stuck, an administrator can take "
        "them now with: gdb -batch -p {} -ex 'thread apply all bt')",
        gdb, pid);
}

// The stamp becomes part of one folder name, so it must hold no slash: mkdir makes a single level,
// and `watch_dir` has to exist already.
std::string capture_folder(const std::string& watch_dir, std::string_view stamp) {
    return join_path(watch_dir, fmt::format("hang-{}", stamp));
}

std::string system_capture_gz_name(std::string_view stamp) {
    return fmt::format("hang-report-{}-system.txt.gz", stamp);
}

HangReport write_hang_report(const std::string& public_dir, const std::string& watch_dir,
                             const HangCause& cause, std::optional<std::uint32_t> service_pid,
                             const std::vector<ProcessRow>& rows, std::string_view stamp,
                             const WatchEnv& env) {
    const Reporter r{public_dir, env};
    std::string report = report_head(cause, service_pid, stamp);
    report = add_beat_and_trace(std::move(report), r);
    report = add_program_processes(std::move(report), r, rows);
    report = add_machine_state(std::move(report), r);

    // Both the stacks and the list of all processes are created through the one handle opened
    // here, so this has to come before either of them.
    const std::string captures = capture_folder(watch_dir, stamp);
    ::mkdir(captures.c_str(), 0700);
    auto capture_dir = FolderHandle::open(captures);
    const auto inspect = processes_to_inspect(r, cause, service_pid, rows);
    report = add_inspected_processes(std::move(report), r, rows, inspect, capture_dir);
    report = add_kernel_and_activity(std::move(report), r, rows);

    HangReport result;
    // Fills in result.system_capture as a side effect, which is why `result` exists before the
    // text is finished.
    report = add_system_capture(std::move(report), r, capture_dir, stamp, result);
    report += fmt::format("The complete captures are in {} (administrators only).\n", captures);
    result.text = std::move(report);
    return result;
}

}  // namespace quil::supervise
