// Control of the service's systemd unit through service-control (service_control_tool.hpp):
// start, stop, status and the careful restart that waits for the old process to be really gone
// before starting the unit again.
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
#include "supervise/service_control_tool.hpp"
#include "trace/bounded_command.hpp"

namespace quil::supervise {

// Whether a process exists by a signal-0 probe (a refusal for lack of permission counts as
// existing).
[[nodiscard]] bool process_exists(pid_t pid);

struct ServiceControlEnv {
    platform::ToolPaths tools = platform::ToolPaths::defaults();
    // Waits and the times of the notes; service-control itself always runs on real time.
    const Clock& clock = system_clock();
    // Where the restart notes go, one whole line at a time (standard error by default).
    std::function<void(std::string_view)> note_line;
    std::function<bool(pid_t)> process_exists = supervise::process_exists;
};

// One service-control run as it ended (bounded like every run of it,
// k_service_control_limit_seconds); an error only when it could not be run or was stopped.
[[nodiscard]] Result<CommandOutput> service_control_command(const platform::ToolPaths& tools,
                                                            const std::vector<std::string>& args);
// Whether a run's wait status says something that trying again cannot change (no systemd, the
// unit not installed, a use the tool refuses).
[[nodiscard]] bool is_lasting_failure(int wait_status);

// "[<time>] service restart: <text>" and a line feed, the UTC time with milliseconds: how every
// way of restarting the service reports its steps.
[[nodiscard]] std::string restart_note_line(const Clock& clock, std::string_view text);

// Runs service-control with the arguments: its output followed by its error output, or the
// errors "cannot run <tool>" (with the system's error) and "<tool> <args> failed: <output,
// trimmed>" for any end but exit status 0.
[[nodiscard]] Result<std::string> run_service_control(const std::vector<std::string>& args,
                                                      const ServiceControlEnv& env = {});
// `service stop`: kill TERM ai.quillon.dudo.service.
[[nodiscard]] VoidResult ask_service_to_stop(const ServiceControlEnv& env = {});
// `service start`: restart ai.quillon.dudo.service.
[[nodiscard]] VoidResult restart_service_unit(const ServiceControlEnv& env = {});
// `service status`: status ai.quillon.dudo.service.
[[nodiscard]] Result<std::string> service_unit_status(const ServiceControlEnv& env = {});

// The value of the first line of a `status` answer that, trimmed, begins with "pid = ".
[[nodiscard]] std::optional<std::string> status_pid_value(std::string_view status_output);

// Stops the unit, waits (up to 70 checks 0.5 s apart) until it does not run and its old process
// is gone, starts it again with up to 10 attempts 3 s apart and notes every step as
// "[<time>] service restart: <text>". Nothing when a start attempt succeeded, else the error of
// the last attempt; a failure that trying again cannot change (no systemd, the unit not
// installed) ends the attempts at once.
[[nodiscard]] VoidResult restart_service(const ServiceControlEnv& env = {});

}  // namespace quil::supervise
