#include "supervise/debian_installer.hpp"

#include <unistd.h>

#include "base/text.hpp"

namespace quil::supervise {

InstallerCall installer_call(const platform::ToolPaths& tools, const std::string& package_path) {
    std::string package = package_path;
    if (!starts_with(package, "/") && !starts_with(package, "./")) package = "./" + package;
    const std::string& apt = tools.path(platform::Tool::AptGet);
    if (::access(apt.c_str(), X_OK) == 0) {
        return {apt,
                {"install", "-y", "-q", "--allow-downgrades", "-o", "DPkg::Lock::Timeout=120", "-o",
                 "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                 package}};
    }
    return {tools.path(platform::Tool::Dpkg), {"--force-confdef", "--force-confold", "-i", package}};
}

ChildEnvironment installer_environment() {
    return {{{"DEBIAN_FRONTEND", "noninteractive"},
             {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
            {"QUIL_", "QL_"}};
}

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
