/*
 * Cuts the text splits of a PreTokenized into smaller ones, by white space, punctuation, digits, a
 * pattern or a marker character. The pre-tokenizers hand a cutting function to split_each, which
 * runs it on each split that is not yet a token and gathers the pieces; PreTokenizerSequence
 * instead runs other steps in order. ByteLevel adds a second pass that respells the pieces in an
 * alphabet of one character per byte. That alphabet and the byte-level pattern are built once and
 * shared, and byte_level_char and byte_level_byte expose the same tables.
 */
#include "engine/tokenizer/pre_tokenizers.hpp"

#include <stdexcept>

namespace quil::tokenizer {
namespace {

// Replaces every text split by the pieces `cut` makes of it; added tokens stay as they are and
// empty pieces are dropped.
template <class Cut>
VoidResult split_each(PreTokenized& splits, Cut&& cut) {
    PreTokenized out;
    out.reserve(splits.size());
    for (Split& split : splits) {
        if (split.token) {
            out.push_back(std::move(split));
            continue;
        }
        // An error returns before splits is replaced, but entries may already have been moved from
        // or changed, so the caller should not go on using them.
        QUIL_TRY(std::vector<NormalizedText> pieces, cut(std::move(split.text)));
        for (NormalizedText& piece : pieces) {
            // The nullopt marks the piece as plain text, so a later step can cut it further.
            if (!piece.empty()) out.push_back({std::move(piece), std::nullopt});
        }
    }
    splits = std::move(out);
    return {};
}

// Unicode classes ASCII characters such as "$" and "+" as symbols, not punctuation, so the ASCII
// test is needed beside the Unicode one.
bool is_bert_punctuation(char32_t c) {
    return unicode::is_ascii_punctuation(c) || unicode::is_punctuation_v8(c);
}

// Cuts twice: white space is removed first, then each punctuation character inside a word becomes
// a piece of its own. "Hi, you" gives "Hi," and "you", then "Hi", "," and "you".
class BertPreTokenizer final : public PreTokenizer {
  public:
    VoidResult pre_tokenize(PreTokenized& splits) const override {
        return split_each(splits, [](NormalizedText&& text) -> Result<std::vector<NormalizedText>> {
            std::vector<NormalizedText> out;
            for (NormalizedText& word :
                 text.split(find_char_matches(text.text(), unicode::is_whitespace),
                            SplitBehavior::Removed)) {
                auto parts = word.split(find_char_matches(word.text(), is_bert_punctuation),
                                        SplitBehavior::Isolated);
                for (auto& p : parts)
                    out.push_back(std::move(p));
            }
            return out;
        });
    }
};

// Runs of word characters and runs of other visible characters; white space separates them.
class Whitespace final : public PreTokenizer {
  public:
    // Builds a list of runs and gaps that covers the text. In "hi!! you" the runs are 0-2, 2-4 and
    // 5-8, with the gap 4-5 between them, so the pieces are "hi", "!!" and "you".
    VoidResult pre_tokenize(PreTokenized& splits) const override {
        return split_each(splits, [](NormalizedText&& text) -> Result<std::vector<NormalizedText>> {
            const std::string& s = text.text();
            std::vector<Match> matches;
            std::size_t i = 0;
            // End of the last run recorded. White space moves i but not gap, so the distance
            // between them is the stretch still to be recorded.
            std::size_t gap = 0;
            while (i < s.size()) {
                std::size_t next = i;
                const char32_t c = unicode::next_char(s, next);
                if (unicode::is_whitespace(c)) {
                    i = next;
                    continue;
                }
                const bool word = unicode::is_word(c);
                std::size_t end = next;
                while (end < s.size()) {
                    // next_char moves the position it is given, so a copy is used; end advances
                    // only once the character is known to belong to the run.
                    std::size_t probe = end;
                    const char32_t d = unicode::next_char(s, probe);
                    if (unicode::is_whitespace(d) || unicode::is_word(d) != word) break;
                    end = probe;
                }
                if (gap < i) matches.push_back({gap, i, false});
                matches.push_back({i, end, true});
                gap = end;
                i = end;
            }
            // Records trailing white space, and for an empty text a single empty gap, so the list
            // is never empty and reaches the end of the text.
            if (gap < s.size() || matches.empty()) matches.push_back({gap, s.size(), false});
            // The runs were marked as matches, but Removed discards matches. Flipping the marks
            // makes the white space the part that is dropped.
            invert_matches(matches);
            return text.split(matches, SplitBehavior::Removed);
        });
    }
};

// Unlike Whitespace, leaves punctuation attached: "hi!! you" gives "hi!!" and "you".
class WhitespaceSplit final : public PreTokenizer {
  public:
    VoidResult pre_tokenize(PreTokenized& splits) const override {
        return split_each(splits, [](NormalizedText&& text) -> Result<std::vector<NormalizedText>> {
            return text.split(find_char_matches(text.text(), unicode::is_whitespace),
                              SplitBehavior::Removed);
        });
    }
};

// A one-to-one mapping between the 256 byte values and characters. The 188 bytes in the three
// direct ranges map to the character of the same number; the other 68 take U+0100 to U+0143 in
// byte order. The space, 0x20, comes after 32 other such bytes and so becomes U+0120.
struct ByteTables {
    std::array<char32_t, 256> to_char{};
    // Characters below 256 + 68 back to their byte; -1 for characters of no byte.
    std::array<std::int16_t, 256 + 68> to_byte{};
    ByteTables() {
        // Zero is a real byte value, so unused entries need -1; that is also why the element type
        // is signed and wider than a byte.
        to_byte.fill(-1);
        std::array<bool, 256> direct{};
        for (int b = '!'; b <= '~'; ++b)
            direct[static_cast<std::size_t>(b)] = true;
        for (int b = 0xA1; b <= 0xAC; ++b)
            direct[static_cast<std::size_t>(b)] = true;
        for (int b = 0xAE; b <= 0xFF; ++b)
            direct[static_cast<std::size_t>(b)] = true;
        char32_t next = 256;
        for (std::size_t b = 0; b < 256; ++b) {
            // Exactly 68 bytes take a number from next, so the highest character is 323, the last
            // index of to_byte. Changing the direct ranges means changing that array's size too.
            to_char[b] = direct[b] ? static_cast<char32_t>(b) : next++;
            to_byte[to_char[b]] = static_cast<std::int16_t>(b);
        }
    }
};

// The local static is built on the first call, and the language guarantees that concurrent first
// calls build it once.
const ByteTables& byte_tables() {
    static const ByteTables tables;
    return tables;
}

const Pattern& gpt2_pattern() {
    static const Pattern pattern = [] {
        // The order of the alternatives matters. The one with (?!\S) gives back the last white
        // space before a word, so "a  b" is cut into "a", " " and " b". The final \s+ catches what
        // that one refuses, such as a lone newline directly before a word.
        auto p = Pattern::regex(
            R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
        // The expression is a constant, so a failure here is a programming error and not bad
        // input; hence an exception rather than a Result.
        if (!p) throw std::logic_error("byte-level pattern does not compile");
        return std::move(*p);
    }();
    return pattern;
}

// Works in two passes, and the order is needed: the pattern has to see the real characters. After
// the mapping a space is U+0120, which is a letter, and \s would no longer find it.
class ByteLevel final : public PreTokenizer {
  public:
    ByteLevel(bool add_prefix_space, bool use_regex)
        : m_add_prefix_space(add_prefix_space), m_use_regex(use_regex) {}

    VoidResult pre_tokenize(PreTokenized& splits) const override {
        QUIL_TRY_VOID(split_each(
            splits, [this](NormalizedText&& text) -> Result<std::vector<NormalizedText>> {
                // rfind with position 0 tests only the start of the text. The prefix goes on every
                // text split that lacks a leading space, not just on the first one.
                if (m_add_prefix_space && text.text().rfind(' ', 0) != 0) text.prepend(" ");
                if (!m_use_regex) return std::vector<NormalizedText>{std::move(text)};
                QUIL_TRY(auto matches, gpt2_pattern().find_matches(text.text()));
                return text.split(matches, SplitBehavior::Isolated);
            }));
        const auto& table = byte_tables().to_char;
        for (Split& split : splits) {
            if (split.token) continue;
            // Each byte of each character becomes a character of the alphabet.
            std::vector<CharChange> changes;
            const std::string& s = split.text.text();
            changes.reserve(s.size());
            std::size_t i = 0;
            while (i < s.size()) {
                const std::size_t n = unicode::char_length(static_cast<unsigned char>(s[i]));
                for (std::size_t k = 0; k < n; ++k) {
                    // The first byte of a character gets 0 and the following ones 1, marking them
                    // as extra characters beyond the one they came from. U+00E9 is the bytes C3
                    // A9, so it yields U+00C3 with 0 and U+00A9 with 1. The loop takes n bytes
                    // without testing for the end, so the text must consist of whole UTF-8
                    // characters.
                    changes.push_back({table[static_cast<unsigned char>(s[i + k])], k > 0 ? 1 : 0});
                }
                i += n;
            }
            // Applied after the loop, because s refers to the text that this call rewrites.
            split.text.transform(changes);
        }
        return {};
    }

  private:
    bool m_add_prefix_space;
    bool m_use_regex;
};

// Turns spaces into a marker character, may put one in front, and may cut before each marker. With
// "_" as the marker and Always, "a b" becomes "_a_b" and is cut into "_a" and "_b".
class Metaspace final : public PreTokenizer {
  public:
    Metaspace(char32_t replacement, PrependScheme scheme, bool split)
        : m_replacement(replacement), m_scheme(scheme), m_split(split) {
        unicode::append_utf8(m_replacement_text, replacement);
    }

    VoidResult pre_tokenize(PreTokenized& splits) const override {
        return split_each(
            splits, [this](NormalizedText&& text) -> Result<std::vector<NormalizedText>> {
                // Replaces U+0020 only; tabs, newlines and other white space stay as they are.
                text.replace_matches(
                    find_char_matches(text.text(), [](char32_t c) { return c == U' '; }),
                    m_replacement_text);
                // Tested after the replacement, so a text that began with a space already carries
                // the marker and does not get a second one.
                const bool starts = text.text().rfind(m_replacement_text, 0) == 0;
                // First adds the marker only to a split whose shift in the original text is 0, so
                // text that follows an added token gets none.
                if (!starts && (m_scheme == PrependScheme::Always ||
                                (m_scheme == PrependScheme::First && text.original_shift() == 0))) {
                    text.prepend(m_replacement_text);
                }
                if (!m_split) return std::vector<NormalizedText>{std::move(text)};
                const char32_t r = m_replacement;
                return text.split(
                    find_char_matches(text.text(), [r](char32_t c) { return c == r; }),
                    SplitBehavior::MergedWithNext);
            });
    }

  private:
    char32_t m_replacement;
    std::string m_replacement_text;
    PrependScheme m_scheme;
    bool m_split;
};

class SplitPreTokenizer final : public PreTokenizer {
  public:
    SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
        : m_pattern(std::move(pattern)), m_behavior(behavior), m_invert(invert) {}

    VoidResult pre_tokenize(PreTokenized& splits) const override {
        return split_each(splits,
                          [this](NormalizedText&& text) -> Result<std::vector<NormalizedText>> {
                              QUIL_TRY(auto matches, m_pattern.find_matches(text.text()));
                              // Inverting swaps matches and gaps, so the behavior then applies to
                              // the gaps. The pattern \d+ with Removed turns "a12b" into "a" and
                              // "b"; inverted, it leaves "12".
                              if (m_invert) invert_matches(matches);
                              return text.split(matches, m_behavior);
                          });
    }

  private:
    Pattern m_pattern;
    SplitBehavior m_behavior;
    bool m_invert;
};

class Punctuation final : public PreTokenizer {
  public:
    explicit Punctuation(SplitBehavior behavior) : m_behavior(behavior) {}
    VoidResult pre_tokenize(PreTokenized& splits) const override {
        return split_each(
            splits, [this](NormalizedText&& text) -> Result<std::vector<NormalizedText>> {
                return text.split(find_char_matches(text.text(), is_bert_punctuation), m_behavior);
            });
    }

  private:
    SplitBehavior m_behavior;
};

class Digits final : public PreTokenizer {
  public:
    explicit Digits(bool individual) : m_individual(individual) {}
    VoidResult pre_tokenize(PreTokenized& splits) const override {
        // Digits are matched one character at a time and the behavior decides whether neighbours
        // join: "a12" gives "a", "1", "2" when isolated and "a", "12" when contiguous.
        const auto behavior = m_individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous;
        return split_each(
            splits, [behavior](NormalizedText&& text) -> Result<std::vector<NormalizedText>> {
                return text.split(find_char_matches(text.text(), unicode::is_numeric), behavior);
            });
    }

  private:
    bool m_individual;
};

// Each step cuts the pieces left by the one before, so order matters, and boundaries already made
// are kept by split_each. The first error stops the run. The steps must not be null.
class PreTokenizerSequence final : public PreTokenizer {
  public:
    explicit PreTokenizerSequence(std::vector<PreTokenizerPtr> steps) : m_steps(std::move(steps)) {}
    VoidResult pre_tokenize(PreTokenized& splits) const override {
        for (const auto& step : m_steps)
            QUIL_TRY_VOID(step->pre_tokenize(splits));
        return {};
    }

  private:
    std::vector<PreTokenizerPtr> m_steps;
};

}  // namespace

char32_t byte_level_char(std::uint8_t b) {
    return byte_tables().to_char[b];
}

// The inverse of byte_level_char. The size test has to come before the lookup, as c may be any
// character. U+0120 gives 0x20, while a plain space gives nullopt because no byte maps to it.
std::optional<std::uint8_t> byte_level_byte(char32_t c) {
    const auto& to_byte = byte_tables().to_byte;
    if (c >= to_byte.size() || to_byte[c] < 0) return std::nullopt;
    return static_cast<std::uint8_t>(to_byte[c]);
}

PreTokenizerPtr make_bert_pre_tokenizer() {
    return std::make_unique<BertPreTokenizer>();
}
PreTokenizerPtr make_whitespace() {
    return std::make_unique<Whitespace>();
}
PreTokenizerPtr make_whitespace_split() {
    return std::make_unique<WhitespaceSplit>();
}
PreTokenizerPtr make_byte_level(bool add_prefix_space, bool use_regex) {
    return std::make_unique<ByteLevel>(add_prefix_space, use_regex);
}
PreTokenizerPtr make_metaspace(char32_t replacement, PrependScheme scheme, bool split) {
    return std::make_unique<Metaspace>(replacement, scheme, split);
}
PreTokenizerPtr make_split(Pattern pattern, SplitBehavior behavior, bool invert) {
    return std::make_unique<SplitPreTokenizer>(std::move(pattern), behavior, invert);
}
PreTokenizerPtr make_punctuation(SplitBehavior behavior) {
    return std::make_unique<Punctuation>(behavior);
}
PreTokenizerPtr make_digits(bool individual_digits) {
    return std::make_unique<Digits>(individual_digits);
}
PreTokenizerPtr make_pre_tokenizer_sequence(std::vector<PreTokenizerPtr> steps) {
    return std::make_unique<PreTokenizerSequence>(std::move(steps));
}

}  // namespace quil::tokenizer
