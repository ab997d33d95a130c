/*
 * Validates single configuration values in two ways: word checks normalise the text and look it up
 * in constant tables, while the others test lengths, characters or number ranges. check_setting
 * connects them to the settings table, choosing by the value's type and the row's `check`.
 * Schedule text passes through here twice, since check_text calls parse_schedule, which calls back
 * into parse_schedule_time and parse_weekday. Calls share nothing but constants.
 */
#include "config/setting_checks.hpp"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "config/number_text.hpp"
#include "config/schedule.hpp"

namespace quil {
namespace {

std::string normalised(std::string_view text) {
    return lowered(trim_text(text));
}

// Matches exactly, so callers normalise first and table words must be lower case. The pointer
// leads into the table itself and stays valid because the tables are static; null means no match,
// which keeps a miss apart from a real value of 0 such as Monday.
template <class T, std::size_t N>
const T* find_word(const std::array<std::pair<std::string_view, T>, N>& table,
                   std::string_view word) {
    for (const auto& [w, value] : table) {
        if (w == word) return &value;
    }
    return nullptr;
}

constexpr std::array<std::pair<std::string_view, DeployEnvironment>, 7> k_environments = {{
    {"dev", DeployEnvironment::Develop},
    {"develop", DeployEnvironment::Develop},
    {"development", DeployEnvironment::Develop},
    {"stage", DeployEnvironment::Staging},
    {"staging", DeployEnvironment::Staging},
    {"prod", DeployEnvironment::Production},
    {"production", DeployEnvironment::Production},
}};

// The empty word makes blank text a valid choice here; the other tables have none, so blank text
// fails their checks.
constexpr std::array<std::pair<std::string_view, AcceleratorChoice>, 10> k_accelerators = {{
    {"", AcceleratorChoice::Auto},
    {"auto", AcceleratorChoice::Auto},
    {"cpu", AcceleratorChoice::Cpu},
    {"cuda", AcceleratorChoice::Cuda},
    {"nvidia", AcceleratorChoice::Cuda},
    {"directml", AcceleratorChoice::DirectMl},
    {"dml", AcceleratorChoice::DirectMl},
    {"directx", AcceleratorChoice::DirectMl},
    {"coreml", AcceleratorChoice::CoreMl},
    {"metal", AcceleratorChoice::CoreMl},
}};

// Words here must use '-', because check_resource_policy replaces each '_' before the lookup and
// an entry containing '_' could never match.
constexpr std::array<std::pair<std::string_view, ResourcePolicyKind>, 5> k_policies = {{
    {"always", ResourcePolicyKind::Always},
    {"idle", ResourcePolicyKind::IdleOnly},
    {"idle-only", ResourcePolicyKind::IdleOnly},
    {"schedule", ResourcePolicyKind::Scheduled},
    {"scheduled", ResourcePolicyKind::Scheduled},
}};

// The numbers index ScheduleWindow::days and feed the modulo 7 stepping in read_days, so they must
// stay within 0..6 in calendar order.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 17> k_weekdays = {{
    {"mon", 0},
    {"monday", 0},
    {"tue", 1},
    {"tues", 1},
    {"tuesday", 1},
    {"wed", 2},
    {"wednesday", 2},
    {"thu", 3},
    {"thur", 3},
    {"thurs", 3},
    {"thursday", 3},
    {"fri", 4},
    {"friday", 4},
    {"sat", 5},
    {"saturday", 5},
    {"sun", 6},
    {"sunday", 6},
}};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Covers the controls below the space, then DEL and the C1 range. It needs decoded code points,
// because bytes 0x80 to 0x9F also occur inside ordinary UTF-8 characters.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// An owner line's value: 0 keeps the guard's line (nothing), (0, bound] is taken.
Result<std::optional<double>> check_share(const SettingInfo& info, double v) {
    if (v == 0.0) return std::optional<double>();
    // Writing `!(v > 0.0)` instead of `v <= 0.0` also refuses NaN, for which both comparisons are
    // false. The bound itself is allowed: with a bound of 0.5, 0.5 passes and 0.6 fails.
    if (!(v > 0.0) || !std::isfinite(v) || v > info.bound) {
        return fail(format_error(
            "{} must be a share of the machine in (0, {}] (0 keeps Quillon's line), got {}",
            info.key, shortest_float_text(info.bound), shortest_float_text(v)));
    }
    return std::optional<double>(v);
}

