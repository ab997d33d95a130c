// The service actions an owner takes from the tray as administrator: which may start when, the
// admin helper's verb and the sentence of each, running it with administrator rights (pkexec,
// else `sudo -n` where sudo needs no password), the operator-key change, and the service manager
// probe that tells whether the service runs.
//
// Root runs only the admin helper (helper/admin_helper.hpp), with a verb its polkit action is
// named after and the few words it checks; nothing the person types or the status files hold
// becomes shell text. The key reaches the helper in a pipe on its standard input: no file holds
// it.
//
// Thread-safety: the checks and command builders are pure. run_as_administrator and
// store_operator_key block their (worker) thread. probe_service_state may be called from any
// thread; its process-wide cache is under one mutex held while the tool runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "platform/environment.hpp"
#include "platform/tool_paths.hpp"
#include "setup/privileged_install.hpp"
#include "status/status_refresh.hpp"
#include "status/status_texts.hpp"

namespace quil::app {

struct ActionDone {};
struct ActionCancelled {};
struct ActionFailed {
    std::string text;
};
using ActionOutcome = std::variant<ActionDone, ActionCancelled, ActionFailed>;

// What the tray knows of the service when an action is asked for.
struct ServiceFacts {
    bool running = false;
    bool changing = false;  // a start or stop is under way that must not be interrupted
    bool needs_key = false;
};

// Whether the action may start now (nothing else pending is checked by the caller): "updates",
// "check" and "setup" always; the others only while nothing is changing, and "start" only when
// stopped, "stop" only when running, "reset" only when no key is awaited, "tasks" with 0, 1, 2, 4,
// 8 or 16 and "aside" with 0, 1 or 2.
[[nodiscard]] bool action_allowed(AdminAction kind, std::uint8_t value, const ServiceFacts& facts);
[[nodiscard]] bool tasks_value_allowed(unsigned value);
[[nodiscard]] bool aside_value_allowed(unsigned value);

// The six `configure` options of a step-aside level with their values, in the order they are
// given: level 0 gives every line the value 0 (back to the service's own), 1 and 2 the presets.
[[nodiscard]] std::vector<std::string> aside_arguments(std::uint8_t level);

// Where the actions reach the service: the administrator roads, the admin helper and
// service-control, which tells whether the service's unit runs (at their installed places, never
// beside the app).
struct AdminEnv {
    platform::ToolPaths tools = platform::ToolPaths::installed();
    std::string helper = std::string(k_installed_admin_helper);
    const platform::Environment* env = &platform::process_environment();
    const Clock* clock = &system_clock();
};

// One command to run as administrator: the helper's arguments, the sentence for app.log (the
// prompt itself shows the policy's message of the helper's action), and the programs root runs
// for it, which must be root's alone (platform/root_owned_path.hpp).
struct AdminCommand {
    std::vector<std::string> argv;
    std::string prompt;
    std::vector<std::string> programs;
};

// The command of kinds start, stop, reset, updates, check, tasks and aside (not setup).
[[nodiscard]] AdminCommand admin_command(AdminAction kind, std::uint8_t value, const AdminEnv& env);
// The key change's command: the helper's "operator-key", reading the key on its standard input.
[[nodiscard]] AdminCommand key_change_command(const AdminEnv& env);

// Runs the command with administrator rights and waits for it: pkexec when it is installed and
// has an agent to ask through, else `sudo -n` where sudo runs the helper without a password.
// `stdin_fd` (or the null device when -1) becomes the helper's standard input and, with its two
// other streams, all it inherits. Done on exit status 0; Cancelled when the person dismissed the
// prompt; Failed with the cause when no road could run the helper ("no polkit authentication
// agent is running", "pkexec is not installed", "not authorized", each with what to do; also
// written to app.log), or with the command's last words (trimmed, at most 160 characters). A
// program of the command that someone other than root could have changed is not run, and no
// prompt is shown: Failed with "refusing to run {path} as administrator: {why}".
[[nodiscard]] ActionOutcome run_as_administrator(const AdminCommand& command, const AdminEnv& env,
                                                 int stdin_fd = -1);

// Kinds start..check, tasks and aside: builds and runs the command.
[[nodiscard]] ActionOutcome run_admin_action(AdminAction kind, std::uint8_t value,
                                             const AdminEnv& env);

// The key change's worker: the key goes into a pipe that becomes the helper's standard input.
[[nodiscard]] ActionOutcome store_operator_key(std::string key, const AdminEnv& env);

// The key check of the change, on the key as pasted: none when it may go ahead, else the notice.
[[nodiscard]] std::optional<std::string> key_change_notice(std::string_view trimmed_key);

// The notice for an action's end: "Cancelled. Nothing was changed." (not an error) or the
// action's failure phrase, ": " and the text in plain words (an error); none for Done.
struct NoticeText {
    std::string text;
    bool is_error = false;
};
[[nodiscard]] std::optional<NoticeText> outcome_notice(AdminAction kind,
                                                       const ActionOutcome& outcome);

// systemd's answer for the service (through service-control), reused while it is younger than
// `max_age_seconds` whole seconds (0 always asks).
[[nodiscard]] LaunchdState probe_service_state(std::uint64_t max_age_seconds,
                                               const platform::ToolPaths& tools,
                                               const Clock& clock = system_clock());
// The answer of one `status` run of service-control: exit status 0 and the line "state =
// running" → running, 0 otherwise (starting or stopping) → loaded, 3 (installed, not running) or
// 4 (not installed) → not_loaded, anything else undetermined.
[[nodiscard]] LaunchdState service_state_from_status(int exit_code, std::string_view out);
// Forgets the cached answer (tests, and a fresh start of the tray).
void forget_service_probe();

}  // namespace quil::app
