// config.toml: the TOML form of one Settings layer, read and written.
//
// Reading refuses keys outside the 34 and values of the wrong type or range with the TOML
// reader's report (see toml_document.hpp). Writing gives one line per set key in declaration
// order; reading that text back gives the same layer whenever its floats are finite.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/settings.hpp"
#include "config/toml_document.hpp"

namespace quil {

// Reads the whole text as one TOML document, then the layer from its top-level keys. Every
// failure carries a toml::TomlError whose text is the full report; the report masks whatever
// may be a secret. `stop` is polled while a long document is read (toml::k_read_stopped).
[[nodiscard]] Result<Settings> parse_settings_toml(std::string_view text,
                                                   const toml::StopCheck& stop = {});

// The layer from a parsed document's top-level keys, in document order. A failure carries a
// TomlError with the offending span but without the document; parse_settings_toml attaches it.
[[nodiscard]] Result<Settings> read_settings_toml(const toml::Document& document);

// The key's index in declaration order, or the error of unknown_settings_key.
[[nodiscard]] Result<std::size_t> match_settings_key(std::string_view key);

// "unknown field `KEY`, expected one of `environment`, ..., `local_api_token`".
[[nodiscard]] Error unknown_settings_key(std::string_view key);

// One line per set key: the bare key, " = ", the value, a line feed. The empty layer gives the
// empty text. Writing into memory cannot fail; the result type is kept for callers that pass
// the writer's error on.
[[nodiscard]] Result<std::string> write_settings_toml(const Settings& layer);

// A text value as a TOML string, in the first form that can hold it.
[[nodiscard]] std::string toml_string_literal(std::string_view text);

}  // namespace quil
