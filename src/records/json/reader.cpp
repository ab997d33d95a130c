/*
 * Reads JSON by pulling: the caller asks for the value it expects and m_index advances over the
 * input. Containers are opened with a begin_ method, walked with next_key() and colon() or with
 * next_element(), and closed with the matching end_ method. A method that returns false leaves the
 * first failure in m_failure, from where take_error() hands it out. read_value() builds generic
 * values from these steps, while skip_value() passes over a value without building it. Strings
 * with escapes are decoded into one shared buffer, so a view of a string must be used or copied
 * before the next string is parsed.
 */
#include "records/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/text.hpp"
#include "platform/locked_memory.hpp"
#include "records/json/format.hpp"

namespace quil::json {

// A number as parsed, before it is fitted to the wanted type; `kind` says which field counts. U64
// holds integers from zero up, I64 only negative ones, and F64 the rest: fractions, exponents, -0
// and integers outside the 64-bit ranges.
struct Reader::Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // Names the number as it was read, so a range message shows the full value and not a narrowed
    // one.
    [[nodiscard]] std::string found() const {
        switch (kind) {
            case Kind::U64:
                return found_u64(u);
            case Kind::I64:
                return found_i64(i);
            case Kind::F64:
                return found_f64(f);
        }
        return {};
    }
};

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Moves `i` to the first quote, backslash or control character at or after it (or the end).
// Eight bytes at a time: the lowest flagged byte of a word is always a true match.
void skip_plain(const char* data, std::size_t size, std::size_t& i) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    while (i + 8 <= size) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        // A flagged byte ends up with its high bit set. Subtracting 0x20 does this for a byte
        // below 0x20 (0x0A gives 0xEA). The xor turns a sought byte into 0, and 0 minus 1 gives
        // 0xFF. The complement drops bytes whose high bit was set from the start, so non-ASCII
        // text does not stop the scan.
        const std::uint64_t ctrl = (chunk - ones * 0x20) & ~chunk;
        const std::uint64_t q = chunk ^ (ones * '"');
        const std::uint64_t quote = (q - ones) & ~q;
        const std::uint64_t b = chunk ^ (ones * '\\');
        const std::uint64_t backslash = (b - ones) & ~b;
        const std::uint64_t mask = (ctrl | quote | backslash) & high;
        if (mask != 0) {
            // The number of trailing zero bits divided by 8 is the byte's place in the word: a
            // flag in the second byte is bit 15, and 15 / 8 is 1. This relies on little-endian
            // loads, where the lowest byte is the first in the text.
            i += static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
            return;
        }
        i += 8;
    }
    // The last bytes, fewer than eight, are tested singly so that no load reaches past the end.
    while (i < size) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\' || c < 0x20) return;
        ++i;
    }
}

// UTF-8 without overlong forms, surrogates or values above U+10FFFF.
bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, s + i, 8);
            // Eight bytes without a high bit are all ASCII and need no decoding.
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The smallest code point that needs the sequence's length; a smaller result is an
        // overlong form. C0 80 decodes to 0, below 0x80, and is refused.
        std::uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop, which would otherwise read past the end for a sequence that
        // is cut off.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // For E2 82 AC the value goes from 2 to 0x82 and then to 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number text whose conversion left the double range lies above it (else below):
