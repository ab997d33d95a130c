// Decoding of TOML keys and scalar values from their raw text. Internal to the TOML reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/toml_syntax.hpp"

namespace quil::toml::detail {

enum class ScalarKind { String, Boolean, DateTime, Float, Integer };

struct Decoded {
    ScalarKind kind = ScalarKind::String;
    bool boolean = false;
    unsigned radix = 10;
    std::string text;
};

// `raw` is the token's text and `base` its offset in the document; reported spans are shifted
// by `base`.
[[nodiscard]] std::string decode_key(std::string_view raw, std::size_t base,
                                     std::optional<Encoding> encoding, ErrorSink& errors);
[[nodiscard]] Decoded decode_scalar(std::string_view raw, std::size_t base,
                                    std::optional<Encoding> encoding, ErrorSink& errors);

// Whether the text is a date, time or date-time of the forms TOML allows (RFC 3339, with the
// date or the time alone, 'T', 't' or a blank between them, and a time offset only after both).
[[nodiscard]] bool is_valid_datetime(std::string_view text);

}  // namespace quil::toml::detail
