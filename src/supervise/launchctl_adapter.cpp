/*
 * Answers launchctl command lines on a systemd machine by running systemctl on two fixed units. A
 * call is checked in stages: that there are arguments, that systemd is there, then the verb with
 * its argument count, then the job it names. Verbs that depend on the job's present state first
 * read it through `systemctl show`. Each path ends in an AdapterAnswer with an exit code and the
 * two output texts, so nothing is printed here.
 */
#include "supervise/launchctl_adapter.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <optional>

#include "base/text.hpp"
#include "supervise/package_install.hpp"
#include "trace/bounded_command.hpp"

namespace quil::supervise {

namespace {

// systemctl stop waits for the unit's own stop timeout; this bounds a hung systemd.
constexpr unsigned k_systemctl_limit_seconds = 150;

struct Job {
    std::string label;
    std::string unit;
};

// Each target is matched against this list, so no other unit name can reach systemctl through the
// verbs. A new job has to be added here, and in the texts that name the known ones.
const std::vector<Job>& jobs() {
    static const std::vector<Job> list = {
        {"ai.quillon.dudo", "ai.quillon.dudo.service"},
        {"ai.quillon.dudo.watchdog", "ai.quillon.dudo.watchdog.timer"},
    };
    return list;
}

// "system/" is seven characters, so "system/ai.quillon.dudo" leaves "ai.quillon.dudo". The
// comparison is for equality; otherwise this label, which is also the beginning of the watchdog's,
// could pick the wrong unit.
std::optional<Job> job_for_target(std::string_view target) {
    if (!starts_with(target, "system/")) return std::nullopt;
    target.remove_prefix(7);
    for (const auto& job : jobs()) {
        if (job.label == target) return job;
    }
    return std::nullopt;
}

// Only the file's name counts and the file is not opened: "/x/ai.quillon.dudo.plist" loses its
// folder and the six characters of ".plist", and is then looked up like a target.
std::optional<Job> job_for_plist(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.ends_with(".plist")) return std::nullopt;
    name.remove_suffix(6);
    return job_for_target("system/" + std::string(name));
}

AdapterAnswer answer(int code, std::string out, std::string err = {}) {
    return AdapterAnswer{code, std::move(out), std::move(err)};
}

struct Systemctl {
    const AdapterEnv& env;

    // Nothing, or the failure as a one-line text.
    std::optional<std::string> run(const std::vector<std::string>& args,
                                   std::string* out = nullptr) const {
        auto ran = run_bounded_command(env.systemctl, args, k_systemctl_limit_seconds);
        if (!ran) return ran.error().chain_text();
        // The output is handed over before the exit status is judged, so it is filled even when
        // the call is then reported as failed.
        if (out) *out = ran->stdout_bytes;
        // WEXITSTATUS means something only after WIFEXITED; a systemctl ended by a signal counts
        // as a failure too.
        if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0) return std::nullopt;
        // What was written to standard error comes first. A tool that printed nothing still yields
        // a reason, made from its exit status.
        std::string text(trim_text(lossy_utf8(ran->stderr_bytes + ran->stdout_bytes)));
        if (text.empty()) text = exit_status_text(ran->status);
        return text;
    }

    // `failure` must not be null, as it is written when the call fails. A unit that systemd does
    // not know is no failure: show succeeds and reports it in LoadState.
    std::optional<std::map<std::string, std::string>> show(const Job& job,
                                                           std::string* failure) const {
        std::string out;
        if (auto failed = run({"show", job.unit, "--no-pager",
                               "-p", "LoadState,ActiveState,SubState,MainPID,NRestarts,"
                                     "ExecMainStatus,ExecMainCode,Result,FragmentPath,ExecMainStartTimestamp"},
                              &out)) {
            *failure = *failed;
            return std::nullopt;
        }
        std::map<std::string, std::string> props;
        for (std::string_view rest = out; !rest.empty();) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            // The split is at the first "=", so a value that contains one stays whole; a line
            // without any is skipped.
            if (const auto eq = line.find('='); eq != std::string_view::npos) {
                props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
            }
            // The last line may lack a newline. Without this break, npos + 1 would wrap to 0,
            // nothing would be removed and the loop would never end.
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return props;
    }
};

// Loaded in launchctl's sense, which here means running or changing state. A unit whose LoadState
// is "loaded" but which is inactive or failed gives false, and so does a missing ActiveState.
bool is_loaded(const std::map<std::string, std::string>& props) {
    const auto it = props.find("ActiveState");
    if (it == props.end()) return false;
    return it->second == "active" || it->second == "activating" || it->second == "reloading" ||
           it->second == "deactivating";
}

