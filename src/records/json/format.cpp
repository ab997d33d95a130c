/*
 * Turns numbers and strings into the text used in JSON and in messages. A float is first reduced
 * to its shortest digits and a decimal exponent, then laid out as a plain decimal or with an
 * exponent, with limits that differ between double and float. Strings are escaped from a table
 * built at compile time, which the quoting and the length calculation share so that the two agree.
 */
#include "records/json/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quil::json {

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero magnitude:
// value = 0.DIGITS... laid out as digits * 10^k. Returns the digit count.
template <class F>
int shortest_digits(F magnitude, char* digits, int& k) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    // buf holds d[.ddd]e(+|-)xx
    const char* p = buf;
    // For 1234.5 the buffer holds 1.2345e+03, so the digits are 12345, n is 5, the exponent is 3
    // and k is 3 - 5 + 1 = -1.
    int n = 0;
    digits[n++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e')
            digits[n++] = *p++;
    }
    ++p;  // 'e'
    int exponent = 0;
    // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exponent);
    // Scientific form d.ddd * 10^exponent equals digits * 10^(exponent - n + 1).
    k = exponent - n + 1;
    return n;
}

template <class F>
void append_float(std::string& out, F value, int max_plain, int min_plain) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    // signbit also sees the sign of -0.0, which a comparison with zero would miss. NaN has
    // returned before this, so it gets no sign.
    if (std::signbit(value)) out += '-';
    if (std::isinf(value)) {
        out += "inf";
        return;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    char digits[32];
    int k = 0;
    const int length = shortest_digits(std::fabs(value), digits, k);
    const int kk = length + k;  // 10^(kk-1) <= |value| < 10^kk
    // kk is the place of the decimal point within the digits. With the limits for double, 1500 has
    // digits 15, k 2 and kk 4 and gives 1500.0; 12.5 has kk 2 and is split after two digits;
    // 0.00125 has kk -2 and gets two zeros after the point; 1e16 has kk 17, above 16, and takes
    // the exponent form.
    if (0 <= k && kk <= max_plain) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= max_plain) {
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, static_cast<std::size_t>(length - kk));
    } else if (min_plain < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(length - 1));
        }
        out += 'e';
        append_i64(out, kk - 1);
    }
}

constexpr char k_hex[] = "0123456789abcdef";

// 0: written as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr auto k_escape = [] {
    struct Table {
        char e[256];
    } t{};
    // Runs before the assignments below, which replace the entry of the control characters that
    // have a short escape.
    for (int c = 0; c < 0x20; ++c)
        t.e[c] = 'u';
    t.e[0x08] = 'b';
    t.e[0x09] = 't';
    t.e[0x0A] = 'n';
    t.e[0x0C] = 'f';
    t.e[0x0D] = 'r';
    t.e[static_cast<unsigned char>('"')] = '"';
    t.e[static_cast<unsigned char>('\\')] = '\\';
    return t;
}();

}  // namespace

void append_f64(std::string& out, double value) {
    append_float(out, value, 16, -5);
}

std::string f64_text(double value) {
    std::string s;
    append_f64(s, value);
    return s;
}

void append_f32(std::string& out, float value) {
    append_float(out, value, 13, -6);
}

void append_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char e = k_escape.e[static_cast<unsigned char>(text[i])];
        if (e == 0) continue;
        out.append(text.data() + start, i - start);
        out += '\\';
        out += e;
        if (e == 'u') {
            const auto c = static_cast<unsigned char>(text[i]);
            out += "00";
            out += k_hex[c >> 4];
            out += k_hex[c & 0xF];
        }
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
    out += '"';
}

std::size_t quoted_length(std::string_view text) {
    std::size_t n = text.size() + 2;
    for (const char c : text) {
        const char e = k_escape.e[static_cast<unsigned char>(c)];
        if (e != 0) n += e == 'u' ? 5 : 1;
    }
    return n;
}

}  // namespace quil::json
