// The one table of outside programs the daemon runs. Tests point entries at fake scripts;
// the shipping program uses the defaults.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quil::platform {

// Where the package installs service-control, the program that drives the node's systemd units:
// a folder only root can change.
inline constexpr std::string_view k_installed_service_control =
    "/usr/lib/quillon-dudo/service-control";

enum class Tool {
    ServiceControl,  // service-control, which drives the node's systemd units
    AptGet,     // Debian packages: apt-get install ./PACKAGE.deb resolves their dependencies
    Dpkg,       // Debian packages where apt is not installed
    Gdb,        // thread dumps of a hung process
    Gzip,
    Pkexec,  // administrator rights for the app
    Sudo,
    XdgOpen,
    Ps,          // the process table (procps)
    Pgrep,       // child processes of a process
    Vmstat,      // memory counters for hang reports
    Journalctl,  // recent kernel messages for hang reports
    Loginctl,    // logind's idle hint of a graphical session
};

class ToolPaths {
  public:
    // The platform's standard locations; service-control is among the program's private files
    // (/usr/lib/quillon-dudo/service-control beside /usr/bin/quillon-dudo).
    static ToolPaths defaults();
    // The defaults with service-control at its installed place: for what root runs on
    // behalf of someone else (the app's administrator actions), which must never be a tool found
    // beside the running program, where that program's user may have put it.
    static ToolPaths installed();

    [[nodiscard]] const std::string& path(Tool tool) const;
    void set(Tool tool, std::string path);

  private:
    std::map<Tool, std::string> m_paths;
};

}  // namespace quil::platform
