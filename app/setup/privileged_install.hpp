// The root part of a first installation and the road to root that every administrator step of
// the app takes.
//
// The app never runs a shell or a program of its choosing as root: it asks pkexec (or, where
// pkexec cannot ask and sudo can run it without a password, `sudo -n`) to run the admin helper
// (helper/admin_helper.hpp) with a verb, and the polkit policy shipped with the app names the
// action and the sentence of the prompt. For a first installation the helper runs one fixed
// shell script that installs the node's package, stores the operator key through the daemon's
// `configure`, restarts the service and records every step in the setup log.
//
// Root never opens a path in the person's folder: the app opens the setup log itself (refusing
// links) and hands it to the helper as its standard output, which the script keeps as
// descriptor 3. The operator key travels in a pipe as the helper's standard input: no file holds
// it, so nothing of it is left on disk when the app ends while the prompt waits. The helper's
// standard error comes back to the app through a pipe: the failure sentence of a step and the
// result line.
#pragma once

#include <chrono>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "config/paths.hpp"
#include "platform/environment.hpp"
#include "platform/tool_paths.hpp"
#include "setup/app_folders.hpp"
#include "supervise/package_install.hpp"

namespace quil::app {

struct InstallCancelled {};
struct InstallDone {};
struct InstallFailed {
    std::string text;
};
using InstallOutcome = std::variant<InstallCancelled, InstallDone, InstallFailed>;

inline constexpr std::string_view k_setup_marker = "/run/ai.quillon.dudo.setup";
inline constexpr std::string_view k_configure_program = k_installed_program;
inline constexpr std::string_view k_service_program = k_installed_program;
inline constexpr std::string_view k_result_marker = "__QUIL_RC=";
inline constexpr std::string_view k_node_package_name = "quillon-dudo";
inline constexpr std::string_view k_app_package_name = "quillon-dudo-app";
// Where the app's package installs the admin helper: a folder only root can change. The polkit
// policy's actions name this path.
inline constexpr std::string_view k_installed_admin_helper = "/usr/lib/quillon-dudo/admin-helper";
// The app's own program once its package is installed.
inline constexpr std::string_view k_installed_app = "/usr/bin/quillon-dudo-app";

// What the privileged part reaches: on the app's side the administrator roads (pkexec, sudo)
// and the helper; on the helper's side the outside programs (apt-get, dpkg-deb,
// service-control, ps) and the daemon's places.
struct PrivilegedEnv {
    platform::ToolPaths tools = platform::ToolPaths::installed();
    std::string helper = std::string(k_installed_admin_helper);
    std::string dpkg_deb = "/usr/bin/dpkg-deb";
    // Where the helper copies the packages before it checks and installs them: root's alone.
    std::string staging_root = "/run";
    std::string configure_program = std::string(k_configure_program);
    std::string service_program = std::string(k_service_program);
    std::string marker_path = std::string(k_setup_marker);
    std::string public_folder = default_public_folder();
    const platform::Environment* env = &platform::process_environment();
    const Clock* clock = &system_clock();
    // A short pause before the system prompt, so that the window has let go of the keyboard.
    std::chrono::milliseconds prompt_delay{300};
};

// One run of a program through an administrator road (pkexec, or sudo with "-n" in front of the
// arguments): the descriptors become its standard input and output (the null device for -1), its
// standard error comes back as text.
struct ElevatedRun {
    bool started = false;
    std::string start_error;
    int status = -1;   // exit status, or -1 when it ended on a signal
    std::string text;  // its standard error, invalid UTF-8 replaced
};
[[nodiscard]] ElevatedRun run_elevated(const std::string& road, std::vector<std::string> args,
                                       int stdin_fd, int stdout_fd);

// How asking for administrator rights for the helper ended.
struct Elevation {
    enum class End {
        ran,             // the helper ran; `text` holds what it wrote, ending in its result line
        cancelled,       // the person dismissed the prompt
        not_authorized,  // a wrong password, or polkit does not allow this account the action
        no_agent,        // no polkit authentication agent runs in this session, and sudo cannot
        no_pkexec,       // pkexec is not installed, and sudo cannot
        failed,          // the road itself failed; `text` holds its words
    };
    End end = End::failed;
    std::string text;
    std::string road;  // "pkexec" or "sudo -n"
};

// Runs the helper with the arguments as root: through pkexec (never its text agent: the app has
// no terminal), else through `sudo -n` where sudo says it would run the helper without a
// password; with `sudo_only`, through sudo alone.
[[nodiscard]] Elevation run_helper_elevated(const std::string& helper,
                                            const platform::ToolPaths& tools,
                                            const std::vector<std::string>& args, int stdin_fd,
                                            int stdout_fd, bool sudo_only = false);

// The reason for a road that did not run the helper, with what to do about it, beginning in
// lower case ("no polkit authentication agent is running, ..."); empty for ran and cancelled.
[[nodiscard]] std::string elevation_failure(const Elevation& e);

// The last non-empty line of a text, trimmed.
[[nodiscard]] std::string last_line(std::string_view text);

// A pipe holding the key and a line feed, its writing end closed: the read end, for the
// administrator step's standard input. Fails with the system's error text.
[[nodiscard]] Result<UniqueFd> key_pipe(std::string_view key);

// Removes from the app's folder the key files that versions which handed the key through a file
// left there ("quillon-edge-key-{pid}-{n}"); the number removed.
std::size_t remove_stale_key_files(const std::string& folder);

// s in single quotes, each single quote inside written '\''.
[[nodiscard]] std::string shell_quote(std::string_view s);

// The script the helper runs as root, for the setup log's path (as text, for its messages) and
// the packages (root's own copies, named by absolute paths). The key is its standard input, the
// setup log its descriptor 3.
[[nodiscard]] std::string build_install_script(const std::string& log_path,
                                              const std::vector<std::string>& packages,
                                              const PrivilegedEnv& penv);

// The outcome from what the privileged side wrote to its standard error, when the result
// marker is there; none when it is not.
[[nodiscard]] std::optional<InstallOutcome> outcome_from_marker(std::string_view text);

// The app's package of the same build beside the node's ("quillon-dudo-app_V_A.deb" for
// "quillon-dudo_V_A.deb"), when it is there.
[[nodiscard]] std::optional<std::string> app_package_beside(const std::string& node_package);

// Runs the whole privileged part; blocks for as long as the prompt and the script take.
[[nodiscard]] InstallOutcome run_privileged_install(const std::string& package,
                                                    std::string_view trimmed_key,
                                                    const PrivilegedEnv& penv = PrivilegedEnv{});

}  // namespace quil::app
