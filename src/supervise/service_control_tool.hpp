// service-control: the small program through which the node, its watcher, its updater and the app
// drive the node's own systemd units, installed as /usr/lib/quillon-dudo/service-control (a
// folder only root can write). It knows the units of this program only and refuses every other
// name, so that what runs it as root cannot be turned against another unit:
//
//   status UNIT          the unit as systemd reports it, one "key = value" line each
//   start UNIT           start it (a unit that systemd gave up on is started all the same)
//   stop UNIT            stop it
//   restart UNIT         stop it when it runs, then start it
//   kill SIGNAL UNIT     send the signal to the unit's main process
//
// Exit statuses, so that a caller tells a failure that may pass from one that cannot:
//   0  done (status: the unit runs)
//   1  systemctl failed; trying again may help
//   3  status and kill: the unit is installed but does not run
//   4  the unit is not installed (or masked)          } these do not change by
//   64 not a use of this program (an unknown unit)    } trying again
//   69 systemd is not the running service manager     }
//
// `status` prints, in this order: the unit's name; "load state", "active state" (with its sub
// state in brackets), "state" (running, active, starting, stopping, stopped or failed), "pid"
// while a main process exists, "unit file" when known, "runs" (1 + systemd's restarts), "last
// exit code" or "last terminating signal", and "last exit reason" when systemd's result is not
// success.
//
// Thread-safety: stateless; each call runs systemctl and waits for it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quil::supervise {

// The units the tool drives: the service and the watcher's timer.
inline constexpr std::string_view k_service_unit = "ai.quillon.dudo.service";
inline constexpr std::string_view k_watchdog_unit = "ai.quillon.dudo.watchdog.timer";
inline constexpr std::array<std::string_view, 2> k_controlled_units = {k_service_unit,
                                                                       k_watchdog_unit};

inline constexpr int k_control_failed = 1;
inline constexpr int k_control_not_running = 3;
inline constexpr int k_control_not_installed = 4;
inline constexpr int k_control_usage = 64;
inline constexpr int k_control_no_systemd = 69;

// Whether an exit status of the tool says something that trying again cannot change.
[[nodiscard]] constexpr bool is_lasting_control_failure(int exit_code) {
    return exit_code == k_control_not_installed || exit_code == k_control_usage ||
           exit_code == k_control_no_systemd;
}

struct ControlToolEnv {
    std::string systemctl = "/usr/bin/systemctl";
    // The folder whose existence tells that systemd is the running service manager.
    std::string systemd_runtime_dir = "/run/systemd/system";
};

struct ControlAnswer {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// One run of the tool with its arguments (after the program name).
[[nodiscard]] ControlAnswer run_service_control_tool(const std::vector<std::string>& args,
                                                     const ControlToolEnv& env = {});

}  // namespace quil::supervise