std::string value_of(const std::map<std::string, std::string>& props, const std::string& key) {
    const auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

AdapterAnswer not_found(const Job& job) {
    return answer(113, "",
                  fmt::format("Could not find service \"{}\" in domain for system\n", job.label));
}

// The job as launchctl would describe it, with the unit's load, active and sub state as systemd
// reports them. Only a running job (active, activating, reloading, deactivating) prints with
// success; for any other the description still goes to standard output, so that a reader sees
// a unit that is loaded and failed as such rather than as missing.
AdapterAnswer print(const Systemctl& sc, const Job& job) {
    std::string failure;
    const auto props = sc.show(job, &failure);
    if (!props) return answer(1, "", fmt::format("systemctl show {} failed: {}\n", job.unit, failure));
    const std::string load = value_of(*props, "LoadState");
    const std::string active = value_of(*props, "ActiveState");
    const std::string sub = value_of(*props, "SubState");
    // Also the answer for states that no branch below names, such as "reloading". An active timer,
    // with sub state "waiting", gets it as well.
    std::string state = "waiting";
    if (active == "active" && (sub == "running" || sub == "waiting" || sub == "exited")) {
        state = sub == "running" ? "running" : "waiting";
    } else if (active == "activating") {
        state = "spawn scheduled";
    } else if (active == "deactivating") {
        state = "exiting";
    } else if (active == "failed") {
        // Has to come before the is_loaded test, which is false for a failed unit and would turn
        // it into "not running".
        state = "failed";
    } else if (!is_loaded(*props)) {
        state = "not running";
    }
    std::string text = fmt::format("system/{} = {{\n\tactive count = 1\n\tpath = {}\n"
                                   "\ttype = LaunchDaemon\n\tstate = {}\n\n\tunit = {} ({}, {}, {})\n",
                                   job.label, value_of(*props, "FragmentPath"), state, job.unit,
                                   load, active, sub);
    // systemd gives 0 when there is no main process, and a timer has no such property at all; both
    // leave the pid line out.
    const std::string pid = value_of(*props, "MainPID");
    if (!pid.empty() && pid != "0") text += fmt::format("\tpid = {}\n", pid);
    // Counts the first start along with the restarts: "3" prints as 4 runs, and a missing value as
    // 1.
    std::uint64_t restarts = 0;
    for (char c : value_of(*props, "NRestarts")) {
        if (c >= '0' && c <= '9') restarts = restarts * 10 + static_cast<std::uint64_t>(c - '0');
    }
    text += fmt::format("\truns = {}\n", restarts + 1);
    const std::string code = value_of(*props, "ExecMainCode");
    const std::string status = value_of(*props, "ExecMainStatus");
    // The numbers are the child codes of waitid: 1 exited, 2 killed, 3 killed with a core dump.
    // They decide whether the status is an exit code or a signal number.
    if (code == "1" || code == "exited") {
        text += fmt::format("\tlast exit code = {}\n", status);
    } else if (code == "2" || code == "3" || code == "killed" || code == "dumped") {
        text += fmt::format("\tlast terminating signal = {}\n", status);
    } else {
        text += "\tlast exit code = (never exited)\n";
    }
    const std::string result = value_of(*props, "Result");
    if (!result.empty() && result != "success") {
        text += fmt::format("\tlast exit reason = {}\n", result);
    }
    text += "}\n";
    if (is_loaded(*props)) return answer(0, std::move(text));
    // Both remaining answers carry 113, so only the error text tells a unit that systemd has not
    // loaded from one that is merely not running.
    if (load != "loaded") {
        return answer(113, std::move(text),
                      fmt::format("Could not find service \"{}\" in domain for system\n",
                                  job.label));
    }
    return answer(113, std::move(text),
                  fmt::format("Service \"{}\" is loaded but not running ({}, {})\n", job.label,
                              active, sub));
}

// Takes a name in either case, with or without "SIG", or a number: "sigterm" becomes "SIGTERM",
// then "TERM", and is found, as is "15". USR1 and USR2 go by name only; their numbers differ
// between macOS and Linux.
std::optional<std::string> signal_name(std::string_view given) {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"HUP", "SIGHUP"},   {"1", "SIGHUP"},   {"INT", "SIGINT"},   {"2", "SIGINT"},
        {"QUIT", "SIGQUIT"}, {"3", "SIGQUIT"},  {"KILL", "SIGKILL"}, {"9", "SIGKILL"},
        {"USR1", "SIGUSR1"}, {"USR2", "SIGUSR2"}, {"TERM", "SIGTERM"}, {"15", "SIGTERM"},
    };
    std::string upper;
    for (char c : given)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (starts_with(upper, "SIG")) upper.erase(0, 3);
    const auto it = names.find(upper);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