// the decimal exponent of its first significant digit decides.
bool beyond_largest(std::string_view text) {
    // Expects a non-empty text that already fits the number grammar; the first byte is read
    // without a check.
    std::size_t i = text[0] == '-' ? 1 : 0;
    std::size_t mantissa_end = text.find_first_of("eE", i);
    if (mantissa_end == std::string_view::npos) mantissa_end = text.size();
    std::size_t dot = text.find('.', i);
    if (dot == std::string_view::npos || dot > mantissa_end) dot = mantissa_end;
    std::int64_t magnitude = 0;
    std::size_t first = i;
    while (first < mantissa_end && (text[first] == '0' || text[first] == '.'))
        ++first;
    // For 123 the point counts as lying at 3 and the first digit is at 0, so the magnitude is 2.
    // For 0.001 the point is at 1 and the first significant digit at 4, so it is -3.
    if (first < dot) {
        magnitude = static_cast<std::int64_t>(dot - first) - 1;
    } else {
        magnitude = -static_cast<std::int64_t>(first - dot);
    }
    std::int64_t exponent = 0;
    if (mantissa_end < text.size()) {
        std::size_t e = mantissa_end + 1;
        bool negative = false;
        if (text[e] == '+' || text[e] == '-') negative = text[e++] == '-';
        // Stopping once the exponent reaches a billion keeps the multiplication within 64 bits.
        for (; e < text.size() && exponent < 1'000'000'000; ++e) {
            exponent = exponent * 10 + (text[e] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // The range of double ends near 1e308 and 1e-324, so for a text outside it the sign of the sum
    // is enough: 123e400 gives 402, 0.001e-400 gives -403.
    return magnitude + exponent > 0;
}

}  // namespace

// Keeps a pointer and a size, not a copy: the input must outlive the reader and the views of
// strings without escapes, which point into it.
Reader::Reader(std::string_view input, Origin origin)
    : m_data(input.data()), m_size(input.size()), m_origin(origin) {}

// ---- failures ----------------------------------------------------------------------------------

Error Reader::take_error() {
    // Asked without a failure, this still yields an error instead of dereferencing an empty
    // optional. The failure is cleared below, so a second call ends here too.
    if (!m_failure) return read_error("JSON reader stopped without a failure");
    Error e = read_error(std::move(m_failure->message), m_failure->position);
    m_failure.reset();
    return e;
}

Reader::~Reader() {
    // clear() leaves the bytes of an earlier, longer string beyond the current size, so the wipe
    // runs over the capacity.
    platform::secure_zero(m_scratch.data(), m_scratch.capacity());
}

bool Reader::fail(std::string message) {
    if (!m_failure) m_failure = Failure{std::move(message), Position{}};
    return false;
}

// If a failure without a position is already held, the new message is dropped but the held one
// gets the current position.
bool Reader::fail_here(std::string message) {
    fail(std::move(message));
    fix_position();
    return false;
}

void Reader::fix_position() {
    // Only input of origin Text has positions; otherwise the line stays 0. A position that is
    // already set is not moved.
    if (m_failure && m_failure->position.line == 0 && m_origin == Origin::Text) {
        m_failure->position = position();
    }
}

// For an offending byte that has been consumed: the position counts the bytes read so far, so it
// names the last one. In `nulx` the x is the fourth byte read, which gives column 4.
bool Reader::syntax_error(const char* message) {
    if (!m_failure) {
        m_failure = Failure{message, m_origin == Origin::Text ? position() : Position{}};
    }
    return false;
}

// For an offending byte that is seen but not consumed; it is counted too, so the position names
// it. In `[1 2]` the 2 is still unread at index 3 and is reported at column 4.
bool Reader::syntax_peek_error(const char* message) {
    if (!m_failure) {
        m_failure = Failure{message, m_origin == Origin::Text ? peek_position() : Position{}};
    }
    return false;
}

bool Reader::fail_at_peek(const char* message) {
    // Without this the position would name a blank before the offending token.
    skip_ws();
    return syntax_peek_error(message);
}

bool Reader::eof_value_error() {
    return syntax_peek_error(text::eof_value);
}

Position Reader::position_of(std::size_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (m_data[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Position{line, index - line_start};
}

Position Reader::position() const {
    return position_of(m_index);
}

Position Reader::peek_position() const {
    // Stops at the size, so at the end of input this equals position().
    return position_of(m_index + 1 < m_size ? m_index + 1 : m_size);
}

// ---- document ----------------------------------------------------------------------------------

void Reader::skip_ws() {
    while (m_index < m_size) {
        const char c = m_data[m_index];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
        ++m_index;
    }
}

int Reader::peek_token() {
    skip_ws();
    // The cast to unsigned char keeps a byte such as 0xFF apart from the -1 that stands for the
    // end of input.
    return m_index < m_size ? static_cast<unsigned char>(m_data[m_index]) : -1;
}

// Only white space may follow the value: `1 2` reads as 1 and then fails here.
bool Reader::finish() {
    skip_ws();
    if (m_index < m_size) return syntax_peek_error(text::trailing_characters);
    return true;
}

bool Reader::enter(Form) {
    // Tested before the bracket is consumed, so that the peek position names it. At most
    // k_depth_limit - 1 containers are open at once, which also bounds the recursion in
    // read_value_inner().
    if (m_first.size() + 1 >= k_depth_limit) return syntax_peek_error(text::recursion_limit);
    ++m_index;
    // The 1 means that no key or element has been met yet; next_key() and next_element() clear it
    // to know when a comma is due.
    m_first.push_back(1);
    return true;
}

void Reader::leave() {
    if (!m_first.empty()) m_first.pop_back();
}

// The caller has consumed the first letter and passes the others. The byte after the word is not
// looked at: `nullx` passes here and the x is left to the next step.
bool Reader::parse_ident(const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
        if (m_index >= m_size) return syntax_error(text::eof_value);
        if (m_data[m_index++] != *p) return syntax_error(text::expected_ident);
    }
    return true;
}

// ---- numbers -----------------------------------------------------------------------------------

bool Reader::parse_integer(bool positive, Number& out) {
    // For a negative number the caller has already consumed the minus sign. `start` goes back over
    // it because parse_float() converts the whole text, sign included.
    const std::size_t start = positive ? m_index : m_index - 1;
    if (m_index >= m_size) return syntax_error(text::eof_value);
    const char first = m_data[m_index++];
    if (first == '0') {
        // A leading zero cannot be followed by a digit: 01 fails at the 1.
        if (m_index < m_size && is_digit(m_data[m_index])) {
            return syntax_peek_error(text::invalid_number);
        }
        return parse_number_tail(positive, 0, start, out);
    }
    if (first < '1' || first > '9') return syntax_error(text::invalid_number);
    std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (m_index < m_size && is_digit(m_data[m_index])) {
        // The test below keeps the multiplication from wrapping. In 18446744073709551615 the last
        // digit 5 allows a significand up to 1844674407370955161, exactly the one reached. A last
        // digit 6 lowers that limit by one, so the number goes to parse_float().
        const auto digit = static_cast<std::uint64_t>(m_data[m_index] - '0');
        // Past the unsigned range the number is read as a float.
        if (significand > (max - digit) / 10) return parse_float(positive, start, out);
        ++m_index;
        significand = significand * 10 + digit;
    }
    return parse_number_tail(positive, significand, start, out);
}

bool Reader::parse_number_tail(bool positive, std::uint64_t significand, std::size_t start,
                               Number& out) {
    if (m_index < m_size) {
        const char c = m_data[m_index];
        if (c == '.' || c == 'e' || c == 'E') return parse_float(positive, start, out);
    }
    if (positive) {
        out.kind = Number::Kind::U64;
        out.u = significand;
        return true;
    }
    // -0 and negatives beyond the signed range are floats.
    if (significand == 0 || significand > static_cast<std::uint64_t>(1) << 63) {
        out.kind = Number::Kind::F64;
        // Converted to double before it is negated, so that zero gives -0.0, which an integer
        // could not hold.
        out.f = -static_cast<double>(significand);
        return true;
    }
    out.kind = Number::Kind::I64;
    // Negated in unsigned arithmetic, where 2^63 does not overflow: 0 - 2^63 is 2^63 again and
    // converts to the smallest signed value.
    out.i = static_cast<std::int64_t>(0 - significand);
    return true;
}

// Entered behind the integer digits, or among them when they no longer fit 64 bits; the first loop
// takes what is left of them. The steps up to the conversion only check the grammar and find the
// end, and from_chars then works on the whole text from `start`.
bool Reader::parse_float(bool positive, std::size_t start, Number& out) {
    while (m_index < m_size && is_digit(m_data[m_index]))
        ++m_index;
    if (m_index < m_size && m_data[m_index] == '.') {
        ++m_index;
        const std::size_t digits = m_index;
        while (m_index < m_size && is_digit(m_data[m_index]))
            ++m_index;
        // At least one digit must follow the point: `1.` at the end of input is reported as EOF,
        // `1.x` as an invalid number.
        if (m_index == digits) {
            return syntax_peek_error(m_index < m_size ? text::invalid_number : text::eof_value);
        }
    }
    if (m_index < m_size && (m_data[m_index] == 'e' || m_data[m_index] == 'E')) {
        const std::size_t mantissa_end = m_index;
        ++m_index;
        bool positive_exp = true;
        if (m_index < m_size && (m_data[m_index] == '+' || m_data[m_index] == '-')) {
            positive_exp = m_data[m_index] == '+';
            ++m_index;
        }
        if (m_index >= m_size) return syntax_error(text::eof_value);
        const char first = m_data[m_index++];
        if (!is_digit(first)) return syntax_error(text::invalid_number);
        std::int64_t exp = first - '0';
        while (m_index < m_size && is_digit(m_data[m_index])) {
            exp = exp * 10 + (m_data[m_index++] - '0');
            if (exp > std::numeric_limits<std::int32_t>::max()) {
                // An exponent past 32 bits: a huge value is refused, a tiny one is zero.
                bool zero = true;
                // A zero mantissa stays zero whatever the exponent, so 0e9999999999 gives 0.0
                // while 1e9999999999 is refused.
                for (std::size_t i = start; i < mantissa_end; ++i) {
                    if (m_data[i] >= '1' && m_data[i] <= '9') zero = false;
                }
                if (!zero && positive_exp) return syntax_error(text::number_out_of_range);
                // The other exponent digits are still consumed, so that the reader stands behind
                // the number.
                while (m_index < m_size && is_digit(m_data[m_index]))
                    ++m_index;
                out.kind = Number::Kind::F64;
                out.f = positive ? 0.0 : -0.0;
                return true;
            }
        }
    }
    const std::string_view number_text(m_data + start, m_index - start);
    double value = 0;
    const auto res = std::from_chars(number_text.data(), number_text.data() + number_text.size(),
                                     value, std::chars_format::general);
    // On a range failure from_chars leaves `value` unchanged, so the text itself must tell too
    // large from too small: 1e400 is refused, -1e-400 becomes -0.0.
    if (res.ec == std::errc::result_out_of_range || std::isinf(value)) {
        if (std::isinf(value) || beyond_largest(number_text)) {
            return syntax_error(text::number_out_of_range);
        }
        value = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || res.ptr != number_text.data() + number_text.size()) {
        return syntax_error(text::invalid_number);
    }
    out.kind = Number::Kind::F64;
    out.f = value;
    return true;
}

bool Reader::read_number_value(Number& out, std::string_view expected) {
    skip_ws();
    if (m_index >= m_size) return eof_value_error();
    const char c = m_data[m_index];
    if (c == '-') {
        ++m_index;
        return parse_integer(false, out);
    }
    if (is_digit(c)) return parse_integer(true, out);
    // Anything that starts with neither a minus sign nor a digit is read there once more, to be
    // named in the message.
    return fail_invalid_type(expected);
}

bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
    Number n;
    if (!read_number_value(n, expected)) return false;
    // A negative integer has the right type but a wrong value, while a float has the wrong type
    // even when it is whole: -5 gives "invalid value: integer `-5`", 1.0 gives "invalid type:
    // floating point `1.0`". The narrower unsigned readers keep this split.
    switch (n.kind) {
        case Number::Kind::U64:
            out = n.u;
            return true;
        case Number::Kind::I64:
            return fail_here(invalid_value_message(n.found(), expected));
        case Number::Kind::F64:
            return fail_here(invalid_type_message(n.found(), expected));
    }
    return false;
}

namespace {
template <class T>
bool narrow_unsigned(std::uint64_t wide, T& out) {
    // `out` is left alone when the value does not fit.
    if (wide > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(wide);
    return true;
}
}  // namespace

bool Reader::read_u32(std::uint32_t& out, std::string_view expected) {
    std::uint64_t wide = 0;
    Number n;
    if (!read_number_value(n, expected)) return false;
    if (n.kind == Number::Kind::F64) return fail_here(invalid_type_message(n.found(), expected));
    if (n.kind == Number::Kind::I64) return fail_here(invalid_value_message(n.found(), expected));
    wide = n.u;
    if (!narrow_unsigned(wide, out)) return fail_here(invalid_value_message(n.found(), expected));
    return true;
}

bool Reader::read_u16(std::uint16_t& out, std::string_view expected) {
    std::uint32_t wide = 0;
    Number n;
    if (!read_number_value(n, expected)) return false;
    if (n.kind == Number::Kind::F64) return fail_here(invalid_type_message(n.found(), expected));
    // Narrows in two steps: 4294967296 fails at 32 bits, 70000 passes that and fails at 16. Both
    // give the same kind of message with the full number.
    if (n.kind == Number::Kind::I64 || !narrow_unsigned(n.u, wide) ||
        !narrow_unsigned<std::uint16_t>(wide, out)) {
        return fail_here(invalid_value_message(n.found(), expected));
    }
    return true;
}

bool Reader::read_u8(std::uint8_t& out, std::string_view expected) {
    Number n;
    if (!read_number_value(n, expected)) return false;
    if (n.kind == Number::Kind::F64) return fail_here(invalid_type_message(n.found(), expected));
    if (n.kind == Number::Kind::I64 || !narrow_unsigned(n.u, out)) {
        return fail_here(invalid_value_message(n.found(), expected));
    }
    return true;
}

bool Reader::read_i64(std::int64_t& out, std::string_view expected) {
    Number n;
    if (!read_number_value(n, expected)) return false;
    switch (n.kind) {
        case Number::Kind::U64:
            // Kind U64 says only that the number is not negative; values above 2^63 - 1 still have
            // to be refused.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail_here(invalid_value_message(n.found(), expected));
            }
            out = static_cast<std::int64_t>(n.u);
            return true;
        case Number::Kind::I64:
            out = n.i;
            return true;
        case Number::Kind::F64:
            return fail_here(invalid_type_message(n.found(), expected));
    }
    return false;
}

bool Reader::read_i32(std::int32_t& out, std::string_view expected) {
    Number n;
    if (!read_number_value(n, expected)) return false;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u > static_cast<std::uint64_t>(hi)) {
                return fail_here(invalid_value_message(n.found(), expected));
            }
            out = static_cast<std::int32_t>(n.u);
            return true;
        case Number::Kind::I64:
            // Only the lower bound is tested, because a number of kind I64 is negative by
            // construction.
            if (n.i < lo) return fail_here(invalid_value_message(n.found(), expected));
            out = static_cast<std::int32_t>(n.i);
            return true;
        case Number::Kind::F64:
            return fail_here(invalid_type_message(n.found(), expected));
    }
    return false;
}

