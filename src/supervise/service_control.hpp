// Control of the service's job through the service manager tool (`launchctl`; on this platform
// the launchctl-shaped adapter over systemd): start, stop, status and the careful restart that
// waits for the old process to be really gone before loading the job again.
//
// Thread-safety: stateless; every call blocks its thread while the tool runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/tool_paths.hpp"
#include "trace/bounded_command.hpp"

namespace quil::supervise {

// Whether a process exists by a signal-0 probe (a refusal for lack of permission counts as
// existing).
[[nodiscard]] bool process_exists(pid_t pid);

struct ServiceControlEnv {
    platform::ToolPaths tools = platform::ToolPaths::defaults();
    // Waits and the times of the notes; launchctl itself always runs on real time.
    const Clock& clock = system_clock();
    // Where the restart notes go, one whole line at a time (standard error by default).
    std::function<void(std::string_view)> note_line;
    std::function<bool(pid_t)> process_exists = supervise::process_exists;
};

// One launchctl run as it ended (bounded like every launchctl run, k_launchctl_limit_seconds);
// an error only when it could not be run or was stopped.
[[nodiscard]] Result<CommandOutput> launchctl_command(const platform::ToolPaths& tools,
                                                      const std::vector<std::string>& args);

// "[<time>] service restart: <text>" and a line feed, the UTC time with milliseconds: how every
// way of restarting the service reports its steps.
[[nodiscard]] std::string restart_note_line(const Clock& clock, std::string_view text);

// Runs launchctl with the arguments: its output followed by its error output, or the errors
// "cannot run <launchctl>" (with the system's error) and "<launchctl> <args> failed: <output,
// trimmed>" for any end but exit status 0.
[[nodiscard]] Result<std::string> run_launchctl(const std::vector<std::string>& args,
                                                const ServiceControlEnv& env = {});
// `service stop`: kill TERM system/ai.quillon.dudo.
[[nodiscard]] VoidResult launchctl_kill_term(const ServiceControlEnv& env = {});
// `service start`: kickstart -k system/ai.quillon.dudo.
[[nodiscard]] VoidResult launchctl_kickstart(const ServiceControlEnv& env = {});
// `service status`: print system/ai.quillon.dudo.
[[nodiscard]] Result<std::string> launchctl_print(const ServiceControlEnv& env = {});

// The value of the first line of a `print` answer that, trimmed, begins with "pid = ".
[[nodiscard]] std::optional<std::string> print_pid_value(std::string_view print_output);

// Stops the job, waits (up to 70 checks 0.5 s apart) until it is not loaded and its old process
// is gone, loads it again with up to 10 attempts 3 s apart and notes every step as
// "[<time>] service restart: <text>". Nothing when a load attempt succeeded, else the error of
// the last attempt.
[[nodiscard]] VoidResult restart_service(const ServiceControlEnv& env = {});

}  // namespace quil::supervise