// Checks that yield a parsed value have it discarded here, since just success or failure counts. A
// share check on a text value passes, because shares are tested on doubles in check_setting.
VoidResult check_text(const SettingInfo& info, std::string_view value) {
    switch (info.check) {
        case SettingCheck::operator_key_shape:
            return check_operator_key_shape(value);
        case SettingCheck::project_id:
            return check_project_id(value);
        case SettingCheck::name_charset:
            return check_name_charset(info.key, value);
        case SettingCheck::environment:
            QUIL_TRY_VOID(check_environment(value));
            break;
        case SettingCheck::resource_policy:
            QUIL_TRY_VOID(check_resource_policy(value));
            break;
        case SettingCheck::schedule:
            QUIL_TRY_VOID(parse_schedule(value));
            break;
        case SettingCheck::accelerator:
            QUIL_TRY_VOID(check_accelerator(value));
            break;
        case SettingCheck::none:
        case SettingCheck::share_of_machine:
            break;
    }
    return {};
}

}  // namespace

Result<DeployEnvironment> check_environment(std::string_view text) {
    const std::string word = normalised(text);
    if (const auto* e = find_word(k_environments, word)) return *e;
    return fail(format_error("environment must be develop|staging|production, got \"{}\"",
                             mask_operator_keys(word)));
}

Result<AcceleratorChoice> check_accelerator(std::string_view text) {
    const std::string word = normalised(text);
    if (const auto* a = find_word(k_accelerators, word)) return *a;
    return fail(format_error("accelerator must be auto|cpu|cuda|directml|coreml, got \"{}\"",
                             mask_operator_keys(word)));
}

Result<ResourcePolicyKind> check_resource_policy(std::string_view text) {
    std::string word = normalised(text);
    // "IDLE_ONLY" is "idle_only" after normalising and "idle-only" after this loop, which the
    // table knows.
    for (char& c : word) {
        if (c == '_') c = '-';
    }
    if (const auto* p = find_word(k_policies, word)) return *p;
    return fail(format_error("resource policy must be always|idle-only|scheduled, got \"{}\"",
                             mask_operator_keys(word)));
}

VoidResult check_name_charset(std::string_view name, std::string_view value) {
    // The empty case needs its own test, since the loop below would accept a value without
    // characters.
    if (value.empty() || value.size() > 128) {
        return fail(format_error("{} must be 1..128 characters", name));
    }
    for (char c : value) {
        if (!is_name_char(c)) {
            return fail(
                format_error("{}: may contain only letters, digits, '.', '_' and '-' (got \"{}\")",
                             name, mask_operator_keys(value)));
        }
    }
    return {};
}

// Each failure gives the same fixed message without quoting the key, so the secret stays out of
// error text.
VoidResult check_operator_key_shape(std::string_view key) {
    static const char* const k_message =
        "operator key looks malformed (copy it from the Quillon portal)";
    if (key.size() < 8 || key.size() > 512) return fail(format_error(k_message));
    for (std::size_t i = 0; i < key.size();) {
        char32_t c = 0;
        const std::size_t n = decode_utf8(key, i, c);
        // A length of 0 has to fail here: added to `i` it would leave the loop on the same byte
        // forever.
        if (n == 0 || is_white_space(c) || is_control(c)) return fail(format_error(k_message));
        i += n;
    }
    return {};
}

