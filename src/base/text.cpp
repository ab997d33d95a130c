/*
 * Walks UTF-8 by hand and builds trimming, checking, repairing and cutting on two scanners:
 * `decode_utf8` yields a code point or 0, and `utf8_sequence_at` also tells how many bytes to skip
 * after a bad sequence. Callers advance by the returned length, so they must handle a 0 or their
 * loop would never end. The ASCII helpers work byte by byte, and the key masking rests on them.
 * Time texts are built from a time floored to whole seconds. No function keeps state between
 * calls.
 */
#include "base/text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace quil {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The lead byte gives the length and the top bits, then each continuation byte adds six bits. E2
// 82 AC starts with cp 2, which becomes 0x82 and then 0x20AC, and 3 is returned. `i` must be below
// s.size(), and `out` is written only on success.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    // The smallest code point that needs this length. A lower result is an overlong form, such as
    // C0 80 for 0.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Splits the code point into six-bit groups, the lowest last: 0xE9 gives C3 A9. `c` is not
// checked, so the result is valid UTF-8 only for a valid code point.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // Steps back over continuation bytes to the lead byte. For E3 80 80 it is found at len 3 and
    // decodes to U+3000, so 3 is returned.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const auto b = static_cast<unsigned char>(s[end - len]);
        if ((b & 0xC0) == 0x80) continue;
        char32_t c;
        // The sequence must end exactly at `end`, or the bytes before `end` are not one whole
        // character.
        if (decode_utf8(s, end - len, c) == len && is_white_space(c)) return len;
        return 0;
    }
    return 0;
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // The range of the second byte, which alone rules out overlongs (after E0 and F0), surrogates
    // (after ED) and values above U+10FFFF (after F4). Later bytes take the full 80 to BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            // The text ends too early, so the k bytes seen so far form one bad part.
            bad = k;
            return 0;
        }
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The failing byte is not counted, since it may start a sequence of its own: E2 82 41
            // gives 2, and the 41 is then read as "A".
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence_at(bytes, i, bad);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop also moves on over ill-formed bytes.
            i += bad;
        }
    }
    return out;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        const std::size_t n = decode_utf8(s, i, c);
        if (n == 0 || !is_white_space(c)) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const std::size_t n = white_space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

std::string_view trim_text(std::string_view s) {
    return trim_end(trim_start(s));
}

std::string utc_text(Clock::SystemTime t) {
    // Rounding down matters before 1970: half a second before the epoch gives 23:59:59, where
    // cutting toward zero would give 00:00:00.
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_now_text(const Clock& clock) {
    return utc_text(clock.system_now());
}

std::string rfc3339_utc_text(Clock::SystemTime t) {
    // Rounding down keeps `nanos` between 0 and 999999999, also for times before 1970.
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
    const std::time_t secs = std::chrono::system_clock::to_time_t(whole);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The coarsest unit that divides `nanos` sets the digits: 500000000 gives ".500", 1500000
    // gives ".001500" and 1 gives ".000000001".
    if (nanos % 1000000 == 0 && nanos != 0) {
        out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0 && nanos != 0) {
        out += fmt::format(".{:06}", nanos / 1000);
    } else if (nanos != 0) {
        out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

std::string name_or_unknown(const std::optional<std::string>& name) {
    return name ? *name : std::string("unknown");
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        const std::size_t n = decode_utf8(s, i, c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr stops at the end of `s`, so a text shorter than the prefix compares unequal instead
    // of throwing.
    return s.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // Without a newline `nl` is npos and substr takes the whole rest. "a\n\nb\n" gives "a", ""
        // and "b": the last newline leaves `text` empty, which ends the loop.
        out.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

namespace {
// Unlike std::tolower this does not depend on the locale, and the bytes of longer UTF-8 sequences
// stay as they are.
char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lower_ascii(c);
    return out;
}

// `lower` is compared as given, so a capital letter in it never matches.
bool equals_lowered(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (lower_ascii(s[i]) != lower[i]) return false;
    }
    return true;
}

std::vector<std::pair<std::size_t, std::size_t>> operator_key_ranges(std::string_view s) {
    // A key holds no blank or control character, so one of them ends it.
    const auto ends_key = [](char c) {
        // With a signed char, bytes from 0x80 up would be negative and count as control
        // characters, ending the key early.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    };
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    const std::size_t n = k_operator_key_prefix.size();
    for (std::size_t i = 0; i + n <= s.size(); ++i) {
        if (!equals_lowered(s.substr(i, n), k_operator_key_prefix)) continue;
        std::size_t end = i + n;
        while (end < s.size() && !ends_key(s[end]))
            ++end;
        ranges.emplace_back(i, end);
        // Going on from the end keeps the ranges in order and apart, as `mask_operator_keys`
        // needs, and a second prefix inside a key opens no new range. The loop's own step then
        // skips just the byte that ended the key, which cannot start a prefix.
        i = end;
    }
    return ranges;
}

std::string mask_operator_keys(std::string_view s) {
    const auto ranges = operator_key_ranges(s);
    if (ranges.empty()) return std::string(s);
    std::string out;
    std::size_t at = 0;
    // Copies what lies between the ranges: "a quil-key-x b" has the range 2 to 12 and becomes "a
    // *** b".
    for (const auto& [from, to] : ranges) {
        out.append(s.substr(at, from - at));
        out += "***";
        at = to;
    }
    out.append(s.substr(at));
    return out;
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        char32_t c = 0;
        const std::size_t len = decode_utf8(text, i, c);
        // A byte that starts no well-formed sequence counts as one character, so the cut never
        // falls inside a valid one.
        i += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, i));
}

}  // namespace quil
