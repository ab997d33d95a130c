/*
 * Builds the command lines that install one package file with apt-get or dpkg, and interprets what
 * those tools print; it starts no process itself. Where apt-get exists, the output of plan_call
 * can be read by read_install_plan, and plan_refusal decides from that plan whether the change is
 * acceptable. installer_call makes the real command, and installer_failure_reason picks the
 * telling line from a failed run. The plan reader matches English text, so the simulation has to
 * run with plan_environment.
 */
#include "supervise/debian_installer.hpp"

#include <unistd.h>

#include "base/text.hpp"

namespace quil::supervise {

namespace {

// apt-get takes a word without a path for a package name from its lists. "node.deb" therefore
// becomes "./node.deb", which also keeps a name starting with "-" from being read as an option.
std::string file_argument(const std::string& package_path) {
    if (starts_with(package_path, "/") || starts_with(package_path, "./")) return package_path;
    return "./" + package_path;
}

bool apt_installed(const platform::ToolPaths& tools) {
    return ::access(tools.path(platform::Tool::AptGet).c_str(), X_OK) == 0;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// The package name of a plan line's word: apt-get adds ":arch" for a foreign architecture.
std::string_view package_name(std::string_view word) {
    return word.substr(0, word.find(':'));
}

}  // namespace

InstallerCall installer_call(const platform::ToolPaths& tools, const std::string& package_path,
                             MoveBack move_back) {
    const std::string package = file_argument(package_path);
    if (apt_installed(tools)) {
        // Nobody is there to answer questions, so -y agrees to them, while --no-remove makes
        // apt-get fail rather than remove a package.
        std::vector<std::string> args = {"install", "-y", "-q", "--no-remove"};
        if (move_back == MoveBack::Allowed) args.emplace_back("--allow-downgrades");
        // Waits up to 120 seconds for another package tool to release the lock. The two dpkg
        // options settle configuration file conflicts without a prompt, keeping the installed file
        // where there is no default action.
        for (const char* a : {"-o", "DPkg::Lock::Timeout=120", "-o",
                              "Dpkg::Options::=--force-confdef", "-o",
                              "Dpkg::Options::=--force-confold"}) {
            args.emplace_back(a);
        }
        args.push_back(package);
        return {tools.path(platform::Tool::AptGet), std::move(args)};
    }
    std::vector<std::string> args = {"--force-confdef", "--force-confold"};
    // The reverse of the apt-get case: dpkg moves back to an older version by default, so here the
    // refusal needs the flag.
    if (move_back == MoveBack::Refused) args.emplace_back("--refuse-downgrade");
    args.emplace_back("-i");
    args.push_back(package);
    return {tools.path(platform::Tool::Dpkg), std::move(args)};
}

// None without apt-get. The simulation leaves out --no-remove so that removals are listed, and
// plan_refusal can name them, instead of ending the run.
std::optional<InstallerCall> plan_call(const platform::ToolPaths& tools,
                                       const std::string& package_path) {
    if (!apt_installed(tools)) return std::nullopt;
    return InstallerCall{tools.path(platform::Tool::AptGet),
                         {"install", "-s", "-q", file_argument(package_path)}};
}

ChildEnvironment installer_environment() {
    return {{{"DEBIAN_FRONTEND", "noninteractive"},
             {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
            {"QUIL_", "QL_"}};
}

// LC_ALL=C keeps apt-get's messages untranslated; read_install_plan compares a whole English
// heading.
ChildEnvironment plan_environment() {
    ChildEnvironment env = installer_environment();
    env.additions.emplace_back("LC_ALL", "C");
    return env;
}

InstallPlan read_install_plan(std::string_view simulation) {
    InstallPlan plan;
    // True while reading the indented name lines under the downgrade heading. The first line
    // without a leading blank ends the block and is then examined like any other.
    bool in_downgrades = false;
    for (const auto& raw : quil::split_lines(simulation)) {
        const std::string_view line = raw;
        if (in_downgrades && starts_with(line, " ")) {
            std::string_view rest = trim_text(line);
            while (!rest.empty()) {
                const auto blank = rest.find(' ');
                plan.downgraded.emplace_back(package_name(rest.substr(0, blank)));
                if (blank == std::string_view::npos) break;
                rest = trim_text(rest.substr(blank));
            }
            continue;
        }
        in_downgrades = line == "The following packages will be DOWNGRADED:";
        // "Inst NAME [OLD] (NEW ARCHIVE [ARCH])", "Inst NAME (NEW ...)", "Remv NAME [OLD]".
        const bool inst = starts_with(line, "Inst ");
        if (!inst && !starts_with(line, "Remv ")) continue;
        std::string_view rest = line.substr(5);
        const std::string name(package_name(rest.substr(0, rest.find(' '))));
        if (name.empty()) continue;
        if (!inst) {
            plan.removed.push_back(name);
            continue;
        }
        // The new version stands after the bracket, up to a blank or ")": "Inst foo [1.1] (1.2
        // local [amd64])" gives foo and 1.2. Without a bracket it stays empty.
        const auto open = rest.find('(');
        std::string version;
        if (open != std::string_view::npos) {
            const std::string_view after = rest.substr(open + 1);
            version = std::string(after.substr(0, after.find_first_of(" )")));
        }
        plan.installed.push_back({name, version});
    }
    return plan;
}

// A removal always refuses the plan. A downgrade does too, except that of k_node_package when
// moving back is allowed. Removing a and b and moving back c gives "apt-get would remove a and b
// and move back c".
std::optional<std::string> plan_refusal(const InstallPlan& plan, MoveBack move_back) {
    std::vector<std::string> moved_back;
    for (const std::string& name : plan.downgraded) {
        if (move_back == MoveBack::Allowed && name == k_node_package) continue;
        moved_back.push_back(name);
    }
    if (plan.removed.empty() && moved_back.empty()) return std::nullopt;
    std::string text = "apt-get would";
    if (!plan.removed.empty()) text += " remove " + listed(plan.removed);
    if (!plan.removed.empty() && !moved_back.empty()) text += " and";
    if (!moved_back.empty()) text += " move back " + listed(moved_back);
    return text;
}

std::string installed_packages_text(const InstallPlan& plan) {
    std::string out;
    for (const auto& change : plan.installed) {
        if (!out.empty()) out += ", ";
        out += change.package;
        if (!change.version.empty()) out += " " + change.version;
    }
    return out;
}

// Tries the most specific source first: the line after "unmet dependencies:", then the last error
// line, then the last line that is not blank. Output without text gives an empty reason.
std::string installer_failure_reason(std::string_view output) {
    std::vector<std::string_view> lines;
    for (std::string_view rest = output; !rest.empty();) {
        const auto nl = rest.find('\n');
        const std::string_view line = trim_text(rest.substr(0, nl));
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].ends_with("unmet dependencies:")) {
            return first_characters(std::string(lines[i + 1]), 200);
        }
    }
    // Searched from the end, so the latest error wins.
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (!starts_with(lines[i], "E: ") && !starts_with(lines[i], "dpkg: error")) continue;
        std::string reason(lines[i]);
        // dpkg names the package on one line and the fault on the next.
        if (reason.ends_with(":") && i + 1 < lines.size()) reason += " " + std::string(lines[i + 1]);
        return first_characters(reason, 200);
    }
    return lines.empty() ? std::string() : first_characters(std::string(lines.back()), 200);
}

}  // namespace quil::supervise
