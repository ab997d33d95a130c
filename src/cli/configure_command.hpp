// The `configure` command: the one way an administrator, an installer or the app changes the
// node's protected settings. It turns the options (and, when asked, the cloud instance's user
// data) into a settings layer, checks it, stores an operator key in the key store and reads it
// back, merges the layer into config.toml and rewrites that file, records the automatic-update
// choice and optionally restarts the service. With --show it only prints the effective
// configuration, secrets redacted.
//
// The operator key is never printed, logged or written to config.toml; it is checked before
// anything is written, and reaches the disk only through the key store.
//
// Thread-safety: runs on the calling thread from start to end.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "cli/cloud_user_data.hpp"
#include "cli/command_value.hpp"
#include "cli/routines.hpp"
#include "cli/service_restart.hpp"
#include "config/managed_preferences.hpp"
#include "config/paths.hpp"
#include "platform/accounts.hpp"
#include "platform/environment.hpp"

namespace quil::cli {

// The two comment lines config.toml starts with.
inline constexpr std::string_view k_settings_file_header =
    "# Quillon Dudo configuration — written by `quillon-edge configure`.\n"
    "# The operator key is kept in the OS secret store, not in this file.\n";

// What the command reaches of the system; tests give their own folders, streams, metadata
// servers and service manager.
struct ConfigureEnv {
    const platform::Environment& env = platform::process_environment();
    const platform::Accounts& accounts = platform::system_accounts();
    int stdin_fd = 0;
    std::string managed_preferences_path = std::string(k_managed_preferences_path);
    MetadataAddresses metadata;
    // Restarts the service for --restart; progress goes to the restart's own output.
    RestartService restart_service;
};

// config.toml as this command writes it: the header, then the layer's keys without the
// operator key; the parent folders are made when missing ("cannot create FOLDER" when that
// fails); the file is replaced atomically with mode 0640, group to the service account.
[[nodiscard]] VoidResult write_settings_file(const std::string& path, const Settings& layer,
                                             const platform::Accounts& accounts =
                                                 platform::system_accounts());

[[nodiscard]] VoidResult run_configure(ConfigureArgs args, Output& out, const Paths& paths,
                                       const ConfigureEnv& env);

}  // namespace quil::cli
