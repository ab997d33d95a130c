/*
 * Builds the environment's settings layer by walking the setting table and choosing a reader by
 * each member's type. The plain readers all get their text from read_first_env and differ only in
 * how they parse it; secrets take a separate path that also accepts a file and zeroes the plain
 * buffers it read. A number that does not parse leaves its key unset, while a secret file that
 * cannot be used fails the whole layer.
 */
#include "config/settings_env.hpp"

#include <limits>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/number_text.hpp"
#include "config/setting_table.hpp"

namespace quil {
namespace {

// A secret file is a key or a token; anything this large is not one.
constexpr std::uint64_t k_secret_file_limit = 1 << 20;

// A variable counts for a secret when it is set, valid UTF-8 and not blank.
std::optional<std::string> counting_secret_var(const platform::Environment& env,
                                               const std::string& name) {
    auto value = env.get(name);
    if (!value) return std::nullopt;
    // A rejected value may still be a mistyped secret, so its buffer is zeroed before it is
    // dropped.
    if (!is_valid_utf8(*value) || trim_text(*value).empty()) {
        platform::secure_zero(value->data(), value->size());
        return std::nullopt;
    }
    return value;
}

using Names = std::span<const std::string_view>;

template <class T>
std::optional<T> read_unsigned(const platform::Environment& env, Names names) {
    const auto text = read_first_env(env, names);
    if (!text) return std::nullopt;
    // T's own maximum goes in as the limit, which the narrowing cast below relies on: 65535 for a
    // 16-bit port.
    const UnsignedText n = parse_unsigned_text(*text, std::numeric_limits<T>::max());
    if (!n.value) return std::nullopt;
    return static_cast<T>(*n.value);
}

std::optional<double> read_float(const platform::Environment& env, Names names) {
    const auto text = read_first_env(env, names);
    if (!text) return std::nullopt;
    return parse_float_text(*text);
}

// The two readings differ on unknown words: "maybe" is no under EnvWord::yes and yes under
// EnvWord::off.
std::optional<bool> read_word(const platform::Environment& env, Names names, EnvWord word) {
    const auto text = read_first_env(env, names);
    if (!text) return std::nullopt;
    if (word == EnvWord::yes) return parse_flag_word(*text);
    const std::string w = lowered(*text);
    return !(w == "0" || w == "no" || w == "off" || w == "false");
}

// Empty pieces are dropped, so "a, ,b," gives a and b. A lone "," gives a list that is set but
// empty, and as a set value it replaces a lower layer's list in the overlay.
std::optional<std::vector<std::string>> read_list(const platform::Environment& env, Names names) {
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

// An unset or non-UTF-8 variable passes the search on to the next name, but a blank one ends it:
// with QUIL_ENV blank and QL_ENV=staging the key stays unset. Secrets differ, since there a blank
// variable is skipped.
std::optional<std::string> read_first_env(const platform::Environment& env,
                                          std::span<const std::string_view> names) {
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

// The order is first_FILE, first, second_FILE, second. Once a _FILE variable counts, its file
// decides: a failure is returned and no later name is tried.
Result<std::optional<SecretText>> read_secret_env(const platform::Environment& env,
                                                  std::string_view first, std::string_view second) {
    for (std::string_view name : {first, second}) {
        const std::string file_var = std::string(name) + "_FILE";
        if (const auto path = counting_secret_var(env, file_var)) {
            auto bytes = read_file_bytes(std::string(trim_text(*path)), k_secret_file_limit);
            // Bad text is turned into a failed read so that both cases share the message below;
            // the bytes are zeroed first, while they can still be reached.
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
            // The trimmed view points into `bytes`, so the secret must be built before the buffer
            // is zeroed.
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
    QUIL_TRY_VOID(try_each_setting(s, [&](const SettingInfo& info, auto& member) -> VoidResult {
        using T = typename std::decay_t<decltype(member)>::value_type;
        // Leaves an empty second name out of the span, so it is never looked up as a variable.
        const std::size_t count = info.env[1].empty() ? 1 : 2;
        const Names names(info.env.data(), count);
        if constexpr (std::is_same_v<T, SecretText>) {
            QUIL_TRY(member, read_secret_env(env, info.env[0], info.env[1]));
        } else if constexpr (std::is_same_v<T, std::string>) {
            member = read_first_env(env, names);
        } else if constexpr (std::is_same_v<T, bool>) {
            member = read_word(env, names, info.env_word);
        } else if constexpr (std::is_same_v<T, double>) {
            member = read_float(env, names);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            member = read_list(env, names);
        } else {
            // What remains are the unsigned integers of 16, 32 and 64 bits, each limited by its
            // own type.
            member = read_unsigned<T>(env, names);
        }
        return {};
    }));
    return s;
}

}  // namespace quil
