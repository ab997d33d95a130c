// The one table of outside programs the daemon runs. Tests point entries at fake scripts;
// the shipping program uses the defaults.
#pragma once

#include <map>
#include <string>

namespace quil::platform {

enum class Tool {
    Launchctl,  // service control: the launchctl-shaped adapter over systemd on this platform
    Installer,  // package installation: apt-get, which resolves a package's dependencies
    Dpkg,       // package installation where apt is not installed
    Gdb,        // thread dumps of a hung process
    Gzip,
    Pkexec,  // administrator rights for the app
    Sudo,
    XdgOpen,
    Ps,          // the process table (procps)
    Pgrep,       // child processes of a process
    Vmstat,      // memory counters for hang reports
    Journalctl,  // recent kernel messages for hang reports
};

class ToolPaths {
  public:
    // The platform's standard locations; the service manager tool is the adapter among the
    // program's private files (/usr/lib/quillon-dudo/launchctl beside /usr/bin/quillon-dudo).
    static ToolPaths defaults();

    [[nodiscard]] const std::string& path(Tool tool) const;
    void set(Tool tool, std::string path);

  private:
    std::map<Tool, std::string> m_paths;
};

}  // namespace quil::platform
