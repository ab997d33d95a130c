// The launchctl-shaped adapter over systemd: the program that the daemon runs as its service
// manager tool on this platform. It knows the two jobs of this program only, the service
// (`system/ai.quillon.dudo`, unit ai.quillon.dudo.service) and the watcher
// (`system/ai.quillon.dudo.watchdog`, unit ai.quillon.dudo.watchdog.timer), and answers the
// launchctl verbs the daemon uses the way launchctl does, so that the callers stay as they are:
//
//   print TARGET                 the job in launchctl's shape, with the unit's load, active and
//                                sub state; not running: exit 113, the description still printed
//   bootstrap system PLIST       start the job; already running: exit 5
//   bootout TARGET               stop the job; not running: exit 3
//   kickstart [-k] TARGET        start it, or with -k restart it
//   kill SIGNAL TARGET           signal the job's main process
//
// A job counts as loaded (running) while its unit is active, activating, reloading or
// deactivating; a stopped or failed unit is not running, and print says which. bootstrap and kickstart clear a failed unit's state
// first, so that a unit past its start limit starts when asked. Where systemd does not run, every verb fails with a
// plain sentence saying so.
//
// Thread-safety: stateless; each call runs systemctl and waits for it.
#pragma once

#include <string>
#include <vector>

namespace quil::supervise {

struct AdapterEnv {
    std::string systemctl = "/usr/bin/systemctl";
    // The folder whose existence tells that systemd is the running service manager.
    std::string systemd_runtime_dir = "/run/systemd/system";
};

struct AdapterAnswer {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// One run of the adapter with its arguments (after the program name).
[[nodiscard]] AdapterAnswer run_launchctl_adapter(const std::vector<std::string>& args,
                                                  const AdapterEnv& env = {});

}  // namespace quil::supervise
