// The root part of a first installation: one shell script that installs the node's package,
// stores the operator key through the daemon's `configure`, restarts the service and records
// every step in the setup log, run as root through pkexec or, when that road is unavailable,
// `sudo -n`.
//
// Root never opens a path in the person's folder: the app opens the setup log and the key file
// itself (refusing links) and hands them to the privileged shell as its standard output and
// input, which the script keeps as descriptors 3 and 4. Its standard error comes back to the app
// through a pipe: the failure sentence of a step, the road's own complaints and the result
// marker.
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

// What the privileged part reaches: the outside programs (pkexec, sudo, apt-get, the service
// manager tool, ps) and the daemon's places.
struct PrivilegedEnv {
    platform::ToolPaths tools = platform::ToolPaths::installed();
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

// The last non-empty line of a text, trimmed.
[[nodiscard]] std::string last_line(std::string_view text);

// A private file holding a key and a line feed (created new, 0600, never through a link), open
// for reading from its start; the file is removed when this is dropped.
class KeyFile {
  public:
    KeyFile(UniqueFd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    KeyFile(KeyFile&& other) noexcept;
    KeyFile& operator=(KeyFile&&) = delete;
    KeyFile(const KeyFile&) = delete;
    ~KeyFile();
    [[nodiscard]] int fd() const { return m_fd.get(); }
    [[nodiscard]] const std::string& path() const { return m_path; }

  private:
    UniqueFd m_fd;
    std::string m_path;
};
// Writes the key file "quillon-edge-key-{pid}-{nanoseconds}" in the folder; fails with the
// system's error text.
[[nodiscard]] Result<KeyFile> write_key_file(const std::string& folder, std::string_view key,
                                             const Clock& clock);

// s in single quotes, each single quote inside written '\''.
[[nodiscard]] std::string shell_quote(std::string_view s);

// The script run as root, for the setup log's path (as text) and the package (a Debian package,
// named by an absolute path).
[[nodiscard]] std::string build_install_script(const std::string& log_path,
                                              const std::string& package,
                                              const PrivilegedEnv& penv);

// The outcome from what the privileged shell wrote to its standard error, when the result
// marker is there; none when it is not.
[[nodiscard]] std::optional<InstallOutcome> outcome_from_marker(std::string_view text);

// Runs the whole privileged part; blocks for as long as the prompt and the script take.
[[nodiscard]] InstallOutcome run_privileged_install(const std::string& package,
                                                    std::string_view trimmed_key,
                                                    const PrivilegedEnv& penv = PrivilegedEnv{});

}  // namespace quil::app
