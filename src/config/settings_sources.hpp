// The four configuration sources gathered at once: managed preferences, the command's own layer,
// the environment, and config.toml. Read once per call; nothing is cached.
//
// Thread-safety: call on one thread, before other threads run (the environment is read).
#pragma once

#include <string>

#include "base/error.hpp"
#include "config/managed_preferences.hpp"
#include "config/settings.hpp"
#include "config/toml_document.hpp"
#include "platform/accounts.hpp"
#include "platform/environment.hpp"

namespace quil {

struct SettingsSources {
    Settings managed;
    Settings command;
    Settings environment;
    Settings file;
};

enum class FileLayer { Include, Skip };

// The merged layer: config.toml, overlaid by the environment, the command's layer and the
// managed preferences, in that order. With FileLayer::Skip config.toml is left out.
[[nodiscard]] Settings merge_settings_sources(const SettingsSources& sources,
                                              FileLayer file = FileLayer::Include);

// A missing file gives the empty layer. Otherwise "cannot read config file PATH" (with the file
// error as cause) or "invalid config file PATH" (with the TOML report as cause). Root reads only
// a regular file with one name and no final link, as it opens logs: config.toml may sit in a
// folder that others can write. A read that `stop` ended fails with "cannot read config file
// PATH" over toml::k_read_stopped.
[[nodiscard]] Result<Settings> read_config_file(
    const std::string& path, const platform::Accounts& accounts = platform::system_accounts(),
    const toml::StopCheck& stop = {});

// Managed preferences (any failure: empty layer, silently), the environment (an unreadable _FILE
// fails), config.toml (its error fails), and the command's layer as given.
[[nodiscard]] Result<SettingsSources> load_settings_sources(
    const std::string& config_file, Settings command,
    const platform::Environment& env = platform::process_environment(),
    const std::string& managed_preferences_path = std::string(k_managed_preferences_path),
    const platform::Accounts& accounts = platform::system_accounts(),
    const toml::StopCheck& stop = {});

}  // namespace quil
