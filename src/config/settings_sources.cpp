/*
 * Collects the configuration layers and lays them over one another. load_settings_sources fills
 * one Settings per source without mixing them, and merge_settings_sources combines them later, as
 * often as needed and with or without the file. Keeping the layers apart is what lets a caller ask
 * which values hold without config.toml.
 */
#include "config/settings_sources.hpp"

#include <cerrno>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/settings_env.hpp"
#include "config/settings_toml.hpp"

namespace quil {
namespace {

// Far above any real configuration; keeps a wrong path (a device, a huge file) from exhausting
// memory.
constexpr std::uint64_t k_config_file_limit = 16u << 20;

}  // namespace

// Precedence lies in the order of the calls: a later overlay wins, so a key set in both the file
// and the managed preferences takes the managed value.
Settings merge_settings_sources(const SettingsSources& sources, FileLayer file) {
    Settings merged = file == FileLayer::Include ? sources.file : Settings{};
    overlay_settings_layer(merged, sources.environment);
    overlay_settings_layer(merged, sources.command);
    overlay_settings_layer(merged, sources.managed);
    return merged;
}

Result<Settings> read_config_file(const std::string& path, const platform::Accounts& accounts,
                                  const toml::StopCheck& stop) {
    // An administrator gets the strict form of the read: no link followed and a link count of one.
    // Other users may keep the file behind a link.
    const bool admin = accounts.running_as_admin();
    auto bytes =
        read_file_bytes(path, k_config_file_limit, admin ? FollowLinks::No : FollowLinks::Yes,
                        admin ? LinkCount::One : LinkCount::Any);
    if (!bytes && bytes.error().os_error() == ENOENT) return Settings{};
    if (bytes && !is_valid_utf8(*bytes)) {
        platform::secure_zero(bytes->data(), bytes->size());
        bytes = fail(format_error("stream did not contain valid UTF-8"));
    }
    if (!bytes) {
        return fail(error_with_cause(std::move(bytes).error(),
                                     [&] { return "cannot read config file " + path; }));
    }
    auto layer = parse_settings_toml(*bytes, stop);
    // The text may hold secrets, so it is wiped on success and failure alike, before either error
    // branch returns.
    platform::secure_zero(bytes->data(), bytes->size());
    // An empty stop cannot be called, hence the test before the call. Asking again after a failure
    // separates an ended read from a malformed file.
    if (!layer && stop && stop()) {
        return fail(error_with_cause(std::move(layer).error(),
                                     [&] { return "cannot read config file " + path; }));
    }
    if (!layer) {
        return fail(error_with_cause(std::move(layer).error(),
                                     [&] { return "invalid config file " + path; }));
    }
    return layer;
}

Result<SettingsSources> load_settings_sources(const std::string& config_file, Settings command,
                                              const platform::Environment& env,
                                              const std::string& managed_preferences_path,
                                              const platform::Accounts& accounts,
                                              const toml::StopCheck& stop) {
    SettingsSources sources;
    // A failure here is dropped and leaves the managed layer empty.
    if (auto managed = read_managed_preferences(managed_preferences_path)) {
        sources.managed = std::move(*managed);
    }
    // Read before the file, so when both fail the environment's error is the one reported.
    QUIL_TRY(sources.environment, read_environment_layer(env));
    QUIL_TRY(sources.file, read_config_file(config_file, accounts, stop));
    sources.command = std::move(command);
    return sources;
}

}  // namespace quil
