// Text forms shared by the writers and the reader's messages: floats in their shortest
// round-trip form and JSON string escaping.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quil::json {

// The shortest decimal text that reads back as exactly `value`, always with a point or an
// exponent: 0.0, 3.0, 0.25, 1e16, 1.5e-7, -0.0. Plain decimals from 1e-5 up to below 1e16, an
// exponent outside. Not-finite values give NaN, inf or -inf (callers that write JSON write null).
void append_f64(std::string& out, double value);
[[nodiscard]] std::string f64_text(double value);
// The same for a 32-bit float: the shortest text that reads back as the same 32-bit value;
// plain decimals from 1e-6 up to below 1e13.
void append_f32(std::string& out, float value);

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

// `text` between double quotes: \" and \\, \b \f \n \r \t, every other byte below 0x20 as \u00XX
// with lowercase hex digits; everything else (0x7F and non-ASCII included) unchanged.
void append_quoted(std::string& out, std::string_view text);
// The number of bytes append_quoted() adds for `text`, quotes included.
[[nodiscard]] std::size_t quoted_length(std::string_view text);

}  // namespace quil::json
