#include "config/toml_decode.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace quil::toml::detail {
namespace {

constexpr Expected k_escapes[] = {
    {true, "b"},  {true, "e"},  {true, "f"}, {true, "n"}, {true, "r"},
    {true, "\\"}, {true, "\""}, {true, "x"}, {true, "u"}, {true, "U"},
};

// The flag is true for text that can be typed as it stands and false for a description in words.
constexpr Expected k_unquoted_key_chars[] = {
    {false, "letters"}, {false, "numbers"}, {true, "-"}, {true, "_"}};

// Leaves out the single quote (0x27), DEL and the control characters except tab. Line breaks fail
// too, so the multi-line reader handles them before asking. Bytes from 0x80 up pass without a
// check of their UTF-8 form.
bool is_literal_char(unsigned char b) {
    return b == 0x09 || (b >= 0x20 && b <= 0x26) || (b >= 0x28 && b <= 0x7E) || b >= 0x80;
}

// The double quote and the backslash are left out so that a run of plain text stops at them and
// the caller can act on them.
bool is_basic_unescaped(unsigned char b) {
    return (b >= 0x20 && b != 0x7F && b != '"' && b != '\\') || b == '\t';
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the UTF-8 character that starts with byte b (1 for a stray byte).
std::size_t char_length(unsigned char b) {
    // The tests run from the highest range down: 0xE2 fails the first, passes the second and gives
    // 3. The answer rests on the lead byte alone, so the character may run past the end of a
    // cut-off token.
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

// The decoders work on positions inside one raw token; errors are reported shifted to the
// document.
class Decoder {
  public:
    // The token is held as a view and the sink as a reference, so both must outlive the decoder.
    // `base` is the token's offset in the document.
    Decoder(std::string_view raw, std::size_t base, ErrorSink& errors)
        : m_raw(raw), m_base(base), m_errors(errors) {}

    // Callers give offsets within the token: with a base of 40, offset 3 is reported as 43. An
    // absent `expected` and an empty list are different values, and both are passed on as they
    // come.
    void report(std::string description, std::optional<std::vector<Expected>> expected,
                std::size_t start, std::size_t end) {
        m_errors.report(
            {std::move(description), std::move(expected), Span{m_base + start, m_base + end}});
    }

    // ---- strings ----

    std::string literal_string() {
        static constexpr const char* k_invalid = "invalid literal string";
        std::size_t begin = 0;
        std::size_t end = m_raw.size();
        if (m_raw.substr(0, 1) == "'") {
            begin = 1;
        } else {
            report(k_invalid, std::vector<Expected>{{true, "'"}}, 0, 0);
        }
        // The test against `begin` keeps a lone quote from serving as both opener and closer. For
        // the one-character token ' both are 1, so the closing quote is reported missing at offset
        // 1 and the text is empty.
        if (end > begin && m_raw[end - 1] == '\'') {
            --end;
        } else {
            report(k_invalid, std::vector<Expected>{{true, "'"}}, m_raw.size(), m_raw.size());
        }
        // Each bad byte gets its own report, an inner single quote or a line break included, but
        // stays in the returned text.
        for (std::size_t i = begin; i < end; ++i) {
            if (!is_literal_char(static_cast<unsigned char>(m_raw[i]))) {
                report(k_invalid,
                       std::vector<Expected>{{false, "non-single-quote visible characters"}}, i, i);
            }
        }
        return std::string(m_raw.substr(begin, end - begin));
    }

    // Drops at most one line break, the one right after the opening quotes, since TOML does not
    // count it as content. `at` must not exceed the token's size, or substr throws.
    std::size_t strip_start_newline(std::size_t at) const {
        if (m_raw.substr(at, 1) == "\n") return at + 1;
        if (m_raw.substr(at, 2) == "\r\n") return at + 2;
        return at;
    }

    std::string ml_literal_string() {
        static constexpr const char* k_invalid = "invalid multi-line literal string";
        std::size_t begin = 0;
        std::size_t end = m_raw.size();
        if (m_raw.substr(0, 3) == "'''") {
            begin = 3;
        } else {
            report(k_invalid, std::vector<Expected>{{true, "'"}}, 0, 0);
        }
        begin = strip_start_newline(begin);
        // The closer must lie wholly after the opener: a token of four quotes has begin 3 and end
        // 4 and counts as unclosed. With five quotes at the end of a longer token, the last three
        // close it and the other two stay in the text.
        if (end >= begin + 3 && m_raw.substr(end - 3, 3) == "'''") {
            end -= 3;
        } else {
            report(k_invalid, std::vector<Expected>{{true, "'"}}, m_raw.size(), m_raw.size());
            // Quotes left from an incomplete closer are not content: '''ab'' is reported at its
            // end and gives ab.
            while (end > begin && m_raw[end - 1] == '\'')
                --end;
        }
        // Quotes and line feeds are plain content here. A carriage return passes only with a line
        // feed after it inside the content, so one standing just before the closing quotes is
        // reported. The text is returned as written, with CR LF pairs unchanged.
        for (std::size_t i = begin; i < end; ++i) {
            const auto b = static_cast<unsigned char>(m_raw[i]);
            if (b == '\'' || b == '\n') continue;
            if (b == '\r') {
                if (i + 1 >= end || m_raw[i + 1] != '\n') {
                    report("carriage return must be followed by newline",
                           std::vector<Expected>{{true, "\n"}}, i + 1, i + 1);
                }
            } else if (!is_literal_char(b)) {
                report(k_invalid, std::vector<Expected>{{false, "non-single-quote characters"}}, i,
                       i);
            }
        }
        return std::string(m_raw.substr(begin, end - begin));
    }

    // Reads the escape after a backslash at `pos`; returns the character it stands for.
    char32_t escape_seq_char(std::size_t& pos, std::size_t end) {
        // A backslash with nothing after it is reported and stands for itself, so it is kept in
        // the decoded text.
        if (pos >= end) {
            report("missing escaped value",
                   std::vector<Expected>(std::begin(k_escapes), std::end(k_escapes)), pos, pos);
            return U'\\';
        }
        const auto lead = static_cast<unsigned char>(m_raw[pos]);
        const std::size_t start = pos;
        // Moving past the lead before the switch puts hexescape on its first digit. The cases that
        // match are all one-byte characters, so the step is 1 for them.
        pos += char_length(lead);
        switch (lead) {
            case 'b':
                return 0x08;
            case 'e':
                return 0x1B;
            case 'f':
                return 0x0C;
            case 'n':
                return U'\n';
            case 'r':
                return U'\r';
            case 't':
                return U'\t';
            case 'x':
                return hexescape(pos, end, 2);
            case 'u':
                return hexescape(pos, end, 4);
            case 'U':
                return hexescape(pos, end, 8);
            case '\\':
                return U'\\';
            case '"':
                return U'"';
            default:
                break;
        }
        // Going back to the unknown character lets the caller read it again as plain text: \q is
        // reported at the q and decodes to a backslash followed by q.
        pos = start;
        report("missing escaped value",
               std::vector<Expected>(std::begin(k_escapes), std::end(k_escapes)), pos, pos);
        return U'\\';
    }

    // Needs exactly `digits` hex digits and stops after that many, so \x414 is the character 0x41
    // followed by the text 4. On failure it yields U+FFFD, the replacement character, and the
    // digits already read are dropped.
    char32_t hexescape(std::size_t& pos, std::size_t end, std::size_t digits) {
        const std::size_t start = pos;
        while (pos < end && pos - start < digits && is_hex(m_raw[pos]))
            ++pos;
        if (pos - start != digits) {
            report("too few unicode value digits",
                   std::vector<Expected>{{false, "unicode hexadecimal value"}}, pos, pos);
            return 0xFFFD;
        }
        std::uint32_t value = 0;
        // The digits were screened by is_hex, so anything above '9' is a letter, and setting bit
        // 0x20 makes it lower case. 1F gives 1 and then 1 * 16 + 15 = 31. Eight digits, the
        // longest form, just fit 32 bits.
        for (std::size_t i = start; i < pos; ++i) {
            const char c = m_raw[i];
            const std::uint32_t d = c <= '9' ? static_cast<std::uint32_t>(c - '0')
                                             : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
            value = value * 16 + d;
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            report("invalid value", std::vector<Expected>{{false, "unicode hexadecimal value"}},
                   start, start);
            return 0xFFFD;
        }
        return value;
    }

    std::string basic_string() {
        static constexpr const char* k_invalid = "invalid basic string";
        std::size_t pos = 0;
        std::size_t end = m_raw.size();
        if (m_raw.substr(0, 1) == "\"") {
            pos = 1;
        } else {
            report(k_invalid, std::vector<Expected>{{true, "\""}}, 0, 0);
        }
        // The last byte is taken as the closing quote even when a backslash stands before it. That
        // backslash then has nothing after it within the content, and escape_seq_char reports it.
        if (end > pos && m_raw[end - 1] == '"') {
            --end;
        } else {
            report(k_invalid, std::vector<Expected>{{true, "\""}}, m_raw.size(), m_raw.size());
        }
        std::string out;
        // Copies the longest run of plain characters. Afterwards `pos` is at the end, at a
        // backslash or at a byte that is not allowed, which are the cases the loop below tells
        // apart.
        auto unescaped = [&] {
            const std::size_t start = pos;
            while (pos < end && is_basic_unescaped(static_cast<unsigned char>(m_raw[pos])))
                ++pos;
            out.append(m_raw.substr(start, pos - start));
        };
        unescaped();
        while (pos < end) {
            if (m_raw[pos] == '\\') {
                ++pos;
                // The escape's value goes in as a code point, not as a raw byte, so \xE9 adds the
                // UTF-8 form of U+00E9.
                append_utf8(out, escape_seq_char(pos, end));
            } else {
                // Neighbouring bad bytes share one report and are kept in the text. The byte at
                // `pos` is known to be bad, so the run has at least one byte and the outer loop
                // moves on.
                const std::size_t start = pos;
                while (pos < end && !is_basic_unescaped(static_cast<unsigned char>(m_raw[pos])) &&
                       m_raw[pos] != '\\') {
                    ++pos;
                }
                report(k_invalid,
                       std::vector<Expected>{{false, "non-double-quote visible characters"},
                                             {true, "\\"}},
                       start, pos);
                out.append(m_raw.substr(start, pos - start));
            }
            unescaped();
        }
        return out;
    }

    // Handles a backslash at a line's end, with `pos` just after the backslash. It adds nothing to
    // the text: a backslash, a line feed and two spaces between a and b decode to ab. If blanks
    // are followed by something other than a line break, that is reported and the blanks are still
    // dropped.
    void mlb_escaped_nl(std::size_t& pos, std::size_t end) {
        static constexpr const char* k_invalid = "invalid multi-line basic string";
        while (pos < end && (m_raw[pos] == ' ' || m_raw[pos] == '\t'))
            ++pos;
        if (pos < end && m_raw[pos] == '\n') {
            ++pos;
        } else if (pos < end && m_raw[pos] == '\r') {
            ++pos;
            if (pos < end && m_raw[pos] == '\n') {
                ++pos;
            } else {
                report("carriage return must be followed by newline",
                       std::vector<Expected>{{true, "\n"}}, pos, pos);
            }
        } else {
            report(k_invalid, std::vector<Expected>{{true, "\n"}}, pos, pos);
        }
        // Drops blanks and line breaks in whatever mix, blank lines included, until a round moves
        // nothing. A lone carriage return is reported but also passed over, so it cannot hold the
        // loop in place.
        for (;;) {
            const std::size_t start = pos;
            while (pos < end && (m_raw[pos] == ' ' || m_raw[pos] == '\t' || m_raw[pos] == '\n')) {
                ++pos;
            }
            if (pos < end && m_raw[pos] == '\r') {
                if (pos + 1 < end && m_raw[pos + 1] == '\n') {
                    pos += 2;
                } else {
                    report("carriage return must be followed by newline",
                           std::vector<Expected>{{true, "\n"}}, pos + 1, pos + 1);
                    pos += 1;
                }
            }
            if (pos == start) break;
        }
    }

    std::string ml_basic_string() {
        static constexpr const char* k_invalid = "invalid multi-line basic string";
        std::size_t pos = 0;
        std::size_t end = m_raw.size();
        if (m_raw.substr(0, 3) == "\"\"\"") {
            pos = 3;
        } else {
            report(k_invalid, std::vector<Expected>{{true, "\""}}, 0, 0);
        }
        pos = strip_start_newline(pos);
        // As in the literal form, the length test keeps the opening quotes from being counted
        // again as the closing ones.
        if (end >= pos + 3 && m_raw.substr(end - 3, 3) == "\"\"\"") {
            end -= 3;
        } else {
            report(k_invalid, std::vector<Expected>{{true, "\""}}, m_raw.size(), m_raw.size());
        }
        std::string out;
        // Quotes and line feeds are plain text between triple quotes. The carriage return is left
        // out so that the loop below can check what follows it.
        auto is_mlb_unescaped = [](unsigned char b) {
            return is_basic_unescaped(b) || b == '"' || b == '\n';
        };
        auto unescaped = [&] {
            const std::size_t start = pos;
            while (pos < end && is_mlb_unescaped(static_cast<unsigned char>(m_raw[pos])))
                ++pos;
            out.append(m_raw.substr(start, pos - start));
        };
        unescaped();
        while (pos < end) {
            const char c = m_raw[pos];
            if (c == '\\') {
                ++pos;
                // Whitespace after a backslash can only be a line continuation; anything else is
                // an ordinary escape.
                if (pos < end && (m_raw[pos] == ' ' || m_raw[pos] == '\t' || m_raw[pos] == '\r' ||
                                  m_raw[pos] == '\n')) {
                    mlb_escaped_nl(pos, end);
                } else {
                    append_utf8(out, escape_seq_char(pos, end));
                }
            } else if (c == '\r') {
                if (pos + 1 < end && m_raw[pos + 1] == '\n') {
                    // Both bytes are kept, so a file with CR LF line ends gives values with CR LF
                    // in them.
                    out += "\r\n";
                    pos += 2;
                } else {
                    report("carriage return must be followed by newline",
                           std::vector<Expected>{{true, "\n"}}, pos + 1, pos + 1);
                    out += '\r';
                    pos += 1;
                }
            } else {
                const std::size_t start = pos;
                // The run also stops at a backslash or a carriage return, because those have
                // branches of their own and must not be swallowed by this report.
                while (pos < end) {
                    const auto b = static_cast<unsigned char>(m_raw[pos]);
                    if (is_mlb_unescaped(b) || b == '\\' || b == '\r') break;
                    ++pos;
                }
                report(k_invalid, std::vector<Expected>{{true, "\\"}, {false, "characters"}}, start,
                       pos);
                out.append(m_raw.substr(start, pos - start));
            }
            unescaped();
        }
        return out;
    }

    std::string unquoted_key() {
        const auto expected =
            std::vector<Expected>(std::begin(k_unquoted_key_chars), std::end(k_unquoted_key_chars));
        if (m_raw.empty()) report("unquoted keys cannot be empty", expected, 0, 0);
        auto is_key_char = [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
        };
        // Holds the current run of bad bytes as a half-open range, so neighbours share one report.
        // For a b$$c the space opens 1 to 2; the first $ does not touch it, so that range is
        // reported and 3 to 4 opens, which the second $ stretches to 3 to 5.
        std::optional<std::pair<std::size_t, std::size_t>> run;
        for (std::size_t i = 0; i < m_raw.size(); ++i) {
            if (is_key_char(m_raw[i])) continue;
            if (run && run->second == i) {
                run->second = i + 1;
            } else {
                if (run) report("invalid unquoted key", expected, run->first, run->second);
                run = std::make_pair(i, i + 1);
            }
        }
        // The last run has no later bad byte to push it out, so it is reported here. The key is
        // returned with its bad bytes in place.
        if (run) report("invalid unquoted key", expected, run->first, run->second);
        return std::string(m_raw);
    }

    // ---- unquoted scalars ----

    Decoded scalar() {
        if (m_raw.empty()) return invalid();
        const char first = m_raw.front();
        // The offset of 1 passes the first sign, which is allowed; sign_prefix reports only the
        // further ones.
        if (first == '+' || first == '-') return sign_prefix(1);
        if (first == '_') return datetime_or_float_or_integer(0);
        if (first == '0') return zero_prefix(0, false);
        if (first >= '1' && first <= '9') return datetime_or_float_or_integer(0);
        if (first == '.') {
            // A float needs a digit before the point, so .5 is reported as an invalid mantissa and
            // still goes on as a float.
            ensure_float(0);
            return float_or_integer(0, ScalarKind::Float, 10);
        }
        // Capitals are let in so that True gets a report that names the right spelling, rather
        // than one about missing quotes.
        if (first == 't' || first == 'T') return symbol("true", ScalarKind::Boolean, true);
        if (first == 'f' || first == 'F') return symbol("false", ScalarKind::Boolean, false);
        if (first == 'i' || first == 'I') return symbol("inf", ScalarKind::Float, false);
        if (first == 'n' || first == 'N') return symbol("nan", ScalarKind::Float, false);
        return invalid();
    }

  private:
    // The radix matters for integers only; the other kinds return before it is looked at.
    static const char* invalid_description(ScalarKind kind, unsigned radix) {
        switch (kind) {
            case ScalarKind::String:
                return "invalid string";
            case ScalarKind::Boolean:
                return "invalid boolean";
            case ScalarKind::DateTime:
                return "invalid date-time";
            case ScalarKind::Float:
                return "invalid float";
            case ScalarKind::Integer:
                break;
        }
        switch (radix) {
            case 16:
                return "invalid hexadecimal number";
            case 8:
                return "invalid octal number";
            case 2:
                return "invalid binary number";
            default:
                return "invalid integer number";
        }
    }

    Decoded as(std::string_view text, ScalarKind kind, unsigned radix = 10) {
        Decoded d;
        d.kind = kind;
        d.radix = radix;
        d.text = std::string(text);
        return d;
    }

    Decoded sign_prefix(std::size_t at) {
        // Every further sign is reported and passed over, in a loop so that a long run of them
        // costs no stack.
        while (at < m_raw.size() && (m_raw[at] == '+' || m_raw[at] == '-')) {
            report("redundant numeric sign", std::vector<Expected>{}, at, at + 1);
            ++at;
        }
        const std::string_view value = m_raw.substr(at);
        if (value.empty()) return invalid();
        const char first = value.front();
        if (first == '_') return datetime_or_float_or_integer(at);
        if (first == '0') return zero_prefix(at, true);
        if (first >= '1' && first <= '9') return datetime_or_float_or_integer(at);
        if (first == '.') {
            ensure_float(0);
            return float_or_integer(0, ScalarKind::Float, 10);
        }
        for (const char* symbol_text : {"inf", "nan"}) {
            // Taking 32 from an ASCII lower-case letter gives its capital, so +Inf is reported as
            // a bad float and not as an unquoted string.
            if (first == symbol_text[0] || first == static_cast<char>(symbol_text[0] - 32)) {
                if (value != symbol_text) {
                    report("invalid float", std::vector<Expected>{{true, symbol_text}}, at,
                           at + value.size());
                    return as(symbol_text, ScalarKind::Float);
                }
                // The whole token is returned, so -inf keeps its sign.
                return as(m_raw, ScalarKind::Float);
            }
        }
        return invalid();
    }

    // `at` must point at a zero, with any sign before it. The second character then tells a radix
    // prefix from a plain number, a float or a date-time.
    Decoded zero_prefix(std::size_t at, bool is_signed) {
        const std::string_view value = m_raw.substr(at);
        // Offset 0 keeps the sign, so -0 stays -0. Returning here also keeps a lone zero away from
        // the leading-zero check.
        if (value.size() == 1) return float_or_integer(0, ScalarKind::Integer, 10);
        const char r = value[1];
        unsigned radix = 0;
        const char* lower = nullptr;
        if (r == 'x' || r == 'X') radix = 16, lower = "0x";
        if (r == 'o' || r == 'O') radix = 8, lower = "0o";
        if (r == 'b' || r == 'B') radix = 2, lower = "0b";
        if (radix != 0) {
            if (is_signed) {
                report("integers with a radix cannot be signed", std::vector<Expected>{}, 0, 1);
            }
            if (r >= 'A' && r <= 'Z') {
                report("radix must be lowercase", std::vector<Expected>{{true, lower}}, at, at + 2);
            }
            ensure_radixed_value(at + 2, radix);
            // The text starts after the prefix, and the radix travels beside it: 0x1F gives the
            // text 1F with radix 16. A capital prefix such as 0X is reported but read the same
            // way.
            return float_or_integer(at + 2, ScalarKind::Integer, radix);
        }
        // TOML has no prefix for decimal numbers, so 0d12 is reported and then read as the decimal
        // 12.
        if (r == 'd' || r == 'D') {
            if (is_signed) {
                report("integers with a radix cannot be signed", std::vector<Expected>{}, 0, 1);
            }
            report("redundant integer number prefix", std::vector<Expected>{}, 0, 2);
            ensure_radixed_value(at + 2, 10);
            return float_or_integer(at + 2, ScalarKind::Integer, 10);
        }
        return datetime_or_float_or_integer(at);
    }

    // Sorts the token by what follows its leading digits. `at` skips the signs for the tests,
    // while the results are built from offset 0 so that the sign stays in the text: -17 is tested
    // as 17 and returned as -17.
    Decoded datetime_or_float_or_integer(std::size_t at) {
        const std::string_view value = m_raw.substr(at);
        std::size_t digit_end = 0;
        while (digit_end < value.size() && value[digit_end] >= '0' && value[digit_end] <= '9') {
            ++digit_end;
        }
        if (digit_end == value.size()) {
            ensure_no_leading_zero(at);
            return float_or_integer(0, ScalarKind::Integer, 10);
        }
        const std::string_view rest = value.substr(digit_end);
        // This test must come first: 07:32:00.5 also contains a point and 1979-05-27 07:32:00 a
        // space, and the later tests would take them for a float or an unquoted string.
        if (rest.front() == '-' || rest.front() == ':') return as(m_raw, ScalarKind::DateTime);
        // Words after a number mean a string without quotes. Testing for the space before the
        // float letters matters for text such as 3 eggs, where the e would otherwise make it a
        // float.
        if (rest.find(' ') != std::string_view::npos) return invalid();
        if (rest.find_first_of(".eE") != std::string_view::npos) {
            ensure_float(at);
            return float_or_integer(0, ScalarKind::Float, 10);
        }
        // Underscores come after the float test so that 1_000.5 is a float and only a token like
        // 1_000 is an integer.
        if (rest.front() == '_') {
            ensure_no_leading_zero(at);
            return float_or_integer(0, ScalarKind::Integer, 10);
        }
        return invalid();
    }

    // Checks the shape of a float without changing it: a mantissa, then an optional fraction, then
    // an optional exponent. Leading zeros are refused in the mantissa only, so 1.05e07 passes and
    // 01.5 is reported.
    void ensure_float(std::size_t at) {
        std::size_t pos = at;
        ensure_dec_uint(pos, false, "invalid mantissa");
        if (pos < m_raw.size() && m_raw[pos] == '.') {
            ++pos;
            ensure_dec_uint(pos, true, "invalid fraction");
        }
        if (pos < m_raw.size() && (m_raw[pos] == 'e' || m_raw[pos] == 'E')) {
            ++pos;
            if (pos < m_raw.size() && (m_raw[pos] == '+' || m_raw[pos] == '-')) ++pos;
            ensure_dec_uint(pos, true, "invalid exponent");
        }
        // Whatever the three parts did not use up is reported in one piece: for 1.2.3 that is .3,
        // at offsets 3 to 5.
        if (pos < m_raw.size()) {
            report("invalid float", std::vector<Expected>{}, pos, m_raw.size());
        }
    }

    // Moves `pos` over digits and underscores but counts digits only, so a part made of
    // underscores alone is reported as empty. Where underscores may stand is left to
    // float_or_integer. A single zero is fine, as in 0.5, while 00.5 is reported.
    void ensure_dec_uint(std::size_t& pos, bool zero_prefix, const char* invalid) {
        const std::size_t start = pos;
        std::size_t digits = 0;
        while (pos < m_raw.size()) {
            const char c = m_raw[pos];
            if (c >= '0' && c <= '9') {
                ++digits;
            } else if (c != '_') {
                break;
            }
            ++pos;
        }
        if (digits == 0) {
            report(invalid, std::vector<Expected>{{false, "digits"}}, start, start);
        } else if (digits > 1 && m_raw[start] == '0' && !zero_prefix) {
            report("unexpected leading zero", std::vector<Expected>{}, start, start + 1);
        }
    }

    // Callers come here only when more characters follow the first digit, so a plain 0 is not
    // refused.
    void ensure_no_leading_zero(std::size_t at) {
        if (at < m_raw.size() && m_raw[at] == '0') {
            report("unexpected leading zero", std::vector<Expected>{}, at, at + 1);
        }
    }

    void ensure_radixed_value(std::size_t at, unsigned radix) {
        std::size_t pos = at;
        if (pos < m_raw.size() && (m_raw[pos] == '+' || m_raw[pos] == '-')) {
            const std::size_t sign = m_raw.find_first_of("+-");
            report("unexpected sign", std::vector<Expected>{}, sign, sign + 1);
            ++pos;
        }
        // Steps by whole UTF-8 characters so that one foreign character gives one report rather
        // than one for each byte. In 0b12 the 2 is reported at offset 3. Underscores are left to
        // float_or_integer.
        for (std::size_t i = pos; i < m_raw.size();
             i += char_length(static_cast<unsigned char>(m_raw[i]))) {
            const char c = m_raw[i];
            bool valid = false;
            switch (radix) {
                case 16:
                    valid = is_hex(c);
                    break;
                case 8:
                    valid = c >= '0' && c <= '7';
                    break;
                case 2:
                    valid = c == '0' || c == '1';
                    break;
                default:
                    valid = c >= '0' && c <= '9';
                    break;
            }
            if (!valid && c != '_') {
                report(invalid_description(ScalarKind::Integer, radix), std::nullopt, i, i);
            }
        }
    }

    // Decides what may stand beside an underscore. In a float the letter e is no digit, so 1_e5 is
    // reported, while 0xa_e is fine because e is a hex digit there.
    bool is_any_digit(char b, ScalarKind kind) const {
        if (kind == ScalarKind::Float) return b >= '0' && b <= '9';
        return is_hex(b);
    }

    // `at` is where the digits start within the raw text.
    Decoded float_or_integer(std::size_t at, ScalarKind kind, unsigned radix) {
        const std::string_view stream = m_raw.substr(at);
        std::string out;
        if (stream.find('_') != std::string_view::npos) {
            if (stream.front() == '_') {
                report("`_` may only go between digits", std::vector<Expected>{}, 0, 1);
            }
            if (stream.size() > 1 && stream.back() == '_') {
                report("`_` may only go between digits", std::vector<Expected>{}, m_raw.size() - 1,
                       m_raw.size());
            }
            std::size_t part_start = at;
            // Splits the text at underscores and joins the parts without them: 1_000 gives 1 and
            // 000, then 1000. Misplaced underscores are reported on the way and dropped as well.
            for (;;) {
                const std::size_t underscore = m_raw.find('_', part_start);
                const std::size_t part_end =
                    underscore == std::string_view::npos ? m_raw.size() : underscore;
                const std::string_view part = m_raw.substr(part_start, part_end - part_start);
                if (part_start > 0) {
                    // An empty part counts as a digit here, which leaves doubled underscores to
                    // the test further down and a trailing one to the test above the loop.
                    const char first = part.empty() ? '0' : part.front();
                    if (!is_any_digit(first, kind)) {
                        report("`_` may only go between digits", std::nullopt, part_start - 1,
                               part_start);
                    }
                }
                // The part's last character stands before an underscore. In 1._5 the first part
                // ends in a point, so the underscore at offset 2 is reported.
                if (part.size() > 1 && part_end < m_raw.size()) {
                    if (!is_any_digit(part.back(), kind)) {
                        report("`_` may only go between digits", std::nullopt, part_end,
                               part_end + 1);
                    }
                }
                // An empty part in the middle means two underscores in a row: for 1__2 the second
                // part is empty at offset 2, and the second underscore is reported.
                if (part.empty() && part_start != 0 && part_end != m_raw.size()) {
                    report("`_` may only go between digits", std::nullopt, part_start,
                           part_start + 1);
                }
                out.append(part);
                if (underscore == std::string_view::npos) break;
                part_start = underscore + 1;
            }
        } else {
            out.assign(stream);
        }
        Decoded d;
        d.kind = kind;
        d.radix = radix;
        d.text = std::move(out);
        return d;
    }

    Decoded symbol(std::string_view symbol_text, ScalarKind kind, bool value) {
        if (m_raw != symbol_text) {
            // A space means running text, such as true story, so the report is about missing
            // quotes. A single misspelt word is reported as a bad boolean or float and replaced by
            // the right one: tru gives true.
            if (m_raw.find(' ') != std::string_view::npos) return invalid();
            report(invalid_description(kind, 10), std::vector<Expected>{{true, symbol_text}}, 0,
                   m_raw.size());
        }
        Decoded d = as(symbol_text, kind);
        d.boolean = value;
        return d;
    }

    // Ends the reading of a token that is no known scalar, keeping its raw text as a string. A
    // quote at its end suggests that only the opening one is missing. The triple forms are tested
    // first, since a token ending in three quotes also ends in one.
    Decoded invalid() {
        auto ends = [&](std::string_view s) {
            return m_raw.size() >= s.size() && m_raw.substr(m_raw.size() - s.size()) == s;
        };
        if (ends("'''")) {
            report("missing opening quote", std::vector<Expected>{{true, "'''"}}, 0, 0);
        } else if (ends("\"\"\"")) {
            report("missing opening quote", std::vector<Expected>{{true, "\"\"\""}}, 0, 0);
        } else if (ends("'")) {
            report("missing opening quote", std::vector<Expected>{{true, "'"}}, 0, 0);
        } else if (ends("\"")) {
            report("missing opening quote", std::vector<Expected>{{true, "\""}}, 0, 0);
        } else {
            report("string values must be quoted", std::vector<Expected>{{false, "literal string"}},
                   0, m_raw.size());
        }
        return as(m_raw, ScalarKind::String);
    }

    std::string_view m_raw;
    std::size_t m_base;
    ErrorSink& m_errors;
};

// Checks its own bounds, so callers may ask at a position past the end and get false. `out` is
// written only on success.
bool two_digits(std::string_view s, std::size_t at, unsigned& out) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') {
        return false;
    }
    out = static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
    return true;
}

}  // namespace

