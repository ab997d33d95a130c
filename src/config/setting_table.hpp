// The one description of the 34 settings keys: for each, the member of `Settings` it fills, its
// config.toml key, its environment variables, its managed-preferences name, its command-line
// option with the help text, the check its value gets and whether it is a secret. The TOML
// reader and writer, the environment and managed-preferences layers, the checks, `configure` and
// the command tree all read this table; adding a key is a member in `Settings`, a row here and
// its step in resolve_settings.
//
// The rows are in declaration order, which config.toml is written in, the unknown-key message
// lists and the environment is read in. The command line has an order of its own (the options'
// `position`), which is also the order in which `configure` checks the values it stores.
//
// Thread-safety: constant data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/settings.hpp"

namespace quil {

// The check of one value on its own. The resolution applies these in its own order of steps, with
// the defaults and the conversions around them (settings_resolution.cpp); `configure` applies
// them to the values it is about to store.
enum class SettingCheck : std::uint8_t {
    none,
    operator_key_shape,  // check_operator_key_shape
    project_id,          // check_project_id
    name_charset,        // check_name_charset, named by the key
    environment,         // check_environment
    resource_policy,     // check_resource_policy
    schedule,            // parse_schedule
    accelerator,         // check_accelerator
    share_of_machine,    // an owner line: 0 keeps the guard's line, (0, bound] is taken
};

// How a yes/no variable of the environment reads: "1", "on", "yes", "true" are yes and anything
// else no; or "0", "no", "off", "false" are no and anything else yes.
enum class EnvWord : std::uint8_t { yes, off };

// A key's option of `run` and `configure`. The value name is the key in capitals.
struct SettingOption {
    std::uint8_t position = 0;  // 1.. in the help and the command line's order; 0: no option
    char short_name = 0;        // 0: none
    std::string_view long_name;
    std::string_view help;  // empty: the help shows only the names
};

struct SettingInfo {
    std::string_view key;  // in config.toml, and the name by which messages call the setting
    // Tried in this order (an empty name is no name). A secret's NAME_FILE form comes first for
    // each name: see read_secret_env.
    std::array<std::string_view, 2> env{};
    std::string_view managed;  // the managed preferences' name; empty: they cannot set the key
    SettingOption option;
    SettingCheck check = SettingCheck::none;
    double bound = 0;                                   // share_of_machine: the largest share taken
    std::optional<double> OwnerLines::*line = nullptr;  // share_of_machine: the owner's line
    EnvWord env_word = EnvWord::yes;                    // yes/no keys only
    // Installers pass the properties they were not given as ""; `configure --ignore-empty`
    // unsets these keys when they are blank.
    bool blank_is_not_given = false;
    bool secret = false;  // from the key's type: masked in reports, never shown
};

template <class T>
struct SettingRow {
    using Value = T;
    std::optional<T> Settings::*member;
    SettingInfo info;
};

template <class T>
constexpr SettingRow<T> setting(std::optional<T> Settings::*member, SettingInfo info) {
    info.secret = std::is_same_v<T, SecretText>;
    return SettingRow<T>{member, info};
}

// GCC 12 warns about every field that a designated initializer leaves to its default, which is
// what the rows below mean by leaving it out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
inline constexpr auto k_setting_table = std::make_tuple(
    setting(&Settings::environment, {.key = "environment",
                                     .env = {"QUIL_ENV", "QL_ENV"},
                                     .managed = "Environment",
                                     .option = {6, 'e', "env", "develop | staging | production"},
                                     .check = SettingCheck::environment,
                                     .blank_is_not_given = true}),
    setting(&Settings::project_id, {.key = "project_id",
                                    .env = {"QUIL_PROJECT_ID", "QL_PROJECT_ID"},
                                    .managed = "ProjectId",
                                    .option = {2, 'p', "project-id", ""},
                                    .check = SettingCheck::project_id,
                                    .blank_is_not_given = true}),
    setting(&Settings::cust_param1, {.key = "cust_param1",
                                     .env = {"QUIL_CUST_PARAM1", "QL_CUST_PARAM1"},
                                     .managed = "CustParam1",
                                     .option = {3, '1', "cust-param1", ""},
                                     .check = SettingCheck::name_charset,
                                     .blank_is_not_given = true}),
    setting(&Settings::cust_param2, {.key = "cust_param2",
                                     .env = {"QUIL_CUST_PARAM2", "QL_CUST_PARAM2"},
                                     .managed = "CustParam2",
                                     .option = {4, '2', "cust-param2", ""},
                                     .check = SettingCheck::name_charset,
                                     .blank_is_not_given = true}),
    setting(&Settings::cust_param3, {.key = "cust_param3",
                                     .env = {"QUIL_CUST_PARAM3", "QL_CUST_PARAM3"},
                                     .managed = "CustParam3",
                                     .option = {5, '3', "cust-param3", ""},
                                     .check = SettingCheck::name_charset,
                                     .blank_is_not_given = true}),
    setting(&Settings::operator_key,
            {.key = "operator_key",
             .env = {"QUIL_OPERATOR_KEY", "QL_OPERATOR_KEY"},
             .managed = "OperatorKey",
             .option = {1, 'k', "operator-key",
                        "Operator key (`-` reads it from stdin so it never appears in process "
                        "lists)"},
             .check = SettingCheck::operator_key_shape,
             .blank_is_not_given = true}),
    setting(&Settings::registry_url, {.key = "registry_url",
                                      .env = {"QUIL_REGISTRY_URL", "QL_REGISTRY_URL"},
                                      .managed = "RegistryUrl",
                                      .option = {7, 'r', "registry-url", ""},
                                      .blank_is_not_given = true}),
    setting(&Settings::resource_policy,
            {.key = "resource_policy",
             .env = {"QUIL_RESOURCE_POLICY"},
             .managed = "ResourcePolicy",
             .option = {8, 0, "resource-policy", "always | idle-only | scheduled"},
             .check = SettingCheck::resource_policy,
             .blank_is_not_given = true}),
    setting(&Settings::schedule,
            {.key = "schedule",
             .env = {"QUIL_SCHEDULE"},
             .managed = "Schedule",
             .option = {9, 0, "schedule", "e.g. \"mon-fri 18:00-08:00; sat-sun 00:00-24:00\""},
             .check = SettingCheck::schedule,
             .blank_is_not_given = true}),
    setting(&Settings::idle_minutes, {.key = "idle_minutes",
                                      .env = {"QUIL_IDLE_MINUTES"},
                                      .managed = "IdleMinutes",
                                      .option = {10, 0, "idle-minutes", ""}}),
    setting(&Settings::pause_on_battery, {.key = "pause_on_battery",
                                          .env = {"QUIL_PAUSE_ON_BATTERY"},
                                          .managed = "PauseOnBattery",
                                          .option = {11, 0, "pause-on-battery", ""}}),
    setting(&Settings::require_sealed_delivery, {.key = "require_sealed_delivery",
                                                 .env = {"QUIL_REQUIRE_SEALED_DELIVERY"},
                                                 .managed = "RequireSealedDelivery",
                                                 .option = {12, 0, "require-sealed-delivery", ""}}),
    setting(&Settings::accelerator,
            {.key = "accelerator",
             .env = {"QUIL_ACCELERATOR"},
             .managed = "Accelerator",
             .option = {13, 0, "accelerator", "auto | cpu | cuda | directml | coreml"},
             .check = SettingCheck::accelerator,
             .blank_is_not_given = true}),
    setting(&Settings::gpu_index, {.key = "gpu_index",
                                   .env = {"QUIL_GPU_INDEX"},
                                   .managed = "GpuIndex",
                                   .option = {14, 0, "gpu-index", ""}}),
    setting(&Settings::pinned_models,
            {.key = "pinned_models", .env = {"QUIL_MODELS", "QL_MODELS"}}),
    setting(&Settings::log_level, {.key = "log_level",
                                   .env = {"QUIL_LOG_LEVEL", "QL_LOG_LEVEL"},
                                   .managed = "LogLevel",
                                   .option = {15, 0, "log-level", ""}}),
    setting(&Settings::update_channel, {.key = "update_channel",
                                        .env = {"QUIL_UPDATE_CHANNEL"},
                                        .managed = "UpdateChannel",
                                        .option = {17, 0, "update-channel", ""}}),
    setting(&Settings::auto_update, {.key = "auto_update",
                                     .env = {"QUIL_AUTO_UPDATE"},
                                     .managed = "AutoUpdate",
                                     .option = {16, 0, "auto-update", ""}}),
    setting(&Settings::pinned_version, {.key = "pinned_version",
                                        .env = {"QUIL_PINNED_VERSION"},
                                        .managed = "PinnedVersion",
                                        .option = {18, 0, "pinned-version", ""}}),
    setting(&Settings::update_manifest_url, {.key = "update_manifest_url",
                                             .env = {"QUIL_UPDATE_MANIFEST_URL"},
                                             .managed = "UpdateManifestUrl"}),
    setting(&Settings::tls_pin_mode,
            {.key = "tls_pin_mode", .env = {"QUIL_TLS_PIN_MODE"}, .managed = "TlsPinMode"}),
    setting(&Settings::extra_spki_pins,
            {.key = "extra_spki_pins", .env = {"QUIL_EXTRA_SPKI_PINS"}}),
    setting(&Settings::stale_model_grace_days,
            {.key = "stale_model_grace_days",
             .env = {"QUIL_STALE_MODEL_GRACE_DAYS", "QL_STALE_MODEL_GRACE_DAYS"}}),
    setting(&Settings::max_cpu_threads, {.key = "max_cpu_threads",
                                         .env = {"QUIL_MAX_CPU_THREADS"},
                                         .managed = "MaxCpuThreads",
                                         .option = {19, 0, "max-cpu-threads", ""}}),
    setting(&Settings::max_parallel_tasks,
            {.key = "max_parallel_tasks",
             .env = {"QUIL_MAX_PARALLEL_TASKS", "QL_MAX_CONCURRENCY"},
             .managed = "MaxParallelTasks",
             .option = {20, 0, "max-parallel-tasks",
                        "At most this many tasks at once (1\xE2\x80\x93"
                        "32) when Quillon turns several tasks at once on for this device type; "
                        "unset: what the start-up test measures"}}),
    setting(&Settings::cpu_others_max_fraction,
            {.key = "cpu_others_max_fraction",
             .env = {"QUIL_CPU_OTHERS_MAX_FRACTION"},
             .option = {21, 0, "cpu-others-max-fraction",
                        "Pause when the owner's programs use more than this share of all CPU "
                        "cores (stricter than Quillon's line only; 0: Quillon's line)"},
             .check = SettingCheck::share_of_machine,
             .bound = 1.0,
             .line = &OwnerLines::cpu_others_max_fraction}),
    setting(&Settings::cpu_total_max_fraction,
            {.key = "cpu_total_max_fraction",
             .env = {"QUIL_CPU_TOTAL_MAX_FRACTION"},
             .option = {22, 0, "cpu-total-max-fraction",
                        "Pause when all programs together use more than this share of the CPU"},
             .check = SettingCheck::share_of_machine,
             .bound = 1.0,
             .line = &OwnerLines::cpu_total_max_fraction}),
    setting(&Settings::gpu_others_max_fraction,
            {.key = "gpu_others_max_fraction",
             .env = {"QUIL_GPU_OTHERS_MAX_FRACTION"},
             .option = {23, 0, "gpu-others-max-fraction",
                        "Pause when another program keeps the GPU busier than this"},
             .check = SettingCheck::share_of_machine,
             .bound = 1.0,
             .line = &OwnerLines::gpu_others_max_fraction}),
    setting(&Settings::fan_max_fraction,
            {.key = "fan_max_fraction",
             .env = {"QUIL_FAN_MAX_FRACTION"},
             .option = {24, 0, "fan-max-fraction",
                        "Pause when a fan runs above this share of its top speed"},
             .check = SettingCheck::share_of_machine,
             .bound = 1.0,
             .line = &OwnerLines::fan_max_fraction}),
    setting(&Settings::memory_free_min_fraction,
            {.key = "memory_free_min_fraction",
             .env = {"QUIL_MEMORY_FREE_MIN_FRACTION"},
             .option = {25, 0, "memory-free-min-fraction",
                        "Pause when free memory falls under this share of RAM (at most 0.5)"},
             .check = SettingCheck::share_of_machine,
             .bound = 0.5,
             .line = &OwnerLines::memory_free_min_fraction}),
    setting(&Settings::gpu_busy_max_fraction,
            {.key = "gpu_busy_max_fraction",
             .env = {"QUIL_GPU_BUSY_MAX_FRACTION"},
             .option = {26, 0, "gpu-busy-max-fraction",
                        "Rest the GPU when the app's own work fills more than this share of its "
                        "time"},
             .check = SettingCheck::share_of_machine,
             .bound = 1.0,
             .line = &OwnerLines::gpu_busy_max_fraction}),
    setting(&Settings::local_api,
            {.key = "local_api",
             .env = {"QUIL_LOCAL_API", "QL_LOCAL_API"},
             .option = {27, 0, "local-api",
                        "The loopback inference API for programs on this machine (default on)"},
             .env_word = EnvWord::off}),
    setting(&Settings::local_api_port,
            {.key = "local_api_port",
             .env = {"QUIL_LOCAL_API_PORT", "QL_LOCAL_API_PORT"},
             .option = {28, 0, "local-api-port", "Its port (default 8080)"}}),
    setting(&Settings::local_api_token,
            {.key = "local_api_token", .env = {"QUIL_LOCAL_API_TOKEN", "QL_LOCAL_API_TOKEN"}}));
#pragma GCC diagnostic pop

static_assert(std::tuple_size_v<decltype(k_setting_table)> == k_settings_key_count);

// The rows without their members, for what needs no value: names, options, checks.
inline constexpr std::array<SettingInfo, k_settings_key_count> k_setting_infos = std::apply(
    [](const auto&... row) { return std::array<SettingInfo, k_settings_key_count>{row.info...}; },
    k_setting_table);

// The keys' names in declaration order.
inline constexpr std::array<std::string_view, k_settings_key_count> k_settings_key_names =
    std::apply(
        [](const auto&... row) {
            return std::array<std::string_view, k_settings_key_count>{row.info.key...};
        },
        k_setting_table);

// Calls f(row) for every row in declaration order.
template <class F>
void for_each_setting_row(F&& f) {
    std::apply([&](const auto&... row) { (f(row), ...); }, k_setting_table);
}

// Calls f(row) for the row at `index` (0..33); does nothing for another index.
template <class F>
void with_setting_row(std::size_t index, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == index ? (f(std::get<I>(k_setting_table)), 0) : 0), ...);
    }
    (std::make_index_sequence<k_settings_key_count>{});
}

