/*
 * Turns the four configuration layers into one checked ResolvedSettings. resolve_settings merges
 * the layers, then checks and converts them step by step; the first failing step ends the run, so
 * the order of the steps decides which error a user sees. The operator key comes first because the
 * lookup of a remembered environment needs it, and the environment in turn picks the default
 * registry URL. Small helpers hold the rules and defaults of single values. The operator key store
 * is passed in as a function, so a caller can replace the plain file store.
 */
#include "config/settings_resolution.hpp"

#include <cerrno>
#include <cmath>
#include <limits>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/number_text.hpp"
#include "config/remembered_environment.hpp"
#include "config/schedule.hpp"
#include "config/setting_checks.hpp"

namespace quil {
namespace {

// 1 << 20 is 1,048,576 bytes; read_operator_key_file passes it to the file read as the limit.
constexpr std::uint64_t k_operator_key_file_limit = 1 << 20;
constexpr std::uint32_t k_max_parallel_tasks = 32;
constexpr std::uint16_t k_default_local_api_port = 8080;
constexpr std::chrono::seconds k_default_idle_time{600};
constexpr std::chrono::seconds k_default_stale_grace{8 * 86400};

// The most days whose nanoseconds a signed 64-bit count holds (about 292 years).
constexpr double k_max_grace_days = 106751;
// The most minutes whose seconds a signed 64-bit count holds.
constexpr std::uint64_t k_max_idle_minutes =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 60;

// check_registry_url compares the whole host with these, case included, so neither "LOCALHOST" nor
// "localhost.example" matches.
constexpr std::string_view k_loopback_hosts[] = {"127.0.0.1", "localhost", "host.docker.internal",
                                                 "host.containers.internal"};

// An absent setting means the strict mode. The word is lowercased before the comparison, so
// "Report" is accepted, while an empty text is refused. The message masks operator keys, since a
// key entered under the wrong setting would otherwise be echoed in the error.
Result<PinMode> check_pin_mode(const std::optional<std::string>& text) {
    if (!text) return PinMode::Enforce;
    const std::string word = lowered(*text);
    if (word == "enforce") return PinMode::Enforce;
    if (word == "report") return PinMode::Report;
    return fail(
        format_error("tls_pin_mode must be enforce|report, got \"{}\"", mask_operator_keys(word)));
}

// Three outcomes besides an error: absent days give the 8-day default, negative days give a
// successful result that holds no duration, and zero or more days give that length.
Result<std::optional<std::chrono::nanoseconds>> stale_grace(std::optional<double> days) {
    using Grace = std::optional<std::chrono::nanoseconds>;
    if (!days) return Grace(k_default_stale_grace);
    const double d = *days;
    if (d < 0) return Grace();
    // Written as a negated comparison so that NaN, for which every ordered comparison is false, is
    // refused here instead of reaching llround.
    if (!(d <= k_max_grace_days)) {
        return fail(format_error(
            "stale_model_grace_days must be a number of days up to {} (or negative for none), "
            "got {}",
            shortest_float_text(k_max_grace_days), shortest_float_text(d)));
    }
    // Fractions of a day count: 0.5 becomes 43,200,000,000,000 ns. The bound above keeps the
    // product inside the signed 64-bit range that llround returns.
    return Grace(std::chrono::nanoseconds(std::llround(d * 86400.0 * 1e9)));
}

// Zero minutes pass and give a zero duration; only an absent setting takes the 600-second default.
Result<std::chrono::seconds> idle_time(std::optional<std::uint64_t> minutes) {
    if (!minutes) return k_default_idle_time;
    if (*minutes > k_max_idle_minutes) {
        return fail(
            format_error("idle_minutes must be at most {}, got {}", k_max_idle_minutes, *minutes));
    }
    // The limit is the signed 64-bit maximum divided by 60, so neither the cast nor the
    // multiplication can overflow.
    return std::chrono::seconds(static_cast<std::int64_t>(*minutes) * 60);
}

// A key set in any layer wins, and the store is then not asked at all. The store's own error is
// passed on, while an empty answer becomes the message that tells the user how to set a key. The
// shape of the key is left to the caller to check.
Result<LockedSecret> operator_key_of(const Settings& merged, const Paths& paths,
                                     const OperatorKeyStore& store) {
    if (merged.operator_key) {
        return LockedSecret(platform::LockedBuffer::copy_of(merged.operator_key->view()));
    }
    QUIL_TRY(std::optional<LockedSecret> stored, store(paths.secrets_dir));
    if (!stored) {
        return fail(format_error(
            "no operator key configured — run `quillon-edge configure --operator-key <key>` "
            "(or set QUIL_OPERATOR_KEY / the management policy)"));
    }
    // The clone has to be taken before the release, which gives up the stored buffer.
    LockedSecret key = stored->clone();
    stored->release();
    return key;
}

}  // namespace

std::string default_log_level() {
    return "info";
}
std::string default_update_channel() {
    return "stable";
}

// Production leaves the switch and shares the final return, so a value outside the enumeration
// also gets the production URL.
std::string_view default_registry_url(DeployEnvironment environment) {
    switch (environment) {
        case DeployEnvironment::Develop:
            return "https://registry.develop.quillon.ai";
        case DeployEnvironment::Staging:
            return "https://registry.staging.quillon.ai";
        case DeployEnvironment::Production:
            break;
    }
    return "https://registry.quillon.ai";
}

Result<std::string> require_schedule(const std::optional<std::string>& schedule) {
    if (!schedule) return fail(format_error("resource policy `scheduled` needs a schedule"));
    return *schedule;
}

Result<std::string> check_registry_url(std::string_view url) {
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    const auto refused = [] {
        return fail(format_error(
            "registry URL must be https:// (plain http is allowed for local test registries "
            "only)"));
    };
    if (starts_with(url, "https://")) return std::string(url);
    if (!starts_with(url, "http://")) return refused();
    const std::string_view rest = url.substr(7);
    // The authority ends at the first '/', '?' or '#'; without one, find_first_of gives npos and
    // substr takes the whole rest.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Text before an '@' is user information and the real host follows it, so such an authority
    // must not be judged by how it begins.
    if (authority.find('@') != std::string_view::npos) return refused();
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        // For "localhost:8080" the host is "localhost" and the port text "8080". A second colon is
        // not a digit, so it is refused as well.
        for (char c : authority.substr(colon + 1)) {
            if (c < '0' || c > '9') return refused();
        }
    }
    for (std::string_view loopback : k_loopback_hosts) {
        if (host == loopback) return std::string(url);
    }
    return refused();
}

