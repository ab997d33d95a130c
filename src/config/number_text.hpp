// Numbers as text, in the forms the configuration's messages and files use: floats written with
// the fewest digits that read back to the same value and never an exponent, and the decimal
// readers that the environment and the schedule use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quil {

// Shortest digits that read back as the same double, in plain decimal ("0.5", "1", "1e300" as 301
// digits, "-0"); "NaN", "inf" and "-inf" for the others.
[[nodiscard]] std::string shortest_float_text(double v);

// The same with ".0" added to a finite value that has no decimal point ("1.0", "-0.0").
[[nodiscard]] std::string float_text_with_point(double v);

// A decimal float: optional sign, digits with an optional point (at least one digit), an optional
// exponent; or inf, infinity or nan in any letter case. Values beyond the double range read as
// infinity, tiny ones as zero. Anything else gives nothing.
[[nodiscard]] std::optional<double> parse_float_text(std::string_view text);

enum class IntegerTextError { Empty, InvalidDigit, TooLarge };

// The standard integer-parse message of each error.
[[nodiscard]] std::string_view integer_text_error_message(IntegerTextError e);

struct UnsignedText {
    std::optional<std::uint64_t> value;
    IntegerTextError error = IntegerTextError::Empty;
};

// An unsigned decimal number not above `max`: an optional leading '+', then digits only. The
// digits are taken left to right and the first fault decides the error.
[[nodiscard]] UnsignedText parse_unsigned_text(std::string_view text, std::uint64_t max);

}  // namespace quil