constexpr std::string_view k_usage =
    "Usage: launchctl print|bootstrap|bootout|kickstart|kill ... (this adapter drives the "
    "systemd units of Quillon Dudo: ai.quillon.dudo.service and ai.quillon.dudo.watchdog.timer)\n";

}  // namespace

AdapterAnswer run_launchctl_adapter(const std::vector<std::string>& args, const AdapterEnv& env) {
    if (args.empty()) return answer(64, "", std::string(k_usage));
    struct stat st {};
    // Checked before any verb is looked at, so on a machine without systemd each call that has
    // arguments gets 69 and this explanation, even one with an unknown verb.
    if (::stat(env.systemd_runtime_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(env.systemctl.c_str(), X_OK) != 0) {
        return answer(69, "",
                      "launchctl: systemd is not running on this machine, so the Quillon Dudo "
                      "service cannot be controlled here; start `quillon-dudo service run` "
                      "another way\n");
    }
    const Systemctl sc{env};
    const std::string& verb = args[0];
    auto unknown_target = [&](std::string_view t) {
        return answer(64, "", fmt::format("launchctl: unknown job {} (known: system/ai.quillon.dudo, "
                                          "system/ai.quillon.dudo.watchdog)\n", t));
    };
    // A show that fails reads as not loaded: bootstrap then goes on to the start, whose own
    // failure is reported, while bootout and kill answer that there is no such job.
    auto loaded = [&](const Job& job) {
        std::string failure;
        const auto props = sc.show(job, &failure);
        return props && is_loaded(*props);
    };
    auto systemctl_failed = [&](const std::vector<std::string>& call, const std::string& why) {
        std::string joined;
        for (const auto& a : call)
            joined += (joined.empty() ? "" : " ") + a;
        return answer(1, "", fmt::format("systemctl {} failed: {}\n", joined, why));
    };
    auto act = [&](const std::vector<std::string>& call) {
        if (auto failed = sc.run(call)) return systemctl_failed(call, *failed);
        return answer(0, "");
    };
    // A start asked for by name is meant: a unit that systemd gave up on after too many failed
    // starts in a row (its start limit) is started all the same, as launchctl would.
    auto start = [&](const std::string& how, const Job& job) {
        (void)sc.run({"reset-failed", job.unit});
        // Only this call decides the answer; the outcome of reset-failed is dropped.
        return act({how, job.unit});
    };

    if (verb == "print" && args.size() == 2) {
        const auto job = job_for_target(args[1]);
        if (!job) return unknown_target(args[1]);
        return print(sc, *job);
    }
    if (verb == "bootstrap" && args.size() == 3 && args[1] == "system") {
        const auto job = job_for_plist(args[2]);
        if (!job) return unknown_target(args[2]);
        // A job that is already up is refused with launchctl's own code and wording rather than
        // started a second time.
        if (loaded(*job)) {
            return answer(5, "", "Bootstrap failed: 5: Input/output error\n");
        }
        return start("start", *job);
    }
    if (verb == "bootout" && args.size() == 2) {
        const auto job = job_for_target(args[1]);
        if (!job) return unknown_target(args[1]);
        if (!loaded(*job)) return answer(3, "", "Boot-out failed: 3: No such process\n");
        // Stops the unit without disabling it, so an enabled unit comes back at the next boot.
        return act({"stop", job->unit});
    }
    if (verb == "kickstart" && (args.size() == 2 || (args.size() == 3 && args[1] == "-k"))) {
        // The target is the last argument in both forms. With -k the unit is restarted, which in
        // systemd also starts one that was stopped.
        const auto job = job_for_target(args.back());
        if (!job) return unknown_target(args.back());
        return start(args.size() == 3 ? "restart" : "start", *job);
    }
    if (verb == "kill" && args.size() == 3) {
        const auto job = job_for_target(args[2]);
        if (!job) return unknown_target(args[2]);
        // The signal is judged before the job's state, so an unknown one gives 64 whether or not
        // the job is running.
        const auto sig = signal_name(args[1]);
        if (!sig) return answer(64, "", fmt::format("launchctl: unknown signal {}\n", args[1]));
        if (!loaded(*job)) return not_found(*job);
        // Without --kill-whom=main, systemctl would signal every process of the unit, the
        // service's children included.
        return act({"kill", "--kill-whom=main", "--signal=" + *sig, job->unit});
    }
    // A known verb with the wrong number of arguments ends here too, since each branch above tests
    // the count along with the name.
    return answer(64, "", std::string(k_usage));
}

}  // namespace quil::supervise
