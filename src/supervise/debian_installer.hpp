// The system installer of this platform: a Debian package file handed to apt-get, which resolves
// its dependencies from the machine's archives (`apt-get install /path/to/PACKAGE.deb`), or to
// dpkg -i where apt is not installed.
//
// An update never removes a package and never moves one back, but for the node itself when the
// version asked for is older than the running one (a pinned version). apt-get's plan is read
// first, from its simulation, so that a refusal names what would have been removed or moved back
// before dpkg runs; the installation itself then runs with removals off and downgrades refused,
// so that apt-get keeps to that rule even where the plan could not be read.
//
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tool_paths.hpp"
#include "trace/bounded_command.hpp"

namespace quil::supervise {

// The node's own package, the one an update may move back.
inline constexpr std::string_view k_node_package = "quillon-dudo";

struct InstallerCall {
    std::string program;
    std::vector<std::string> args;
};

// Whether the installation may move the node's package back to an older version.
enum class MoveBack { Refused, Allowed };

// apt-get when its tool path is executable, else dpkg. apt-get runs without questions, removes
// nothing (--no-remove), takes an older version only when `move_back` allows it, keeps an
// administrator's changed configuration files and waits up to two minutes for another package
// manager to finish; dpkg refuses an older version unless allowed. A relative path gets "./" in
// front, so that apt-get takes it for a file, not a package name.
[[nodiscard]] InstallerCall installer_call(const platform::ToolPaths& tools,
                                           const std::string& package_path, MoveBack move_back);

// apt-get's simulation of the same installation (`apt-get install -s`), which changes nothing and
// takes no lock; none where apt-get is not installed.
[[nodiscard]] std::optional<InstallerCall> plan_call(const platform::ToolPaths& tools,
                                                     const std::string& package_path);

// The installer's environment: no questions, a PATH with the system folders dpkg needs (the
// caller's may lack them), and none of the caller's own settings (QUIL_, QL_): the package's
// scripts act on the installation's own folders, not on those an updater was pointed at.
[[nodiscard]] ChildEnvironment installer_environment();
// The same in the C locale, whose words the plan is read in.
[[nodiscard]] ChildEnvironment plan_environment();

// What apt-get's simulation says it would do.
struct InstallPlan {
    struct Change {
        std::string package;
        std::string version;  // the version it would have afterwards
        friend bool operator==(const Change&, const Change&) = default;
    };
    std::vector<Change> installed;       // new or changed packages, in apt-get's order
    std::vector<std::string> removed;     // its "Remv" lines
    std::vector<std::string> downgraded;  // its list of packages that "will be DOWNGRADED"
    friend bool operator==(const InstallPlan&, const InstallPlan&) = default;
};
[[nodiscard]] InstallPlan read_install_plan(std::string_view simulation);

// Why the plan is refused ("apt-get would remove A, B and move back C"), or none when it removes
// nothing and moves nothing back but the node's package where `move_back` allows it.
[[nodiscard]] std::optional<std::string> plan_refusal(const InstallPlan& plan, MoveBack move_back);

// "quillon-dudo 0.7.6, libfoo9 1.2": the packages the plan installs, for people.
[[nodiscard]] std::string installed_packages_text(const InstallPlan& plan);

// The line of apt-get's or dpkg's output that says why it failed: the first unmet dependency,
// else its last error ("E: ..." or "dpkg: error ...", with the line after it when it ends in a
// colon), else its last line; empty when it printed nothing. Trimmed, cut at 200 characters.
[[nodiscard]] std::string installer_failure_reason(std::string_view output);

}  // namespace quil::supervise
