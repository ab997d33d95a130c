// Handing a package to the system installer (apt-get with the package file, or dpkg -i where apt
// is absent: debian_installer.hpp), with the marker file, the installer's log, the update record
// (a failure names apt-get's or dpkg's reason), and the service put back into the service manager
// when a failed installation left it unloaded. The package's own scripts restart the service.
//
// Thread-safety: one installation at a time per machine; a second call while the marker names a
// living process is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/folder_walk.hpp"
#include "config/paths.hpp"
#include "platform/accounts.hpp"
#include "platform/tool_paths.hpp"

namespace quil::supervise {

inline constexpr std::string_view k_update_marker = "/run/ai.quillon.dudo.updating";
inline constexpr std::string_view k_install_log = "install.log";
// The installer gets this long; one that has not ended by then is killed and counts as failed.
inline constexpr unsigned k_installer_limit_seconds = 3600;
// apt-get's plan reads the package lists and changes nothing; it gets ten minutes on a busy machine.
inline constexpr unsigned k_plan_limit_seconds = 600;
// service-control answers within systemd's own stop timeout; a hung one must not keep the update
// command for ever.
inline constexpr unsigned k_service_control_limit_seconds = 60;

// What an installation reaches of the system.
struct InstallEnv {
    platform::ToolPaths tools = platform::ToolPaths::defaults();
    std::string marker_path = std::string(k_update_marker);
    const Clock& clock = system_clock();  // the times the record holds; programs run on real time
    const platform::Accounts& accounts = platform::system_accounts();
};

// "updates" beside the public folder, root's alone.
[[nodiscard]] std::string updates_folder(const Paths& paths);
// That folder opened (and made) as a private folder of the caller: the path handed to the
// installer is resolved only through folders nobody else can change, so the package checked is
// the package installed.
[[nodiscard]] Result<PrivateFolder> open_updates_folder(
    const Paths& paths, const platform::Accounts& accounts = platform::system_accounts());

// "exit status: N" or "signal: N" (with " (core dumped)"), from a raw wait status.
[[nodiscard]] std::string exit_status_text(int wait_status);

// Installs the package; "installed " and the version, or the error after recording "failed".
// apt-get's plan comes first: one that would remove a package, or move one back (the node may go
// back only to a version older than the running one), is refused before dpkg runs, and the
// record says what was refused; an installation records the packages the plan put in.
[[nodiscard]] Result<std::string> install_package(const Paths& paths, std::string_view version,
                                                  const std::string& package_path,
                                                  bool remove_package,
                                                  const InstallEnv& env = InstallEnv{});

}  // namespace quil::supervise
