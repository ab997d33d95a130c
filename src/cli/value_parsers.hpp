// Reading one raw command-line value as its declared type.
//
// The accepted forms and the refusal reasons are those of Rust's standard parsers, which the
// messages quote: integers take an optional sign and decimal digits ("invalid digit found in
// string", "number too large to fit in target type", ...), narrower integers are read as 64-bit
// first and then checked against their range ("65536 is not in 0..=65535"), floats follow Rust's
// float grammar ("invalid float literal"), yes/no values are exactly "true" or "false".
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/arg_matches.hpp"

namespace quil::cli {

struct ValueRefusal {
    enum class Kind {
        invalid_utf8,  // the value is not UTF-8 where text is needed
        empty,         // a path given as the empty value
        validation,    // `reason` says why (quoted after the value)
        not_possible,  // not one of `possible`
    };
    Kind kind;
    std::string reason;
    std::vector<std::string> possible;
};

[[nodiscard]] tl::expected<Value, ValueRefusal> parse_value(ValueType type, std::string_view raw);

// The values a yes/no option accepts, in the order help lists them.
[[nodiscard]] const std::vector<std::string>& possible_values(ValueType type);

}  // namespace quil::cli