std::string decode_key(std::string_view raw, std::size_t base, std::optional<Encoding> encoding,
                       ErrorSink& errors) {
    Decoder d(raw, base, errors);
    if (!encoding) return d.unquoted_key();
    switch (*encoding) {
        case Encoding::LiteralString:
            return d.literal_string();
        case Encoding::BasicString:
            return d.basic_string();
        case Encoding::MlLiteralString:
            // The wrong kind of quotes is reported over the whole token, and the key is still
            // decoded so that the caller has its text.
            d.report("keys cannot be multi-line literal strings",
                     std::vector<Expected>{{false, "basic string"}, {false, "literal string"}}, 0,
                     raw.size());
            return d.ml_literal_string();
        case Encoding::MlBasicString:
            d.report("keys cannot be multi-line basic strings",
                     std::vector<Expected>{{false, "basic string"}, {false, "literal string"}}, 0,
                     raw.size());
            return d.ml_basic_string();
    }
    // Reached only for an encoding value with no case above.
    return std::string(raw);
}

Decoded decode_scalar(std::string_view raw, std::size_t base, std::optional<Encoding> encoding,
                      ErrorSink& errors) {
    Decoder d(raw, base, errors);
    if (!encoding) return d.scalar();
    // The string forms fill in the text only; kind, radix and boolean keep the defaults of
    // Decoded.
    Decoded out;
    switch (*encoding) {
        case Encoding::LiteralString:
            out.text = d.literal_string();
            break;
        case Encoding::BasicString:
            out.text = d.basic_string();
            break;
        case Encoding::MlLiteralString:
            out.text = d.ml_literal_string();
            break;
        case Encoding::MlBasicString:
            out.text = d.ml_basic_string();
            break;
    }
    return out;
}

