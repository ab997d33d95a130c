#include "config/settings_env.hpp"

#include <limits>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/number_text.hpp"

namespace quil {
namespace {

// A secret file is a key or a token; anything this large is not one.
constexpr std::uint64_t k_secret_file_limit = 1 << 20;

// A variable counts for a secret when it is set, valid UTF-8 and not blank.
std::optional<std::string> counting_secret_var(const platform::Environment& env,
                                               const std::string& name) {
    auto value = env.get(name);
    if (!value) return std::nullopt;
    if (!is_valid_utf8(*value) || trim_text(*value).empty()) {
        platform::secure_zero(value->data(), value->size());
        return std::nullopt;
    }
    return value;
}

template <class T>
std::optional<T> read_unsigned(const platform::Environment& env,
                               std::initializer_list<std::string_view> names) {
    const auto text = read_first_env(env, names);
    if (!text) return std::nullopt;
    const UnsignedText n = parse_unsigned_text(*text, std::numeric_limits<T>::max());
    if (!n.value) return std::nullopt;
    return static_cast<T>(*n.value);
}

std::optional<double> read_float(const platform::Environment& env,
                                 std::initializer_list<std::string_view> names) {
    const auto text = read_first_env(env, names);
    if (!text) return std::nullopt;
    return parse_float_text(*text);
}

std::optional<bool> read_yes_word(const platform::Environment& env, std::string_view name) {
    const auto text = read_first_env(env, {name});
    if (!text) return std::nullopt;
    return parse_flag_word(*text);
}

std::optional<bool> read_off_word(const platform::Environment& env,
                                  std::initializer_list<std::string_view> names) {
    const auto text = read_first_env(env, names);
    if (!text) return std::nullopt;
    const std::string w = lowered(*text);
    return !(w == "0" || w == "no" || w == "off" || w == "false");
}

std::optional<std::vector<std::string>> read_list(const platform::Environment& env,
                                                  std::initializer_list<std::string_view> names) {
    const auto text = read_first_env(env, names);
    if (!text) return std::nullopt;
    std::vector<std::string> items;
    std::string_view rest = *text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = trim_text(rest.substr(0, comma));
        if (!piece.empty()) items.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

}  // namespace

std::optional<std::string> read_first_env(const platform::Environment& env,
                                          std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        const auto value = env.get(name);
        if (!value || !is_valid_utf8(*value)) continue;
        const std::string_view trimmed = trim_text(*value);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    }
    return std::nullopt;
}

bool parse_flag_word(std::string_view text) {
    const std::string w = lowered(text);
    return w == "1" || w == "on" || w == "yes" || w == "true";
}

Result<std::optional<SecretText>> read_secret_env(const platform::Environment& env,
                                                  std::string_view first, std::string_view second) {
    for (std::string_view name : {first, second}) {
        const std::string file_var = std::string(name) + "_FILE";
        if (const auto path = counting_secret_var(env, file_var)) {
            auto bytes = read_file_bytes(std::string(trim_text(*path)), k_secret_file_limit);
            if (bytes && !is_valid_utf8(*bytes)) {
                platform::secure_zero(bytes->data(), bytes->size());
                bytes = fail(format_error("stream did not contain valid UTF-8"));
            }
            if (!bytes) {
                return fail(error_with_cause(std::move(bytes).error(), [&] {
                    return fmt::format("{}_FILE points at {} but it could not be read", name,
                                       *path);
                }));
            }
            SecretText secret(trim_text(*bytes));
            platform::secure_zero(bytes->data(), bytes->size());
            return std::optional<SecretText>(std::move(secret));
        }
        if (auto value = counting_secret_var(env, std::string(name))) {
            SecretText secret(trim_text(*value));
            platform::secure_zero(value->data(), value->size());
            return std::optional<SecretText>(std::move(secret));
        }
    }
    return std::optional<SecretText>();
}

Result<Settings> read_environment_layer(const platform::Environment& env) {
    Settings s;
    s.environment = read_first_env(env, {"QUIL_ENV", "QL_ENV"});
    s.project_id = read_first_env(env, {"QUIL_PROJECT_ID", "QL_PROJECT_ID"});
    s.cust_param1 = read_first_env(env, {"QUIL_CUST_PARAM1", "QL_CUST_PARAM1"});
    s.cust_param2 = read_first_env(env, {"QUIL_CUST_PARAM2", "QL_CUST_PARAM2"});
    s.cust_param3 = read_first_env(env, {"QUIL_CUST_PARAM3", "QL_CUST_PARAM3"});
    QUIL_TRY(s.operator_key, read_secret_env(env, "QUIL_OPERATOR_KEY", "QL_OPERATOR_KEY"));
    s.registry_url = read_first_env(env, {"QUIL_REGISTRY_URL", "QL_REGISTRY_URL"});
    s.resource_policy = read_first_env(env, {"QUIL_RESOURCE_POLICY"});
    s.schedule = read_first_env(env, {"QUIL_SCHEDULE"});
    s.idle_minutes = read_unsigned<std::uint64_t>(env, {"QUIL_IDLE_MINUTES"});
    s.pause_on_battery = read_yes_word(env, "QUIL_PAUSE_ON_BATTERY");
    s.require_sealed_delivery = read_yes_word(env, "QUIL_REQUIRE_SEALED_DELIVERY");
    s.accelerator = read_first_env(env, {"QUIL_ACCELERATOR"});
    s.gpu_index = read_unsigned<std::uint32_t>(env, {"QUIL_GPU_INDEX"});
    s.pinned_models = read_list(env, {"QUIL_MODELS", "QL_MODELS"});
    s.log_level = read_first_env(env, {"QUIL_LOG_LEVEL", "QL_LOG_LEVEL"});
    s.update_channel = read_first_env(env, {"QUIL_UPDATE_CHANNEL"});
    s.auto_update = read_yes_word(env, "QUIL_AUTO_UPDATE");
    s.pinned_version = read_first_env(env, {"QUIL_PINNED_VERSION"});
    s.update_manifest_url = read_first_env(env, {"QUIL_UPDATE_MANIFEST_URL"});
    s.tls_pin_mode = read_first_env(env, {"QUIL_TLS_PIN_MODE"});
    s.extra_spki_pins = read_list(env, {"QUIL_EXTRA_SPKI_PINS"});
    s.stale_model_grace_days =
        read_float(env, {"QUIL_STALE_MODEL_GRACE_DAYS", "QL_STALE_MODEL_GRACE_DAYS"});
    s.max_cpu_threads = read_unsigned<std::uint32_t>(env, {"QUIL_MAX_CPU_THREADS"});
    s.max_parallel_tasks =
        read_unsigned<std::uint32_t>(env, {"QUIL_MAX_PARALLEL_TASKS", "QL_MAX_CONCURRENCY"});
    s.cpu_others_max_fraction = read_float(env, {"QUIL_CPU_OTHERS_MAX_FRACTION"});
    s.cpu_total_max_fraction = read_float(env, {"QUIL_CPU_TOTAL_MAX_FRACTION"});
    s.gpu_others_max_fraction = read_float(env, {"QUIL_GPU_OTHERS_MAX_FRACTION"});
    s.fan_max_fraction = read_float(env, {"QUIL_FAN_MAX_FRACTION"});
    s.memory_free_min_fraction = read_float(env, {"QUIL_MEMORY_FREE_MIN_FRACTION"});
    s.gpu_busy_max_fraction = read_float(env, {"QUIL_GPU_BUSY_MAX_FRACTION"});
    s.local_api = read_off_word(env, {"QUIL_LOCAL_API", "QL_LOCAL_API"});
    s.local_api_port =
        read_unsigned<std::uint16_t>(env, {"QUIL_LOCAL_API_PORT", "QL_LOCAL_API_PORT"});
    QUIL_TRY(s.local_api_token, read_secret_env(env, "QUIL_LOCAL_API_TOKEN", "QL_LOCAL_API_TOKEN"));
    return s;
}

}  // namespace quil
