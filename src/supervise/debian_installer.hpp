// The system installer of this platform: a Debian package file handed to apt-get, which resolves
// its dependencies from the machine's archives (`apt-get install /path/to/PACKAGE.deb`), or to
// dpkg -i where apt is not installed.
//
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/tool_paths.hpp"
#include "trace/bounded_command.hpp"

namespace quil::supervise {

struct InstallerCall {
    std::string program;
    std::vector<std::string> args;
};

// apt-get when its tool path is executable, else dpkg. apt-get runs without questions, takes an
// older version when one is pinned, keeps an administrator's changed configuration files and
// waits up to two minutes for another package manager to finish. A relative path gets "./" in
// front, so that apt-get takes it for a file, not a package name.
[[nodiscard]] InstallerCall installer_call(const platform::ToolPaths& tools,
                                           const std::string& package_path);

// The installer's environment: no questions, a PATH with the system folders dpkg needs (the
// caller's may lack them), and none of the caller's own settings (QUIL_, QL_): the package's
// scripts act on the installation's own folders, not on those an updater was pointed at.
[[nodiscard]] ChildEnvironment installer_environment();

// The line of apt-get's or dpkg's output that says why it failed: the first unmet dependency,
// else its last error ("E: ..." or "dpkg: error ...", with the line after it when it ends in a
// colon), else its last line; empty when it printed nothing. Trimmed, cut at 200 characters.
[[nodiscard]] std::string installer_failure_reason(std::string_view output);

}  // namespace quil::supervise
