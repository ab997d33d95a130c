/*
 * Turns one command line into systemctl calls and one ControlAnswer; nothing is printed here, the
 * caller writes out the two texts. run_service_control_tool goes through its refusals in a fixed
 * order: the shape of the arguments, the unit's name, the signal, the presence of systemd, then
 * the unit's load state as read by Systemctl::show. What passes is answered from those properties
 * (status) or by further calls through Systemctl::run. The properties are read once per run, so
 * every later decision rests on that one snapshot.
 */
#include "supervise/service_control_tool.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/text.hpp"
#include "supervise/package_install.hpp"
#include "trace/bounded_command.hpp"

namespace quil::supervise {

namespace {

// systemctl stop waits for the unit's own stop timeout; this bounds a hung systemd.
constexpr unsigned k_systemctl_limit_seconds = 150;

using Properties = std::map<std::string, std::string>;

// The match is exact and case-sensitive: "ai.quillon.dudo" without its ".service" is refused.
bool is_controlled(std::string_view unit) {
    return std::find(k_controlled_units.begin(), k_controlled_units.end(), unit) !=
           k_controlled_units.end();
}

ControlAnswer answer(int code, std::string out, std::string err = {}) {
    return ControlAnswer{code, std::move(out), std::move(err)};
}

// The systemctl call as one line, for its failure text.
std::string systemctl_call_text(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// Holds a reference to the environment and so must not outlive it; run_service_control_tool keeps
// one on its stack for the length of a call.
struct Systemctl {
    const ControlToolEnv& env;

    // Nothing, or the failure as a one-line text.
    std::optional<std::string> run(const std::vector<std::string>& args,
                                   std::string* out = nullptr) const {
        auto ran = run_bounded_command(env.systemctl, args, k_systemctl_limit_seconds);
        // Without a result there is no exit status or output to look at, so the error's own chain
        // becomes the text.
        if (!ran) return ran.error().chain_text();
        // Filled before the exit status is judged, so it may hold output of a failed call; callers
        // look at the returned text first.
        if (out) *out = ran->stdout_bytes;
        // WEXITSTATUS has a meaning only after WIFEXITED holds, and a systemctl that was ended by
        // a signal counts as failed.
        if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0) return std::nullopt;
        // Both streams go into the text, stderr first. When they are blank, the exit status is put
        // into words, so that the failure line still says something.
        std::string text(trim_text(lossy_utf8(ran->stderr_bytes + ran->stdout_bytes)));
        if (text.empty()) text = exit_status_text(ran->status);
        return text;
    }

    // Asks for a fixed set of properties in one call and gives them by name. On failure the result
    // is empty and the reason is in *failure, which must not be null; on success *failure is left
    // as it was.
    std::optional<Properties> show(std::string_view unit, std::string* failure) const {
        std::string out;
        if (auto failed = run({"show", std::string(unit), "--no-pager", "-p",
                               "LoadState,ActiveState,SubState,MainPID,NRestarts,ExecMainStatus,"
                               "ExecMainCode,Result,FragmentPath"},
                              &out)) {
            *failure = *failed;
            return std::nullopt;
        }
        Properties props;
        // Takes one line per turn and splits it at its first "=", so a value that holds "=" itself
        // stays whole. "MainPID=812" gives the key "MainPID" with the value "812"; a line without
        // "=" is skipped.
        for (std::string_view rest = out; !rest.empty();) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            if (const auto eq = line.find('='); eq != std::string_view::npos) {
                props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
            }
            // Ends the loop on a last line without a newline. Going on would wrap npos + 1 to 0,
            // remove nothing and read the same line forever.
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return props;
    }
};

// An absent property reads the same as an empty one, so callers need one test for both.
std::string value_of(const Properties& props, const std::string& key) {
    const auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

// A unit whose process exists or is being started or stopped by systemd.
bool is_running(const Properties& props) {
    // A timer that waits for its turn is "active" and so counts as running. "inactive", "failed"
    // and an absent state do not.
    const std::string active = value_of(props, "ActiveState");
    return active == "active" || active == "activating" || active == "reloading" ||
           active == "deactivating";
}

// The one word for people: running, starting, stopping, stopped or failed (a timer that waits
// for its next turn is "active").
std::string state_word(const Properties& props) {
    const std::string active = value_of(props, "ActiveState");
    const std::string sub = value_of(props, "SubState");
    // The sub state tells a live process from a unit that is merely active: active/running gives
    // "running", while a timer's active/waiting gives "active".
    if (active == "active" || active == "reloading") return sub == "running" ? "running" : "active";
    if (active == "activating") return "starting";
    if (active == "deactivating") return "stopping";
    if (active == "failed") return "failed";
    return "stopped";
}

std::string status_text(std::string_view unit, const Properties& props) {
    std::string text = fmt::format("{}\n\tload state = {}\n\tactive state = {} ({})\n\tstate = {}\n",
                                   unit, value_of(props, "LoadState"),
                                   value_of(props, "ActiveState"), value_of(props, "SubState"),
                                   state_word(props));
    const std::string pid = value_of(props, "MainPID");
    // systemd reports a MainPID of 0 when the unit has no main process.
    if (!pid.empty() && pid != "0") text += fmt::format("\tpid = {}\n", pid);
    const std::string file = value_of(props, "FragmentPath");
    if (!file.empty()) text += fmt::format("\tunit file = {}\n", file);
    std::uint64_t restarts = 0;
    // Reads the digits by hand, so an absent or empty count is 0 and cannot throw. NRestarts=2 is
    // printed as "runs = 3": the first start and two restarts.
    for (char c : value_of(props, "NRestarts")) {
        if (c >= '0' && c <= '9') restarts = restarts * 10 + static_cast<std::uint64_t>(c - '0');
    }
    text += fmt::format("\truns = {}\n", restarts + 1);
    const std::string code = value_of(props, "ExecMainCode");
    const std::string status = value_of(props, "ExecMainStatus");
    // systemctl show gives ExecMainCode as the number of the child's end: 1 exited, 2 killed, 3
    // killed with a core dump. The words are accepted too. ExecMainStatus is an exit code in the
    // first case and a signal number in the other two; anything else, such as 0, means that no end
    // is on record.
    if (code == "1" || code == "exited") {
        text += fmt::format("\tlast exit code = {}\n", status);
    } else if (code == "2" || code == "3" || code == "killed" || code == "dumped") {
        text += fmt::format("\tlast terminating signal = {}\n", status);
    } else {
        text += "\tlast exit code = (never exited)\n";
    }
    const std::string result = value_of(props, "Result");
    if (!result.empty() && result != "success") {
        text += fmt::format("\tlast exit reason = {}\n", result);
    }
    return text;
}

// Maps a signal's name or number to the full name that systemctl is given, or to nothing when it
// is not in the table. The table is the whole choice: USR1 and USR2 are known by name but not by
// number.
std::optional<std::string> signal_name(std::string_view given) {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"HUP", "SIGHUP"},   {"1", "SIGHUP"},   {"INT", "SIGINT"},   {"2", "SIGINT"},
        {"QUIT", "SIGQUIT"}, {"3", "SIGQUIT"},  {"KILL", "SIGKILL"}, {"9", "SIGKILL"},
        {"USR1", "SIGUSR1"}, {"USR2", "SIGUSR2"}, {"TERM", "SIGTERM"}, {"15", "SIGTERM"},
    };
    std::string upper;
    for (char c : given)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // One "SIG" is dropped after the upper-casing, so "term", "SIGTERM", "sigterm" and "15" all
    // end as "SIGTERM".
    if (starts_with(upper, "SIG")) upper.erase(0, 3);
    const auto it = names.find(upper);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

std::string usage() {
    std::string units;
    for (const auto u : k_controlled_units)
        units += (units.empty() ? "" : ", ") + std::string(u);
    return fmt::format(
        "Usage: service-control status|start|stop|restart UNIT\n"
        "       service-control kill SIGNAL UNIT\n"
        "Drives the systemd units of Quillon Dudo: {}.\n",
        units);
}

}  // namespace

ControlAnswer run_service_control_tool(const std::vector<std::string>& args,
                                       const ControlToolEnv& env) {
    // The sizes are tested before args[0] is read, so an empty argument list ends in the usage
    // text. Both shapes have the unit as their last argument.
    const bool one_unit = args.size() == 2 && (args[0] == "status" || args[0] == "start" ||
                                               args[0] == "stop" || args[0] == "restart");
    const bool kill = args.size() == 3 && args[0] == "kill";
    if (!one_unit && !kill) return answer(k_control_usage, "", usage());
    const std::string& unit = args.back();
    // Comes before any systemctl call, so the name handed on is one of the two fixed ones and can
    // be neither another unit nor an option.
    if (!is_controlled(unit)) {
        return answer(k_control_usage, "",
                      fmt::format("{} is not a unit of Quillon Dudo\n{}", unit, usage()));
    }
    std::optional<std::string> signal;
    if (kill) {
        signal = signal_name(args[1]);
        if (!signal) {
            return answer(k_control_usage, "", fmt::format("unknown signal {}\n", args[1]));
        }
    }
    struct stat st {};
    // Both must hold: systemd's runtime folder exists and systemctl can be executed. Tested ahead
    // of the first call, so that this lasting condition gets its own exit status and not that of a
    // failure worth trying again.
    if (::stat(env.systemd_runtime_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(env.systemctl.c_str(), X_OK) != 0) {
        return answer(k_control_no_systemd, "",
                      "systemd is not running on this machine, so the Quillon Dudo service "
                      "cannot be controlled here; start `quillon-dudo service run` another way\n");
    }
    const Systemctl sc{env};
    std::string failure;
    const auto props = sc.show(unit, &failure);
    if (!props) {
        return answer(k_control_failed, "",
                      fmt::format("systemctl show {} failed: {}\n", unit, failure));
    }
    const std::string load = value_of(*props, "LoadState");
    // systemctl show succeeds for a unit it does not know and says so in LoadState, so the exit
    // status alone would not reveal it.
    if (load == "not-found") {
        return answer(k_control_not_installed, "", fmt::format("{} is not installed\n", unit));
    }
    if (load == "masked") {
        return answer(k_control_not_installed, "",
                      fmt::format("{} is masked: `systemctl unmask {}` makes it usable again\n",
                                  unit, unit));
    }
    // Runs the one call that decides the answer: silent with 0 when it succeeds, otherwise
    // k_control_failed with the call and its failure text.
    auto act = [&](const std::vector<std::string>& call) {
        if (auto failed = sc.run(call)) {
            return answer(k_control_failed, "",
                          fmt::format("systemctl {} failed: {}\n", systemctl_call_text(call),
                                      *failed));
        }
        return answer(0, "");
    };

    const std::string& verb = args[0];
    if (verb == "status") {
        // A unit file that systemd could not load counts as failed even though the unit exists.
        // The status text is given in all three cases, so a caller can show it whatever the exit
        // code.
        const int code = load != "loaded"    ? k_control_failed
                         : is_running(*props) ? 0
                                              : k_control_not_running;
        return answer(code, status_text(unit, *props));
    }
    if (verb == "start" || verb == "restart") {
        // A start asked for by name is meant: a unit that systemd gave up on after too many
        // failed starts in a row (its start limit) is started all the same.
        (void)sc.run({"reset-failed", unit});
        // The result of reset-failed is dropped above; this call alone decides the answer.
        return act({verb, unit});
    }
    // Goes to systemctl whether or not the unit runs, so k_control_not_running is not an answer to
    // stop.
    if (verb == "stop") return act({"stop", unit});
    // Only kill gets this far, which is also why *signal below holds a value.
    if (!is_running(*props)) {
        return answer(k_control_not_running, "", fmt::format("{} does not run\n", unit));
    }
    // Without --kill-whom=main systemctl would signal every process of the unit, its children
    // included.
    return act({"kill", "--kill-whom=main", "--signal=" + *signal, unit});
}

}  // namespace quil::supervise