// Calls f(info, member) for every key in declaration order; `member` is the layer's
// std::optional of that key (const when the layer is).
template <class S, class F>
void for_each_setting(S& layer, F&& f) {
    for_each_setting_row([&](const auto& row) { f(row.info, layer.*row.member); });
}

// The same, stopping at the first failure, which it returns.
template <class S, class F>
VoidResult try_each_setting(S& layer, F&& f) {
    VoidResult result;
    for_each_setting_row([&](const auto& row) {
        if (result) result = f(row.info, layer.*row.member);
    });
    return result;
}

// Calls f(index, name, member) for every key in declaration order.
template <class S, class F>
void for_each_settings_key(S& layer, F&& f) {
    std::size_t index = 0;
    for_each_setting_row([&](const auto& row) { f(index++, row.info.key, layer.*row.member); });
}

// Calls f(member) for the key at `index` (0..33); does nothing for another index.
template <class S, class F>
void with_settings_key(S& layer, std::size_t index, F&& f) {
    with_setting_row(index, [&](const auto& row) { f(layer.*row.member); });
}

// The index of a member's row, found among the rows of its type.
template <class T>
[[nodiscard]] constexpr std::size_t setting_index(std::optional<T> Settings::*member) {
    std::size_t found = k_settings_key_count;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                const auto& row = std::get<I>(k_setting_table);
                if constexpr (std::is_same_v<typename std::decay_t<decltype(row)>::Value, T>) {
                    if (found == k_settings_key_count && row.member == member) found = I;
                }
            }(),
            ...);
    }
    (std::make_index_sequence<k_settings_key_count>{});
    return found;
}

