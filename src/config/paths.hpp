// Paths: where the daemon keeps everything on disk, computed once from defaults and a few
// environment variables. Nothing is created or checked here.
#pragma once

#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace quil {

// Where an installed node keeps its files, as a Linux administrator expects them (the FHS): the
// program in /usr/bin, its private files in /usr/lib/quillon-dudo (platform::private_files_folder,
// found from the executable's folder), the data below, logs apart, settings an administrator
// manages in /etc. Each default is chosen here and nowhere else.
inline constexpr std::string_view k_default_data_dir = "/var/lib/quillon-dudo";
inline constexpr std::string_view k_default_logs_dir = "/var/log/quillon-dudo";
inline constexpr std::string_view k_managed_preferences_path =
    "/etc/quillon-dudo/ai.quillon.dudo.plist";
// The program as the package installs it, under its second name.
inline constexpr std::string_view k_installed_program = "/usr/bin/quillon-edge";

// Seven paths, raw bytes as the system gives them; relative overrides stay relative.
struct Paths {
    std::string config_file;
    std::string secrets_dir;
    std::string state_dir;
    std::string models_dir;
    std::string logs_dir;
    std::string runtime_dir;
    std::string public_dir;

    bool operator==(const Paths&) const = default;
};

// Joins one component onto a path, with a '/' unless the path already ends with one.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view component);

// Reads QUIL_DATA_DIR, QL_DATA_DIR, QUIL_CONFIG_FILE, QUIL_MODELS_DIR, QL_MODELS_DIR,
// QUIL_LOG_DIR and QUIL_RUNTIME_DIR (a variable counts only when set and not empty).
// `exe_folder` is the folder of the running executable. Never fails.
[[nodiscard]] Paths resolve_paths(const platform::Environment& env, std::string_view exe_folder);
// The same, from the process's environment and executable.
[[nodiscard]] Paths resolve_paths();

// The folder "watch" beside the public folder, for hang reports.
[[nodiscard]] std::string watch_dir(const Paths& paths);
// The folder "updates" beside the public folder: the self-update's downloads and install.log,
// root's alone (outside the folders the service account owns).
[[nodiscard]] std::string updates_dir(const Paths& paths);

}  // namespace quil