Result<OwnerLines> check_owner_line_fractions(const Settings& layer) {
    OwnerLines lines;
    QUIL_TRY_VOID(
        try_each_setting(layer, [&](const SettingInfo& info, const auto& value) -> VoidResult {
            using T = typename std::decay_t<decltype(value)>::value_type;
            // The lambda is instantiated for each setting's type, and `if constexpr` drops this
            // branch where the value is no double and check_share could not take it. `info.line`
            // is a member pointer that selects which field of `lines` receives the result.
            if constexpr (std::is_same_v<T, double>) {
                if (value && info.check == SettingCheck::share_of_machine) {
                    QUIL_TRY(lines.*info.line, check_share(info, *value));
                }
            }
            return VoidResult();
        }));
    return lines;
}

// The lambda returns nothing, so the outcome travels through `result`, which starts as success;
// leaving the lambda early therefore means the setting passes. Types without a branch, such as
// integers, pass the same way.
VoidResult check_setting(const Settings& layer, std::size_t index) {
    VoidResult result;
    with_setting_row(index, [&](const auto& row) {
        const auto& value = layer.*row.member;
        using T = typename std::decay_t<decltype(value)>::value_type;
        if (!value) return;
        if constexpr (std::is_same_v<T, std::string>) {
            result = check_text(row.info, *value);
        } else if constexpr (std::is_same_v<T, SecretText>) {
            result = check_text(row.info, value->view());
        } else if constexpr (std::is_same_v<T, double>) {
            if (row.info.check != SettingCheck::share_of_machine) return;
            // Just the error is kept; the accepted share is obtained separately through
            // check_owner_line_fractions.
            if (auto share = check_share(row.info, *value); !share) {
                result = fail(std::move(share).error());
            }
        }
    });
    return result;
}

VoidResult check_settings_in_option_order(const Settings& layer) {
    // The first failure returns, so this order decides which of several bad settings is reported.
    for (const std::size_t index : k_settings_in_option_order) {
        QUIL_TRY_VOID(check_setting(layer, index));
    }
    return {};
}

Result<std::uint32_t> parse_schedule_time(std::string_view text) {
    const std::string_view trimmed = trim_text(text);
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
        return fail(format_error("time must be HH:MM, got \"{}\"", mask_operator_keys(text)));
    }
    const UnsignedText hours = parse_unsigned_text(trimmed.substr(0, colon), UINT32_MAX);
    if (!hours.value) return fail(format_error("{}", integer_text_error_message(hours.error)));
    const UnsignedText minutes = parse_unsigned_text(trimmed.substr(colon + 1), UINT32_MAX);
    if (!minutes.value) {
        return fail(format_error("{}", integer_text_error_message(minutes.error)));
    }
    const std::uint64_t h = *hours.value;
    const std::uint64_t m = *minutes.value;
    // Hour 24 is taken with minute 0 alone: "17:30" gives 1050, "24:00" gives 1440 and "24:01"
    // fails. Checking before the multiplication limits the result to 1440, so the narrowing cast
    // loses nothing.
    if (h > 24 || m > 59 || (h == 24 && m != 0)) {
        return fail(format_error("invalid time \"{}\"", mask_operator_keys(text)));
    }
    return static_cast<std::uint32_t>(h * 60 + m);
}

Result<std::uint8_t> parse_weekday(std::string_view text) {
    const std::string word = normalised(text);
    if (const auto* d = find_word(k_weekdays, word)) return *d;
    return fail(format_error("unknown day \"{}\"", mask_operator_keys(word)));
}

VoidResult check_project_id(std::string_view id) {
    bool ok = !id.empty() && id.size() <= 128;
    for (char c : id) {
        // Narrower than is_name_char, which also admits '.', so that helper can't be used here.
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_');
    }
    if (!ok) return fail(format_error("project id must be 1..128 letters, digits, '-' or '_'"));
    return {};
}

}  // namespace quil
