// The configuration's environment layer: QUIL_ names, their QL_ short forms, and the _FILE forms
// of the two secrets.
//
// Thread-safety: stateless; reads the environment it is given at the moment of the call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/settings.hpp"
#include "platform/environment.hpp"

namespace quil {

// The first of the names that is set with valid UTF-8 decides: its value trimmed, or nothing when
// the trimmed value is empty (the remaining names are then not looked at).
[[nodiscard]] std::optional<std::string> read_first_env(const platform::Environment& env,
                                                        std::span<const std::string_view> names);

// "1", "on", "yes", "true" (ASCII case ignored) are yes; every other text is no.
[[nodiscard]] bool parse_flag_word(std::string_view text);

// For each of the two names in turn: a set, non-blank NAME_FILE names a file whose trimmed text is
// the value (an unreadable file fails); else a set, non-blank NAME is the value, trimmed. Blank
// variables pass on to the next name.
[[nodiscard]] Result<std::optional<SecretText>> read_secret_env(const platform::Environment& env,
                                                                std::string_view first,
                                                                std::string_view second);

// Every key from the variables the settings table names, in declaration order. Fails only for an
// unreadable _FILE of the operator key (checked first) or of the local API token.
[[nodiscard]] Result<Settings> read_environment_layer(const platform::Environment& env);

}  // namespace quil
