/*
 * Writes doubles as plain decimal text and reads floats and unsigned integers from text. The
 * writer takes the shortest scientific form from std::to_chars and places the decimal point
 * itself, so no exponent appears. The float reader checks the shape of the whole text first, then
 * lets std::from_chars compute the value; the digit counts from the check decide between infinity
 * and zero when the value is out of range.
 */
#include "config/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.hpp"

namespace quil {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string shortest_float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // The scientific form has one digit before its point, hence the + 1: 1.5e-03 has the digits
    // "15" and point -2, which gives "0.0015".
    const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
    const long n = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        // For 1e+02 the digits are "1" and point is 3, so two zeros follow: "100".
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // For 1.25e+01 point is 2, which splits "125" into "12.5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string float_text_with_point(double v) {
    std::string s = shortest_float_text(v);
    // The isfinite test keeps ".0" off "NaN" and "inf", which have no point either.
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::optional<double> parse_float_text(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        // std::from_chars takes no leading '+', so the sign is removed here and applied to the
        // result at the end; "-0" therefore still gives negative zero.
        s.remove_prefix(1);
    }
    if (equals_lowered(s, "inf") || equals_lowered(s, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_lowered(s, "nan")) return negative ? -std::nan("") : std::nan("");

    // Check the shape first: from_chars alone would accept a prefix.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    long first_significant =
        0;  // decimal exponent of the first non-zero digit, before the exponent
    bool seen_significant = false;
    long int_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        if (!seen_significant && s[i] != '0') seen_significant = true;
        // Leading zeros are left out of this count, so "007" has one integer digit.
        if (seen_significant) ++int_digits;
        ++i;
        ++mantissa_digits;
    }
    long leading_zero_fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            if (!seen_significant) {
                if (s[i] != '0') {
                    seen_significant = true;
                } else {
                    ++leading_zero_fraction;
                }
            }
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) {
            // Growth stops once the exponent reaches 100000000, which keeps it below 10^9 and
            // clear of overflow; the remaining digits are still consumed.
            if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;

    double value = 0;
    const auto r =
        std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars does not set the value on a range error, so the size of the first non-zero
        // digit decides. "1e400" gives 0 + 400, thus infinity; "0.001e-400" gives -3 - 400, thus
        // zero.
        first_significant = int_digits > 0 ? int_digits - 1 : -(leading_zero_fraction + 1);
        value = (first_significant + exponent >= 0) ? HUGE_VAL : 0.0;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string_view integer_text_error_message(IntegerTextError e) {
    switch (e) {
        case IntegerTextError::Empty:
            return "cannot parse integer from empty string";
        case IntegerTextError::InvalidDigit:
            return "invalid digit found in string";
        case IntegerTextError::TooLarge:
            break;
    }
    return "number too large to fit in target type";
}

UnsignedText parse_unsigned_text(std::string_view text, std::uint64_t max) {
    if (text.empty()) return {std::nullopt, IntegerTextError::Empty};
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return {std::nullopt, IntegerTextError::InvalidDigit};
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return {std::nullopt, IntegerTextError::InvalidDigit};
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested by division before the multiplication, which could wrap. With max 255, "256"
        // stops at value 25 and digit 6, because 25 > (255 - 6) / 10 = 24.
        if (value > (max - d) / 10) return {std::nullopt, IntegerTextError::TooLarge};
        value = value * 10 + d;
    }
    // With a value present the error field means nothing; Empty is merely its default.
    return {value, IntegerTextError::Empty};
}

}  // namespace quil
