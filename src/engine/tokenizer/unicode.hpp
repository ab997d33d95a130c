// Character properties, case mapping, normalisation forms and grapheme clusters, the way the
// tokenizer.json components expect them.
//
// Several components of the format were built on character tables of older Unicode versions
// (punctuation and control characters as of Unicode 8.0, normalisation and combining marks as of
// 9.0); characters assigned later are treated as those tables treat them, so that token ids
// stay the ids the model was trained with. The rest follows the current Unicode data.
//
// Text passed in is valid UTF-8 (callers check it once at the boundary).
// Thread-safety: every function may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quil::tokenizer::unicode {

// Decodes the character at byte `i` of valid UTF-8 and advances `i` past it.
[[nodiscard]] char32_t next_char(std::string_view s, std::size_t& i);
// The byte length of the character whose first byte is `lead`.
[[nodiscard]] std::size_t char_length(unsigned char lead);
using quil::append_utf8;
[[nodiscard]] std::size_t count_chars(std::string_view s);
// The byte offset of the start of the last character, or 0 for an empty text.
[[nodiscard]] std::size_t last_char_start(std::string_view s);

// White_Space property.
[[nodiscard]] bool is_whitespace(char32_t c);
// General category N (Nd, Nl, No).
[[nodiscard]] bool is_numeric(char32_t c);
// General category P, as of Unicode 8.0.
[[nodiscard]] bool is_punctuation_v8(char32_t c);
// Control, format, private-use and surrogate characters (Cc, Cf, Co, Cs), as of Unicode 8.0.
[[nodiscard]] bool is_other_v8(char32_t c);
// Non-spacing marks (Mn), as of Unicode 8.0.
[[nodiscard]] bool is_nonspacing_mark_v8(char32_t c);
// Marks (Mn, Mc, Me), as of Unicode 9.0.
[[nodiscard]] bool is_mark_v9(char32_t c);
// A "word" character of Unicode regular expressions: Alphabetic, marks, decimal digits,
// connector punctuation and the joiners.
[[nodiscard]] bool is_word(char32_t c);
// ASCII punctuation: !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~
[[nodiscard]] bool is_ascii_punctuation(char32_t c);

// The full lower-case mapping of one character (one to three characters), context-free.
void append_lowercase(std::string& out, char32_t c);

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };

// Calls `emit(begin, end, normalized)` for consecutive byte ranges of `text` that normalise
// independently, with the normalised UTF-8 of each range; normalisation uses Unicode 9.0 data.
// Ranges that normalisation leaves alone may be reported as they are.
void normalize_chunks(std::string_view text, NormalForm form,
                      const std::function<void(std::size_t, std::size_t, std::string_view)>& emit);
[[nodiscard]] std::string normalize(std::string_view text, NormalForm form);

// Calls `emit(begin, end)` for each extended grapheme cluster of `text`, in order.
void for_each_grapheme(std::string_view text,
                       const std::function<void(std::size_t, std::size_t)>& emit);

}  // namespace quil::tokenizer::unicode
