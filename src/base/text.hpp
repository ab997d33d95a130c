// Small text helpers shared by every subsystem: Unicode white-space trimming, UTF-8 checks,
// ASCII lower case, UTC time texts, the masking of operator keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace quil {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Characters with the Unicode White_Space property, removed from both ends (or one end).
// Invalid UTF-8 is left in place: trimming stops at the first byte that is not white space.
[[nodiscard]] std::string_view trim_text(std::string_view s);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);

// "%Y-%m-%dT%H:%M:%SZ", whole seconds, the fraction dropped.
[[nodiscard]] std::string utc_text(Clock::SystemTime t);
[[nodiscard]] std::string utc_now_text(const Clock& clock = system_clock());
// RFC 3339 in UTC with the offset written "+00:00"; the seconds carry a fraction of 3, 6 or 9
// digits, the shortest that holds the time exactly, or none when it is zero.
[[nodiscard]] std::string rfc3339_utc_text(Clock::SystemTime t);

// The first `count` characters (not bytes) of a text.
[[nodiscard]] std::string first_characters(std::string_view text, std::size_t count);

// The text, or "unknown" when absent.
[[nodiscard]] std::string name_or_unknown(const std::optional<std::string>& name);

// Whether `s` is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// Decodes the well-formed sequence at s[i] into `out`; returns its length, or 0 when the bytes
// there are not one (overlongs, surrogates and values above U+10FFFF count as not).
[[nodiscard]] std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to the length of the
// maximal ill-formed subpart there (at least 1).
[[nodiscard]] std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad);

// Well-formed text unchanged; each maximal ill-formed subpart becomes one U+FFFD (the way
// Rust's String::from_utf8_lossy shows bytes).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

[[nodiscard]] bool starts_with(std::string_view s, std::string_view prefix);

// The lines of a text without their '\n'; a last line without one counts, an empty text has none.
[[nodiscard]] std::vector<std::string> split_lines(std::string_view text);

// The text with its ASCII letters in lower case; every other byte unchanged.
[[nodiscard]] std::string lowered(std::string_view s);
// Whether `s` with its ASCII letters in lower case equals `lower`.
[[nodiscard]] bool equals_lowered(std::string_view s, std::string_view lower);

// The vendor prefix of every operator key: text that holds it may hold a key.
inline constexpr std::string_view k_operator_key_prefix = "quil-key-";

// Byte ranges [first, second) of `s` that may hold an operator key: each starts where the prefix
// appears (ASCII case ignored) and runs to the next blank or control character, or to the end.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> operator_key_ranges(
    std::string_view s);

// The text with each range of operator_key_ranges replaced by "***".
[[nodiscard]] std::string mask_operator_keys(std::string_view s);

}  // namespace quil
