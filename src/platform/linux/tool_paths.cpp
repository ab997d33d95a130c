/*
 * Fills the table of outside programs with fixed absolute paths, so that PATH plays no part in
 * which file is named. The exception is service-control, which defaults() places relative to the
 * running executable and installed() then overrides with its fixed place.
 */
#include "platform/tool_paths.hpp"

#include "platform/process.hpp"

namespace quil::platform {

ToolPaths ToolPaths::defaults() {
    ToolPaths t;
    t.m_paths = {
        {Tool::ServiceControl, private_files_folder() + "/service-control"},
        {Tool::AptGet, "/usr/bin/apt-get"}, {Tool::Dpkg, "/usr/bin/dpkg"},
        {Tool::Gdb, "/usr/bin/gdb"},          {Tool::Gzip, "/bin/gzip"},
        {Tool::Pkexec, "/usr/bin/pkexec"},    {Tool::Sudo, "/usr/bin/sudo"},
        {Tool::XdgOpen, "/usr/bin/xdg-open"},  {Tool::Ps, "/usr/bin/ps"},
        {Tool::Pgrep, "/usr/bin/pgrep"},      {Tool::Vmstat, "/usr/bin/vmstat"},
        {Tool::Journalctl, "/usr/bin/journalctl"}, {Tool::Loginctl, "/usr/bin/loginctl"},
    };
    return t;
}

ToolPaths ToolPaths::installed() {
    ToolPaths t = defaults();
    t.set(Tool::ServiceControl, std::string(k_installed_service_control));
    return t;
}

const std::string& ToolPaths::path(Tool tool) const {
    // Throws std::out_of_range for a tool without an entry, so a new Tool value needs its line in
    // defaults().
    return m_paths.at(tool);
}

void ToolPaths::set(Tool tool, std::string path) {
    m_paths[tool] = std::move(path);
}

}  // namespace quil::platform