Result<std::optional<LockedSecret>> read_operator_key_file(const std::string& secrets_dir) {
    const std::string path = join_path(secrets_dir, "operator.key");
    auto bytes = read_file_bytes(path, k_operator_key_file_limit);
    // Must come before the general error branch: a missing file means that no key is stored, which
    // is not a failure.
    if (!bytes && bytes.error().os_error() == ENOENT) return std::optional<LockedSecret>();
    if (bytes && !is_valid_utf8(*bytes)) {
        // The bytes may still be key material, so they are wiped before the assignment below
        // replaces them with an error.
        platform::secure_zero(bytes->data(), bytes->size());
        bytes = fail(format_error("stream did not contain valid UTF-8"));
    }
    if (!bytes) {
        return fail(
            error_with_cause(std::move(bytes).error(), [&] { return "cannot read " + path; }));
    }
    const std::string_view trimmed = trim_text(*bytes);
    std::optional<LockedSecret> key;
    // trimmed is a view into bytes, so the locked copy has to be made before the wipe that
    // follows.
    if (!trimmed.empty()) key = LockedSecret(platform::LockedBuffer::copy_of(trimmed));
    platform::secure_zero(bytes->data(), bytes->size());
    return key;
}

// sources stays intact throughout because step 11 merges it a second time without the file layer.
Result<ResolvedSettings> resolve_settings(SettingsSources sources, Paths paths,
                                          const OperatorKeyStore& operator_key_store) {
    // 1. Merge: config.toml < environment < command < managed preferences.
    const Settings merged = merge_settings_sources(sources);
    ResolvedSettings r;

    // 2, 3. The operator key, from a layer or the store, taken as it is and checked for shape.
    QUIL_TRY(r.operator_key, operator_key_of(merged, paths, operator_key_store));
    QUIL_TRY_VOID(check_operator_key_shape(r.operator_key.view()));

    // 4, 5. Project and customer names.
    for (const auto member : {&Settings::project_id, &Settings::cust_param1, &Settings::cust_param2,
                              &Settings::cust_param3}) {
        // A member pointer is turned into its index in the settings table, so each name is checked
        // by the rule of its own key.
        QUIL_TRY_VOID(check_setting(merged, setting_index(member)));
    }
    r.project_id = merged.project_id;
    r.cust_param1 = merged.cust_param1;
    r.cust_param2 = merged.cust_param2;
    r.cust_param3 = merged.cust_param3;

    // 6. Environment.
    if (merged.environment) {
        QUIL_TRY(r.environment, check_environment(*merged.environment));
        r.environment_source = EnvironmentSource::Configured;
    } else if (merged.registry_url) {
        // A registry URL without an environment counts as a configured production environment, and
        // the remembered one is not consulted.
        r.environment = DeployEnvironment::Production;
        r.environment_source = EnvironmentSource::Configured;
    } else if (const auto remembered =
                   check_remembered_environment(paths.state_dir, r.operator_key.view())) {
        // Reached only when neither key is set; the lookup takes the operator key, which is why
        // the key is resolved earlier.
        r.environment = *remembered;
        r.environment_source = EnvironmentSource::Remembered;
    } else {
        r.environment = DeployEnvironment::Production;
        r.environment_source = EnvironmentSource::Assumed;
    }

    // 7. Registry URL.
    if (merged.registry_url) {
        QUIL_TRY(r.registry_url, check_registry_url(*merged.registry_url));
    } else {
        r.registry_url = std::string(default_registry_url(r.environment));
    }

    // 8, 9. Resource policy, and the schedule only when the policy follows one.
    QUIL_TRY(r.resource_policy, check_resource_policy(merged.resource_policy.value_or("always")));
    if (r.resource_policy == ResourcePolicyKind::Scheduled) {
        QUIL_TRY(const std::string schedule, require_schedule(merged.schedule));
        // Parsed only to refuse a bad schedule; the result is dropped and the text itself is kept
        // below, unchecked under the other policies.
        QUIL_TRY_VOID(parse_schedule(schedule));
    }
    r.schedule = merged.schedule;

    // 10. TLS pin mode.
    QUIL_TRY(r.tls_pin_mode, check_pin_mode(merged.tls_pin_mode));

    // 11. Owner lines, with and without config.toml.
    QUIL_TRY(r.owner_lines, check_owner_line_fractions(merged));
    QUIL_TRY(r.override_owner_lines,
             check_owner_line_fractions(merge_settings_sources(sources, FileLayer::Skip)));

    // 12. Stale model grace.
    QUIL_TRY(r.stale_model_grace, stale_grace(merged.stale_model_grace_days));

    // 14. Accelerator.
    QUIL_TRY(r.accelerator, check_accelerator(merged.accelerator.value_or("auto")));

    // 15. Parallel tasks.
    if (merged.max_parallel_tasks && *merged.max_parallel_tasks > k_max_parallel_tasks) {
        return fail(format_error("max_parallel_tasks must be 1..{}, got {}", k_max_parallel_tasks,
                                 *merged.max_parallel_tasks));
    }
    if (merged.max_parallel_tasks && *merged.max_parallel_tasks > 0) {
        r.max_parallel_tasks = merged.max_parallel_tasks;
    }

    // 16. Local API.
    if (merged.local_api.value_or(true)) {
        // The port doubles as the on/off switch: with local_api false it stays absent, even if a
        // port is configured.
        r.local_api_port = merged.local_api_port.value_or(k_default_local_api_port);
    }
    // An empty token counts as no token. The copy does not depend on local_api being on.
    if (merged.local_api_token && !merged.local_api_token->empty()) {
        r.local_api_token =
            LockedSecret(platform::LockedBuffer::copy_of(merged.local_api_token->view()));
    }

    // 17. Everything else.
    QUIL_TRY(r.idle_time, idle_time(merged.idle_minutes));
    r.pause_on_battery = merged.pause_on_battery.value_or(true);
    r.require_sealed_delivery = merged.require_sealed_delivery.value_or(false);
    r.gpu_index = merged.gpu_index;
    r.pinned_models = merged.pinned_models.value_or(std::vector<std::string>{});
    r.log_level = merged.log_level.value_or(default_log_level());
    r.update_channel = merged.update_channel.value_or(default_update_channel());
    r.auto_update = merged.auto_update;
    r.pinned_version = merged.pinned_version;
    r.update_manifest_url = merged.update_manifest_url;
    r.extra_spki_pins = merged.extra_spki_pins.value_or(std::vector<std::string>{});
    r.max_cpu_threads = merged.max_cpu_threads;
    // Moved last, since the key store and the remembered environment read folders from paths
    // earlier on.
    r.paths = std::move(paths);
    return r;
}

}  // namespace quil
