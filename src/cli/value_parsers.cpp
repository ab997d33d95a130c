/*
 * Turns one raw argument into a typed value or a refusal that says why. Paths and yes/no values
 * are settled first, and the other types must pass a UTF-8 check before they are parsed. Narrow
 * integers go through the 64-bit reader and then a range check, while floats are matched against a
 * grammar before the C library converts them. Nothing is kept between calls apart from the
 * constant lists of possible values.
 */
#include "cli/value_parsers.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "cli/utf8_text.hpp"

namespace quil::cli {

namespace {

constexpr const char* k_empty_integer = "cannot parse integer from empty string";
constexpr const char* k_invalid_digit = "invalid digit found in string";
constexpr const char* k_too_large = "number too large to fit in target type";
constexpr const char* k_too_small = "number too small to fit in target type";

// __int128 is a compiler extension, and __extension__ keeps pedantic builds from warning about it.
__extension__ typedef __int128 wide;

tl::unexpected<ValueRefusal> refuse(std::string reason) {
    return tl::unexpected(ValueRefusal{ValueRefusal::Kind::validation, std::move(reason), {}});
}

// Rust's integer reading: an optional sign ("-" only for signed types), then decimal digits;
// each digit is checked before the step that could overflow.
template <class T>
tl::expected<T, std::string> parse_integer(std::string_view s) {
    if (s.empty()) return tl::unexpected(std::string(k_empty_integer));
    constexpr bool is_signed = std::numeric_limits<T>::is_signed;
    bool negative = false;
    std::string_view digits = s;
    if (s[0] == '+' || s[0] == '-') {
        // A sign alone has no digits; without this test "+" would skip the loop and read as 0.
        if (s.size() == 1) return tl::unexpected(std::string(k_invalid_digit));
        if (s[0] == '+') {
            digits = s.substr(1);
        } else if (is_signed) {
            negative = true;
            digits = s.substr(1);
        }
    }
    // Wide enough that one more digit never wraps before the range check.
    wide result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return tl::unexpected(std::string(k_invalid_digit));
        // Negative numbers are built downwards, so the signed 64-bit minimum -9223372036854775808
        // can be reached; its positive counterpart would already fail the check against the
        // maximum.
        result = result * 10 + (negative ? -(c - '0') : (c - '0'));
        // Checked after each digit, so the first problem from the left decides the message: twenty
        // nines followed by "x" are refused as too large before the "x" is seen.
        if (result > static_cast<wide>(std::numeric_limits<T>::max())) {
            return tl::unexpected(std::string(k_too_large));
        }
        if (result < static_cast<wide>(std::numeric_limits<T>::min())) {
            return tl::unexpected(std::string(k_too_small));
        }
    }
    return static_cast<T>(result);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Rust's float grammar: sign? ("inf" | "infinity" | "nan" | digits with an optional point and
// an optional exponent), the words in any case.
bool is_float_literal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view rest = s.substr(i);
    // The words must fill everything after the sign. "infx" falls through to the digit scan, finds
    // none and is refused.
    if (equals_lowered(rest, "inf") || equals_lowered(rest, "infinity") ||
        equals_lowered(rest, "nan")) {
        return true;
    }
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++frac_digits;
        }
    }
    // One digit on either side of the point is enough: "1." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) return false;
    }
    // Anything left over refuses the whole text, so "1.5x" and "1 " fail.
    return i == s.size();
}

tl::expected<Value, ValueRefusal> ranged(std::string_view raw, std::int64_t min, std::int64_t max) {
    const auto parsed = parse_integer<std::int64_t>(raw);
    // A number beyond 64 bits is refused here with the reader's own reason, without naming the
    // narrower range; 65536 for a u16 gets as far as the range message.
    if (!parsed) return refuse(parsed.error());
    if (*parsed < min || *parsed > max) {
        return refuse(std::to_string(*parsed) + " is not in " + std::to_string(min) +
                      "..=" + std::to_string(max));
    }
    return Value(*parsed);
}

}  // namespace

const std::vector<std::string>& possible_values(ValueType type) {
    // Static, so the returned reference stays valid after the call.
    static const std::vector<std::string> k_none;
    static const std::vector<std::string> k_bool{"true", "false"};
    return type == ValueType::boolean ? k_bool : k_none;
}

tl::expected<Value, ValueRefusal> parse_value(ValueType type, std::string_view raw) {
    // Handled ahead of the UTF-8 check, so a path may hold arbitrary bytes.
    if (type == ValueType::path) {
        if (raw.empty()) return tl::unexpected(ValueRefusal{ValueRefusal::Kind::empty, {}, {}});
        return Value(PathValue{std::string(raw)});
    }
    if (type == ValueType::boolean) {
        if (raw == "true") return Value(true);
        if (raw == "false") return Value(false);
        // An empty or non-UTF-8 yes/no value ends here as well and is answered with the accepted
        // words.
        return tl::unexpected(ValueRefusal{
            ValueRefusal::Kind::not_possible, {}, possible_values(ValueType::boolean)});
    }
    if (!is_valid_utf8(raw)) {
        return tl::unexpected(ValueRefusal{ValueRefusal::Kind::invalid_utf8, {}, {}});
    }
    switch (type) {
        case ValueType::text:
            return Value(std::string(raw));
        case ValueType::u64: {
            const auto parsed = parse_integer<std::uint64_t>(raw);
            if (!parsed) return refuse(parsed.error());
            return Value(*parsed);
        }
        case ValueType::u32:
            return ranged(raw, 0, std::numeric_limits<std::uint32_t>::max());
        case ValueType::u16:
            return ranged(raw, 0, std::numeric_limits<std::uint16_t>::max());
        case ValueType::i32:
            return ranged(raw, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max());
        case ValueType::f64: {
            if (raw.empty()) return refuse("cannot parse float from empty string");
            // This has to come before strtod, which by itself would take leading blanks,
            // hexadecimal forms and trailing text.
            if (!is_float_literal(raw)) return refuse("invalid float literal");
            // strtod needs a terminating null, which a string_view does not promise.
            const std::string text(raw);
            return Value(std::strtod(text.c_str(), nullptr));
        }
        // Both types have already returned above; they are listed so that the switch names them.
        case ValueType::path:
        case ValueType::boolean:
            break;
    }
    return refuse("unsupported value type");
}

}  // namespace quil::cli
