// The effective configuration: the four layers merged, checked key by key in a fixed order, with
// defaults applied, words turned into enumerations and the secrets held locked.
//
// Every command that needs the configuration, and the service, call load_settings_sources and
// resolve_settings once, before anything else runs; the result is read-only afterwards.
//
// Thread-safety: resolve on one thread; the ResolvedSettings may then be shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/locked_secret.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "config/settings_sources.hpp"

namespace quil {

// Where the environment came from: the `environment` or `registry_url` key (Configured),
// environment.json (Remembered), or neither, so production (Assumed).
enum class EnvironmentSource { Configured, Remembered, Assumed };

struct ResolvedSettings {
    LockedSecret operator_key;
    DeployEnvironment environment = DeployEnvironment::Production;
    EnvironmentSource environment_source = EnvironmentSource::Assumed;
    std::string registry_url;  // no trailing '/'
    std::optional<std::string> project_id;
    std::optional<std::string> cust_param1;
    std::optional<std::string> cust_param2;
    std::optional<std::string> cust_param3;
    ResourcePolicyKind resource_policy = ResourcePolicyKind::Always;
    std::optional<std::string> schedule;  // checked only under the scheduled policy
    std::chrono::seconds idle_time{600};
    bool pause_on_battery = true;
    bool require_sealed_delivery = false;
    AcceleratorChoice accelerator = AcceleratorChoice::Auto;
    std::optional<std::uint32_t> gpu_index;
    std::vector<std::string> pinned_models;
    std::string log_level;
    std::string update_channel;
    // Unset stays unset: update.json says null then, and only an explicit yes turns on the
    // updater's installations.
    std::optional<bool> auto_update;
    std::optional<std::string> pinned_version;
    std::optional<std::string> update_manifest_url;
    PinMode tls_pin_mode = PinMode::Enforce;
    std::vector<std::string> extra_spki_pins;
    // Absent when the configured number of days is negative.
    std::optional<std::chrono::nanoseconds> stale_model_grace;
    std::optional<std::uint32_t> max_cpu_threads;
    std::optional<std::uint32_t> max_parallel_tasks;  // 1..32
    OwnerLines owner_lines;
    // The lines set by the environment, the command or the managed preferences only, for a reader
    // that re-reads config.toml while the service runs: these win over the file's.
    OwnerLines override_owner_lines;
    std::optional<std::uint16_t> local_api_port;  // absent when the local API is off
    std::optional<LockedSecret> local_api_token;
    Paths paths;
};

// The operator key store, asked with the protected folder when no layer sets the key: an error of
// its own, nothing when no key is stored, or the stored key. The resolution copies the key and
// releases the returned buffer at once.
using OperatorKeyStore =
    std::function<Result<std::optional<LockedSecret>>(const std::string& secrets_dir)>;

// A plain store: "operator.key" in the folder as UTF-8 text, trimmed. A missing file or one of
// only white space holds nothing; an unreadable one fails with "cannot read " and the path.
[[nodiscard]] Result<std::optional<LockedSecret>> read_operator_key_file(
    const std::string& secrets_dir);

[[nodiscard]] Result<ResolvedSettings> resolve_settings(
    SettingsSources sources, Paths paths,
    const OperatorKeyStore& operator_key_store = read_operator_key_file);

[[nodiscard]] std::string default_log_level();       // "info"
[[nodiscard]] std::string default_update_channel();  // "stable"
[[nodiscard]] std::string_view default_registry_url(DeployEnvironment environment);

// The schedule, or "resource policy `scheduled` needs a schedule".
[[nodiscard]] Result<std::string> require_schedule(const std::optional<std::string>& schedule);

// Every trailing '/' removed, then "https://...", or "http://" to a host that is exactly one of
// 127.0.0.1, localhost, host.docker.internal or host.containers.internal (an optional numeric
// port; no user part).
[[nodiscard]] Result<std::string> check_registry_url(std::string_view url);

}  // namespace quil
