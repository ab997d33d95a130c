// The app's entry decisions that need no window: which mode the process runs in, and the setup
// log's header and first lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/environment.hpp"
#include "platform/tool_paths.hpp"

namespace quil::app {

struct AppMode {
    // The package to install; none for tray mode.
    std::optional<std::string> package;
    bool tray_flag = false;
};

// From the arguments after the program name and the running executable's path: the first
// "--setup" takes the next argument as the package, whatever it looks like; without "--setup"
// a package "quillon-dudo.pkg" in the Resources folder beside the executable's folder (the
// layout of an app bundle) starts setup mode.
[[nodiscard]] AppMode select_mode(const std::vector<std::string>& args,
                                  const std::string& executable_path);

// The five header lines of a fresh setup log.
[[nodiscard]] std::string setup_log_header(const std::string& package,
                                           const platform::Environment& env,
                                           const Clock& clock = system_clock());

// The log's first lines after the header: memory, what was installed before, the service's state.
void append_setup_start_lines(const std::string& log_path, const platform::ToolPaths& tools,
                              const std::string& installed_program, const Clock& clock = system_clock());

}  // namespace quil::app