// Integers are accepted as well. Above 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
bool Reader::read_f64(double& out, std::string_view expected) {
    Number n;
    if (!read_number_value(n, expected)) return false;
    switch (n.kind) {
        case Number::Kind::U64:
            out = static_cast<double>(n.u);
            break;
        case Number::Kind::I64:
            out = static_cast<double>(n.i);
            break;
        case Number::Kind::F64:
            out = n.f;
            break;
    }
    return true;
}

bool Reader::read_f32(float& out, std::string_view expected) {
    double d = 0;
    if (!read_f64(d, expected)) return false;
    out = static_cast<float>(d);
    return true;
}

// ---- strings -----------------------------------------------------------------------------------

bool Reader::decode_hex_escape(std::uint32_t& out) {
    // With fewer than four bytes left the rest is consumed, which places the failure at the end of
    // input.
    if (m_index + 4 > m_size) {
        m_index = m_size;
        return syntax_error(text::eof_string);
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        // The byte is consumed before it is judged, so the position names the bad digit.
        const int v = hex_value(m_data[m_index++]);
        if (v < 0) return syntax_error(text::invalid_escape);
        n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    out = n;
    return true;
}

// Entered behind the backslash. The decoded bytes go to the end of m_scratch, where parse_str()
// has already put the text before the escape.
bool Reader::parse_escape() {
    if (m_index >= m_size) return syntax_error(text::eof_string);
    const char c = m_data[m_index++];
    switch (c) {
        case '"':
            m_scratch += '"';
            return true;
        case '\\':
            m_scratch += '\\';
            return true;
        case '/':
            m_scratch += '/';
            return true;
        case 'b':
            m_scratch += '\b';
            return true;
        case 'f':
            m_scratch += '\f';
            return true;
        case 'n':
            m_scratch += '\n';
            return true;
        case 'r':
            m_scratch += '\r';
            return true;
        case 't':
            m_scratch += '\t';
            return true;
        case 'u':
            break;
        default:
            return syntax_error(text::invalid_escape);
    }
    std::uint32_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    // A trailing surrogate is valid only as the second half of a pair, and the pair is consumed as
    // a whole below.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return syntax_error(text::lone_surrogate);
    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        // A leading surrogate must be followed by the escape of a trailing one.
        if (m_index >= m_size) return syntax_error(text::eof_string);
        if (m_data[m_index++] != '\\') return syntax_error(text::end_of_hex_escape);
        if (m_index >= m_size) return syntax_error(text::eof_string);
        if (m_data[m_index++] != 'u') return syntax_error(text::end_of_hex_escape);
        std::uint32_t n2 = 0;
        if (!decode_hex_escape(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_error(text::lone_surrogate);
        append_utf8(m_scratch, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }
    append_utf8(m_scratch, n1);
    return true;
}

// Entered behind the opening quote. Without escapes the result is a view straight into the input
// and nothing is copied. The first escape switches to m_scratch, which then collects plain runs
// and decoded escapes in turn. The next call clears m_scratch, so a caller that reads on must copy
// the view first.
bool Reader::parse_str(std::string_view& out) {
    std::size_t start = m_index;
    bool copied = false;
    m_scratch.clear();
    for (;;) {
        skip_plain(m_data, m_size, m_index);
        if (m_index >= m_size) return syntax_error(text::eof_string);
        const char c = m_data[m_index];
        if (c == '"') {
            if (copied) {
                // The run behind the last escape has not been copied yet.
                m_scratch.append(m_data + start, m_index - start);
                out = m_scratch;
            } else {
                out = std::string_view(m_data + start, m_index - start);
            }
            ++m_index;
            // Checked once on the finished text. The closing quote is consumed by then, so a
            // failure is placed at that quote and not at the bad byte.
            if (!valid_utf8(out)) return syntax_error(text::invalid_code_point);
            return true;
        }
        if (c == '\\') {
            // Saves the run before the backslash. In "ab\ncd" this adds ab, parse_escape() adds
            // the newline, and `start` then moves on to c.
            m_scratch.append(m_data + start, m_index - start);
            copied = true;
            ++m_index;
            if (!parse_escape()) return false;
            start = m_index;
            continue;
        }
        // Consumed first, so that the position counts the control character.
        ++m_index;
        return syntax_error(text::control_character);
    }
}

bool Reader::ignore_escape() {
    if (m_index >= m_size) return syntax_error(text::eof_string);
    switch (m_data[m_index++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u': {
            // Only the four digits are checked; the value is dropped, so the pairing of surrogates
            // is not examined.
            std::uint32_t ignored = 0;
            return decode_hex_escape(ignored);
        }
        default:
            return syntax_error(text::invalid_escape);
    }
}

// Walks like parse_str() but builds nothing. m_scratch is left alone, so a key view from
// next_key() stays usable while its value is skipped.
bool Reader::ignore_str() {
    for (;;) {
        skip_plain(m_data, m_size, m_index);
        if (m_index >= m_size) return syntax_error(text::eof_string);
        const char c = m_data[m_index];
        if (c == '"') {
            ++m_index;
            return true;
        }
        if (c == '\\') {
            ++m_index;
            if (!ignore_escape()) return false;
            continue;
        }
        return syntax_error(text::control_character);
    }
}

// Hands out the view of parse_str() with its short life; read_string() is the form that copies.
bool Reader::read_str(std::string_view& out, std::string_view expected) {
    skip_ws();
    if (m_index >= m_size) return eof_value_error();
    if (m_data[m_index] != '"') return fail_invalid_type(expected);
    ++m_index;
    return parse_str(out);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    std::string_view view;
    if (!read_str(view, expected)) return false;
    out.assign(view.data(), view.size());
    return true;
}

// ---- other single values -----------------------------------------------------------------------

bool Reader::read_bool(bool& out, std::string_view expected) {
    skip_ws();
    if (m_index >= m_size) return eof_value_error();
    const char c = m_data[m_index];
    if (c == 't') {
        ++m_index;
        // Set before the rest of the word is checked, so `out` counts only when the call returns
        // true.
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        ++m_index;
        out = false;
        return parse_ident("alse");
    }
    return fail_invalid_type(expected);
}

// Success does not mean that a null was there. On anything else, the end of input included, only
// white space is consumed and the caller's next read deals with what follows.
bool Reader::read_null(bool& was_null) {
    skip_ws();
    was_null = m_index < m_size && m_data[m_index] == 'n';
    if (!was_null) return true;
    ++m_index;
    return parse_ident("ull");
}

bool Reader::read_unit(std::string_view expected) {
    skip_ws();
    if (m_index >= m_size) return eof_value_error();
    if (m_data[m_index] != 'n') return fail_invalid_type(expected);
    ++m_index;
    return parse_ident("ull");
}

// Reads the unexpected value in order to name it, so a malformed one gives its own syntax failure
// and not a type mismatch: `trux` where a number is wanted fails with "expected ident".
bool Reader::fail_invalid_type(std::string_view expected) {
    skip_ws();
    if (m_index >= m_size) return syntax_peek_error(text::expected_value);
    std::string found;
    switch (m_data[m_index]) {
        case 'n':
            ++m_index;
            if (!parse_ident("ull")) return false;
            found = found_null();
            break;
        case 't':
            ++m_index;
            if (!parse_ident("rue")) return false;
            found = found_bool(true);
            break;
        case 'f':
            ++m_index;
            if (!parse_ident("alse")) return false;
            found = found_bool(false);
            break;
        case '-': {
            ++m_index;
            Number n;
            if (!parse_integer(false, n)) return false;
            found = n.found();
            break;
        }
        case '"': {
            ++m_index;
            std::string_view s;
            if (!parse_str(s)) return false;
            found = found_string(s);
            break;
        }
        // Containers are named without being read; m_index stays at the bracket, so the position
        // does not count it.
        case '[':
            found = found_sequence();
            break;
        case '{':
            found = found_map();
            break;
        default: {
            if (!is_digit(m_data[m_index])) return syntax_peek_error(text::expected_value);
            Number n;
            if (!parse_integer(true, n)) return false;
            found = n.found();
        }
    }
    // A single value has been consumed by now: `true` at the start of the input, where a number
    // was wanted, is reported at column 4.
    return fail_here(invalid_type_message(found, expected));
}

// ---- generic values ----------------------------------------------------------------------------

bool Reader::read_value(Value& out) {
    return read_value_inner(out);
}

bool Reader::read_value_inner(Value& out) {
    skip_ws();
    if (m_index >= m_size) return eof_value_error();
    switch (m_data[m_index]) {
        case 'n':
            ++m_index;
            out = Value();
            return parse_ident("ull");
        case 't':
            ++m_index;
            out = Value::boolean(true);
            return parse_ident("rue");
        case 'f':
            ++m_index;
            out = Value::boolean(false);
            return parse_ident("alse");
        case '"': {
            ++m_index;
            std::string_view s;
            if (!parse_str(s)) return false;
            out = Value(std::string(s));
            return true;
        }
        case '[': {
            if (!enter(Form::Array)) return false;
            // m_values is one stack for all nesting levels: entries from `base` on belong to this
            // array, those below it to the arrays still open around it. In [1,[2,3]] the inner
            // array has base 1, removes its two items when done and is then pushed as the outer
            // array's second item.
            const std::size_t base = m_values.size();
            for (;;) {
                bool has = false;
                if (!next_element(has)) return false;
                if (!has) break;
                Value item;
                if (!read_value_inner(item)) return false;
                m_values.push_back(std::move(item));
            }
            if (!end_seq()) return false;
            Value::Array items;
            items.reserve(m_values.size() - base);
            for (std::size_t i = base; i < m_values.size(); ++i) {
                items.push_back(std::move(m_values[i]));
            }
            // Restores the size that the enclosing array relies on; otherwise it would take these
            // moved-from entries for its own items.
            m_values.resize(base);
            out = Value(std::move(items));
            return true;
        }
        case '{': {
            if (!enter(Form::Object)) return false;
            // m_members is shared between levels in the same way as m_values.
            const std::size_t base = m_members.size();
            for (;;) {
                bool has = false;
                std::string_view key_view;
                if (!next_key(key_view, has)) return false;
                if (!has) break;
                // Copied at once, because the view may lie in m_scratch, which a string inside the
                // value would overwrite.
                std::string key(key_view);
                if (!colon()) return false;
                Value v;
                if (!read_value_inner(v)) return false;
                m_members.push_back(Member{std::move(key), std::move(v)});
            }
            if (!end_map()) return false;
            Object members;
            members.reserve(m_members.size() - base);
            // Members are inserted in the order of the text, a repeated key included; what then
            // happens to it is up to Object::insert().
            for (std::size_t i = base; i < m_members.size(); ++i) {
                members.insert(std::move(m_members[i].key), std::move(m_members[i].value));
            }
            m_members.resize(base);
            out = Value(std::move(members));
            return true;
        }
        default: {
            Number n;
            const char c = m_data[m_index];
            if (c == '-') {
                ++m_index;
                if (!parse_integer(false, n)) return false;
            } else if (is_digit(c)) {
                if (!parse_integer(true, n)) return false;
            } else {
                return syntax_peek_error(text::expected_value);
            }
            switch (n.kind) {
                case Number::Kind::U64:
                    out = Value::from_u64(n.u);
                    break;
                case Number::Kind::I64:
                    out = Value::from_i64(n.i);
                    break;
                case Number::Kind::F64:
                    out = Value::from_f64(n.f);
                    break;
            }
            return true;
        }
    }
}

// Entered at the first digit, behind any minus sign. Walks the grammar without computing a value,
// so the size of the number is not judged. The end of input is stood in for by a zero byte, which
// is no digit and so fails as an invalid number.
bool Reader::ignore_integer() {
    const char first = m_index < m_size ? m_data[m_index] : '\0';
    if (m_index < m_size) ++m_index;
    if (first == '0') {
        if (m_index < m_size && is_digit(m_data[m_index])) {
            return syntax_peek_error(text::invalid_number);
        }
    } else if (first >= '1' && first <= '9') {
        while (m_index < m_size && is_digit(m_data[m_index]))
            ++m_index;
    } else {
        return syntax_error(text::invalid_number);
    }
    if (m_index < m_size && m_data[m_index] == '.') {
        ++m_index;
        const std::size_t digits = m_index;
        while (m_index < m_size && is_digit(m_data[m_index]))
            ++m_index;
        if (m_index == digits) return syntax_peek_error(text::invalid_number);
    }
    if (m_index < m_size && (m_data[m_index] == 'e' || m_data[m_index] == 'E')) {
        ++m_index;
        if (m_index < m_size && (m_data[m_index] == '+' || m_data[m_index] == '-')) ++m_index;
        const char e = m_index < m_size ? m_data[m_index] : '\0';
        if (m_index < m_size) ++m_index;
        if (!is_digit(e)) return syntax_error(text::invalid_number);
        while (m_index < m_size && is_digit(m_data[m_index]))
            ++m_index;
    }
    return true;
}

// `enclosing` is the container directly around the value about to be read, and `frames` holds
// those outside it. Each pass takes one single value or one opening bracket, then closes what ends
// there and moves to the next value. m_first is not used, so skipping does not count toward the
// depth limit of enter().
bool Reader::skip_value() {
    // Open brackets of the skipped value, innermost last; no recursion, no depth limit.
    std::vector<char> frames;
    std::optional<char> enclosing;
    for (;;) {
        skip_ws();
        if (m_index >= m_size) return eof_value_error();
        std::optional<char> opened;
        switch (m_data[m_index]) {
            case 'n':
                ++m_index;
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                ++m_index;
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                ++m_index;
                if (!parse_ident("alse")) return false;
                break;
            case '-':
                ++m_index;
                if (!ignore_integer()) return false;
                break;
            case '"':
                ++m_index;
                if (!ignore_str()) return false;
                break;
            case '[':
            case '{':
                // The new bracket becomes the innermost container, so the one before it moves to
                // the stack.
                if (enclosing) frames.push_back(*enclosing);
                enclosing.reset();
                opened = m_data[m_index++];
                break;
            default:
                if (!is_digit(m_data[m_index])) return syntax_peek_error(text::expected_value);
                if (!ignore_integer()) return false;
        }
        bool accept_comma = false;
        char frame = 0;
        // In [1,[2]] the first bracket sets the frame without allowing a comma. After 1 the comma
        // is taken, the second bracket pushes the outer one to `frames`, and after 2 the inner
        // loop closes both brackets in turn and returns.
        if (opened) {
            frame = *opened;
        } else if (enclosing) {
            accept_comma = true;
            frame = *enclosing;
            enclosing.reset();
        } else if (!frames.empty()) {
            accept_comma = true;
            frame = frames.back();
            frames.pop_back();
        } else {
            // No container is open, so the single value just read was the whole value.
            return true;
        }
        // Close as many containers as end here, then step to the next value.
        for (;;) {
            skip_ws();
            if (m_index >= m_size) {
                return syntax_peek_error(frame == '[' ? text::eof_list : text::eof_object);
            }
            const char c = m_data[m_index];
            if (c == ',' && accept_comma) {
                ++m_index;
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                ++m_index;
                // `enclosing` is empty here, so an empty stack means that the outermost container
                // has just closed.
                if (frames.empty()) return true;
                frame = frames.back();
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return syntax_peek_error(frame == '[' ? text::expected_list_comma_or_end
                                                      : text::expected_object_comma_or_end);
            }
            // The first element or key behind an opening bracket needs no comma and is left for
            // the steps below.
            break;
        }
        // The key and its colon are consumed here, so that the next pass starts at the member's
        // value as it does for an array element.
        if (frame == '{') {
            skip_ws();
            if (m_index >= m_size) return syntax_peek_error(text::eof_object);
            if (m_data[m_index] != '"') return syntax_peek_error(text::key_must_be_string);
            ++m_index;
            if (!ignore_str()) return false;
            skip_ws();
            if (m_index >= m_size) return syntax_peek_error(text::eof_object);
            if (m_data[m_index] != ':') return syntax_peek_error(text::expected_colon);
            ++m_index;
        }
        enclosing = frame;
    }
}

// ---- containers --------------------------------------------------------------------------------

bool Reader::begin_record(Form& form, std::string_view expected) {
    skip_ws();
    if (m_index >= m_size) return eof_value_error();
    const char c = m_data[m_index];
    if (c == '[' || c == '{') {
        // A record may come as an object or as an array; the caller needs `form` to choose the
        // matching walk and end method.
        form = c == '[' ? Form::Array : Form::Object;
        return enter(form);
    }
    return fail_invalid_type(expected);
}

bool Reader::begin_array(std::string_view expected) {
    skip_ws();
    if (m_index >= m_size) return eof_value_error();
    if (m_data[m_index] != '[') return fail_invalid_type(expected);
    return enter(Form::Array);
}

bool Reader::begin_object(std::string_view expected) {
    skip_ws();
    if (m_index >= m_size) return eof_value_error();
    if (m_data[m_index] != '{') return fail_invalid_type(expected);
    return enter(Form::Object);
}

// A closing brace is reported as has_key false and left for end_map(). After a key the caller must
// call colon() and then read or skip the value before it asks again.
bool Reader::next_key(std::string_view& key, bool& has_key) {
    has_key = false;
    skip_ws();
    if (m_index >= m_size) return syntax_peek_error(text::eof_object);
    char c = m_data[m_index];
    if (c == '}') return true;
    // A reference into the innermost container's entry, so clearing it lasts: from the second key
    // on a comma is required. In {,} the comma is met as the first token and fails below because
    // it is not a quote.
    char& first = m_first.back();
    if (c == ',' && !first) {
        ++m_index;
        skip_ws();
        if (m_index >= m_size) return eof_value_error();
        c = m_data[m_index];
    } else if (first) {
        first = 0;
    } else {
        return syntax_peek_error(text::expected_object_comma_or_end);
    }
    if (c == '"') {
        ++m_index;
        if (!parse_str(key)) return false;
        has_key = true;
        return true;
    }
    if (c == '}') return syntax_peek_error(text::trailing_comma);
    return syntax_peek_error(text::key_must_be_string);
}

bool Reader::colon() {
    skip_ws();
    if (m_index >= m_size) return syntax_peek_error(text::eof_object);
    if (m_data[m_index] != ':') return syntax_peek_error(text::expected_colon);
    ++m_index;
    return true;
}

// The counterpart of next_key() for arrays, which also leaves the closing bracket in place.
// has_element true says only that something other than `]` follows; whether it is a value shows
// when it is read.
bool Reader::next_element(bool& has_element) {
    has_element = false;
    skip_ws();
    if (m_index >= m_size) return syntax_peek_error(text::eof_list);
    char c = m_data[m_index];
    if (c == ']') return true;
    char& first = m_first.back();
    if (c == ',' && !first) {
        ++m_index;
        skip_ws();
        if (m_index >= m_size) return eof_value_error();
        c = m_data[m_index];
    } else if (first) {
        first = 0;
    } else {
        return syntax_peek_error(text::expected_list_comma_or_end);
    }
    if (c == ']') return syntax_peek_error(text::trailing_comma);
    has_element = true;
    return true;
}

bool Reader::end_seq() {
    skip_ws();
    if (m_index >= m_size) return syntax_peek_error(text::eof_list);
    const char c = m_data[m_index];
    if (c == ']') {
        ++m_index;
        leave();
        return true;
    }
    // Reached when the caller stops before the array does: closing [1,2] after the 1 gives
    // trailing characters, closing [1,] gives a trailing comma.
    if (c == ',') {
        ++m_index;
        skip_ws();
        if (m_index < m_size && m_data[m_index] == ']') {
            return syntax_peek_error(text::trailing_comma);
        }
    }
    return syntax_peek_error(text::trailing_characters);
}

bool Reader::end_map() {
    skip_ws();
    if (m_index >= m_size) return syntax_peek_error(text::eof_object);
    const char c = m_data[m_index];
    if (c == '}') {
        ++m_index;
        leave();
        return true;
    }
    return syntax_peek_error(c == ',' ? text::trailing_comma : text::trailing_characters);
}

// Unlike end_map(), this names any other byte, a comma included, an expected value, and places the
// failure at the bytes consumed so far without counting the one it looked at.
bool Reader::end_word_object() {
    skip_ws();
    if (m_index >= m_size) return syntax_error(text::eof_object);
    if (m_data[m_index] != '}') return syntax_error(text::expected_value);
    ++m_index;
    leave();
    return true;
}

bool Reader::end_array() {
    return end_seq();
}
bool Reader::end_object() {
    return end_map();
}

bool Reader::abandon(Form form) {
    // The same steps as closing the container, their own failures ignored: the first failure
    // stands, only its position may still be open.
    skip_ws();
    if (m_index < m_size) {
        const char c = m_data[m_index];
        if (form == Form::Object && c == '}') {
            ++m_index;
        } else if (form == Form::Array && c == ']') {
            ++m_index;
        } else if (form == Form::Array && c == ',') {
            ++m_index;
            skip_ws();
        }
    }
    leave();
    fix_position();
    return false;
}

// Counts from the current element on, not those read earlier, and leaves the closing bracket for
// end_seq().
bool Reader::count_remaining_elements(std::size_t& count) {
    count = 0;
    for (;;) {
        bool has = false;
        if (!next_element(has)) return false;
        if (!has) return true;
        if (!skip_value()) return false;
        ++count;
    }
}

// ---- whole documents ---------------------------------------------------------------------------

Result<Value> parse_json_bytes(std::string_view bytes) {
    Reader reader(bytes);
    Value v;
    // finish() runs only after a value was read, so trailing text does not hide a failure inside
    // the value.
    if (!reader.read_value(v) || !reader.finish()) return quil::fail(reader.take_error());
    // The value owns copies of its strings and keys, so `bytes` is no longer needed after the
    // return.
    return v;
}

Result<Value> parse_json_text(std::string_view text) {
    return parse_json_bytes(text);
}

}  // namespace quil::json
