/*
 * Works out at launch which package to install, if there is one, and records what the computer
 * looked like before setup touched it. The package comes from the arguments or else from a fixed
 * place relative to the executable. The log part runs small system commands and keeps their
 * output; the header is returned as text for the caller to place, while the start lines go
 * straight into the log.
 */
#include "setup/setup_start.hpp"

#include <sys/stat.h>

#include <ctime>

#include "base/text.hpp"
#include "base/version.hpp"
#include "setup/app_folders.hpp"
#include "setup/privileged_install.hpp"
#include "setup/setup_flow.hpp"
#include "supervise/package_install.hpp"
#include "supervise/service_control_tool.hpp"

namespace quil::app {

// --tray gets a pass of its own because the second loop returns at the first --setup, and the flag
// may stand after it. With --setup given, the bundled package isn't looked for, even when no path
// follows.
AppMode select_mode(const std::vector<std::string>& args, const std::string& executable_path) {
    AppMode mode;
    for (const auto& a : args) {
        if (a == "--tray") mode.tray_flag = true;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--setup") continue;
        if (i + 1 < args.size()) mode.package = args[i + 1];
        return mode;
    }
    const auto slash = executable_path.rfind('/');
    if (executable_path.empty() || slash == std::string::npos || slash == 0) return mode;
    const std::string folder = executable_path.substr(0, slash);
    const auto up = folder.rfind('/');
    if (up == std::string::npos) return mode;
    // For /opt/x/bin/app the folder is /opt/x/bin and the candidate
    // /opt/x/Resources/quillon-dudo.pkg. A path with fewer folders, such as /app or bin/app, has
    // returned by now.
    const std::string bundled = folder.substr(0, up) + "/Resources/quillon-dudo.pkg";
    struct stat st{};
    if (::stat(bundled.c_str(), &st) == 0) mode.package = bundled;
    return mode;
}

std::string setup_log_header(const std::string& package, const platform::Environment& env,
                             const Clock& clock) {
    const std::time_t t = Clock::SystemTime::clock::to_time_t(clock.system_now());
    std::tm local{};
    ::localtime_r(&t, &local);
    char hms[16] = {};
    std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
    char offset[8] = {};
    std::strftime(offset, sizeof offset, "%z", &local);  // +hhmm
    std::string zone(offset);
    // Turns +0530 into +05:30. Any other length, such as an empty result, is left as it is.
    if (zone.size() == 5) zone.insert(3, ":");

    const auto user = env.get("USER");
    std::string h;
    h += "=== Quillon Dudo setup " + utc_now_text(clock) + " (all times UTC; local time here is " +
         hms + " " + zone + ") ===\n";
    h += "setup app version " + std::string(k_version) + "\n";
    h += run_shell_capture("/usr/bin/uname", {"-srv"}) + "\n";
    // A USER value that isn't UTF-8 is left blank, while the package path below is converted, so
    // neither puts invalid bytes into the header.
    h += "arch: " + run_shell_capture("/usr/bin/uname", {"-m"}) +
         "   user: " + (user && is_valid_utf8(*user) ? *user : std::string()) + "\n";
    h += "package: " + lossy_utf8(package) + "\n";
    return h;
}

// Meant to run before the install, as the lines describe the state it will change. The paths are
// quoted because they pass through a shell, where a blank would split them.
void append_setup_start_lines(const std::string& log_path, const platform::ToolPaths& tools,
                              const std::string& installed_program, const Clock& clock) {
    append_setup_log(log_path, "memory: " + memory_report(), clock);
    append_setup_log(log_path,
                     "installed before: " +
                         run_shell_capture("/bin/sh", {"-c", shell_quote(installed_program) +
                                                                 " --version 2>/dev/null || echo nothing"}),
                     clock);
    // The last grep fails when nothing came through, and a pipeline's status is that of its last
    // command, so the echo then supplies the text. Without that grep, tr would succeed on empty
    // input and the line would end after the colon.
    append_setup_log(
        log_path,
        "service before: " +
            run_shell_capture(
                "/bin/sh",
                {"-c", shell_quote(tools.path(platform::Tool::ServiceControl)) + " status " +
                           std::string(supervise::k_service_unit) +
                           " 2>/dev/null | grep -E '^[[:space:]]*(state|pid) = ' | tr -s ' \\t\\n' "
                           "' ' | grep . || echo not running"}),
        clock);
}

}  // namespace quil::app