// Accepts a date, a time, or a date and time with an optional offset, and nothing before or after.
// The parts are read at fixed positions, with `pos` moved on after each.
bool is_valid_datetime(std::string_view s) {
    if (s.size() < 3) return false;
    std::size_t pos = 0;
    bool has_date = false;
    bool offset_allowed = true;
    // A colon in third place means a time with no date, as in 07:32:00; a date has a year digit
    // there. A time alone takes no offset.
    if (s[2] == ':') {
        offset_allowed = false;
    } else {
        unsigned y1 = 0;
        unsigned y2 = 0;
        unsigned month = 0;
        unsigned day = 0;
        // Each separator is read only after a size check, and the order of the tests keeps short
        // input from being read past its end.
        if (!two_digits(s, 0, y1) || !two_digits(s, 2, y2) || s.size() < 5 || s[4] != '-' ||
            !two_digits(s, 5, month) || s.size() < 8 || s[7] != '-' || !two_digits(s, 8, day)) {
            return false;
        }
        const unsigned year = y1 * 100 + y2;
        // This must come before the table lookup below, where a month of 0 or 13 would index
        // outside the array.
        if (month < 1 || month > 12) return false;
        // Century years are leap years only when divisible by 400: 2000 has a 29 February and 1900
        // does not.
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        const unsigned days[] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (day < 1 || day > days[month - 1]) return false;
        pos = 10;
        has_date = true;
    }
    bool has_time = !has_date;
    // With no separator after the date, the time is skipped and the final length check turns down
    // whatever is left.
    if (has_date && pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
        ++pos;
        has_time = true;
    }
    if (has_time) {
        unsigned h = 0;
        unsigned m = 0;
        unsigned sec = 0;
        if (!two_digits(s, pos, h) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
            !two_digits(s, pos + 3, m) || pos + 5 >= s.size() || s[pos + 5] != ':' ||
            !two_digits(s, pos + 6, sec)) {
            return false;
        }
        pos += 8;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            const std::size_t start = pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
                ++pos;
            // A point needs at least one digit after it; the number of digits is not limited.
            if (pos == start) return false;
        }
        // A second of 60 is let through for leap seconds.
        if (h > 24 || m > 59 || sec > 60) return false;
    } else {
        offset_allowed = false;
    }
    if (offset_allowed && pos < s.size()) {
        if (s[pos] == 'Z' || s[pos] == 'z') {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            unsigned h = 0;
            unsigned m = 0;
            if (!two_digits(s, pos + 1, h) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
                !two_digits(s, pos + 4, m)) {
                return false;
            }
            if (h * 60 + m > 24 * 60) return false;
            // Six characters cover the sign, two hour digits, the colon and two minute digits.
            pos += 6;
        } else {
            return false;
        }
    }
    // Leftover text fails here. That includes an offset where none is allowed: 07:32:00Z stops at
    // position 8 of 9.
    return pos == s.size();
}

}  // namespace quil::toml::detail