template <class T>
[[nodiscard]] constexpr const SettingInfo& setting_info(std::optional<T> Settings::*member) {
    return k_setting_infos[setting_index(member)];
}

// The indices of the keys in the command line's order: the options by their position, then the
// keys without an option in declaration order.
inline constexpr std::array<std::size_t, k_settings_key_count> k_settings_in_option_order = [] {
    std::array<std::size_t, k_settings_key_count> order{};
    std::size_t next = 0;
    for (std::size_t position = 1; position <= k_settings_key_count; ++position) {
        for (std::size_t i = 0; i < k_settings_key_count; ++i) {
            if (k_setting_infos[i].option.position == position) order[next++] = i;
        }
    }
    for (std::size_t i = 0; i < k_settings_key_count; ++i) {
        if (k_setting_infos[i].option.position == 0) order[next++] = i;
    }
    return order;
}();

// "--" and the option's long name.
[[nodiscard]] inline std::string option_flag(const SettingInfo& info) {
    return "--" + std::string(info.option.long_name);
}

namespace detail {

// By reference and by character: GCC 12 refuses, in a constant expression, copying a
// string_view that was default-constructed inside a constant, which every comparison operator of
// string_view does.
constexpr bool same_text(const std::string_view& a, const std::string_view& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// What the table must hold for its readers to be right: distinct members, keys and names, option
// positions 1..N without gaps, a bound and a line for every owner line and for nothing else, and
// managed names, options and off words only for the types that have them.
consteval bool setting_table_is_consistent() {
    bool ok = true;
    std::size_t options = 0;
    for (std::size_t i = 0; i < k_settings_key_count; ++i) {
        const SettingInfo& a = k_setting_infos[i];
        if (a.option.position != 0) ++options;
        const bool share = a.check == SettingCheck::share_of_machine;
        ok = ok && (share == (a.line != nullptr)) && (share == (a.bound > 0)) && !a.env[0].empty();
        for (std::size_t j = i + 1; j < k_settings_key_count; ++j) {
            const SettingInfo& b = k_setting_infos[j];
            ok = ok && !same_text(a.key, b.key) &&
                 (a.option.position == 0 || (a.option.position != b.option.position &&
                                             !same_text(a.option.long_name, b.option.long_name))) &&
                 (a.option.short_name == 0 || a.option.short_name != b.option.short_name) &&
                 (a.managed.empty() || !same_text(a.managed, b.managed));
            for (std::size_t n = 0; n < a.env.size(); ++n) {
                for (std::size_t m = 0; m < b.env.size(); ++m) {
                    ok = ok && (a.env[n].empty() || !same_text(a.env[n], b.env[m]));
                }
            }
        }
    }
    for (std::size_t i = 0; i < k_settings_key_count; ++i) {
        ok = ok && k_setting_infos[i].option.position <= options;
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                const auto& row = std::get<I>(k_setting_table);
                using T = typename std::decay_t<decltype(row)>::Value;
                constexpr bool managed_form =
                    std::is_same_v<T, std::string> || std::is_same_v<T, SecretText> ||
                    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
                    std::is_same_v<T, bool>;
                constexpr bool option_form = !std::is_same_v<T, std::vector<std::string>>;
                constexpr bool text =
                    std::is_same_v<T, std::string> || std::is_same_v<T, SecretText>;
                const SettingCheck check = row.info.check;
                ok = ok && setting_index(row.member) == I &&
                     (managed_form || row.info.managed.empty()) &&
                     (option_form || row.info.option.position == 0) &&
                     (std::is_same_v<T, double> || row.info.line == nullptr) &&
                     (std::is_same_v<T, bool> || row.info.env_word == EnvWord::yes) &&
                     (text || !row.info.blank_is_not_given) &&
                     (check == SettingCheck::none ||
                      (check == SettingCheck::share_of_machine ? std::is_same_v<T, double> : text));
            }(),
            ...);
    }
    (std::make_index_sequence<k_settings_key_count>{});
    return ok;
}

}  // namespace detail

static_assert(detail::setting_table_is_consistent());

}  // namespace quil
