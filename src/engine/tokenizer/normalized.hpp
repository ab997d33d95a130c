// A piece of text on its way through normalisation and pre-tokenisation, remembering for each of
// its bytes where in the original input it came from (the start offset of the original
// character). Only that origin is kept: it is what decides, for example, whether a piece begins
// the input.
//
// Thread-safety: a value type; distinct objects may be used from distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/tokenizer/unicode.hpp"

namespace quil::tokenizer {

// How the matches of a pattern take part in a split.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A byte range of a text and whether it is a match of the pattern that cut it.
struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool is_match = false;
};

// One output character of a transformation and how it relates to the characters it replaces:
// 0 replaces the next input character, +1 is inserted (takes the origin of the byte before),
// -n replaces the next input character and removes the n after it.
struct CharChange {
    char32_t c;
    int change;
};

class NormalizedText {
  public:
    NormalizedText() = default;
    // A text taken from the input at byte `origin`.
    explicit NormalizedText(std::string text, std::uint32_t origin = 0);

    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] bool empty() const { return m_text.empty(); }
    // Where in the input this piece began when it was cut out (later rewriting of its first
    // characters does not move it).
    [[nodiscard]] std::uint32_t original_shift() const { return m_origin; }

    // Rewrites the whole text; `initial_removed` characters are dropped from the front first.
    void transform(const std::vector<CharChange>& changes, std::size_t initial_removed = 0);
    // Replaces the byte range [begin, end) with `content` (inserted after the removed text).
    void replace_range(std::size_t begin, std::size_t end, std::string_view content);
    // Replaces every match by `content`.
    void replace_matches(const std::vector<Match>& matches, std::string_view content);
    // Prepends `s` unless the text is empty.
    void prepend(std::string_view s);
    void lowercase();
    // Rewrites each character with `rewrite(c, out)`, which appends its replacement (possibly
    // nothing) to `out`; the replacement keeps the character's origin.
    template <class Rewrite>
    void rewrite_chars(Rewrite&& rewrite);
    // Applies a Unicode normalisation form.
    void normalize(unicode::NormalForm form);
    // Strips White_Space characters from the chosen ends.
    void strip(bool left, bool right);

    // The pieces that `matches` (covering the whole text, in order) cut this text into under
    // `behavior`; empty pieces are dropped.
    [[nodiscard]] std::vector<NormalizedText> split(const std::vector<Match>& matches,
                                                    SplitBehavior behavior) const;
    [[nodiscard]] NormalizedText slice(std::size_t begin, std::size_t end) const;

  private:
    std::string m_text;
    std::vector<std::uint32_t> m_starts;  // one per byte of m_text
    std::uint32_t m_origin =
        0;  // where the piece began; also the origin of text inserted at its front
};

// Ranges of `text` matched by a character predicate, one match per matching character, with the
// gaps between them as non-matches; the whole text is covered.
template <class Pred>
[[nodiscard]] std::vector<Match> find_char_matches(std::string_view text, Pred&& pred);

// Flips every match into a non-match and back.
void invert_matches(std::vector<Match>& matches);

template <class Rewrite>
void NormalizedText::rewrite_chars(Rewrite&& rewrite) {
    std::string text;
    std::vector<std::uint32_t> starts;
    text.reserve(m_text.size());
    starts.reserve(m_text.size());
    std::size_t i = 0;
    while (i < m_text.size()) {
        const std::uint32_t origin = m_starts[i];
        const char32_t c = unicode::next_char(m_text, i);
        const std::size_t before = text.size();
        rewrite(c, text);
        starts.insert(starts.end(), text.size() - before, origin);
    }
    m_text = std::move(text);
    m_starts = std::move(starts);
}

template <class Pred>
std::vector<Match> find_char_matches(std::string_view text, Pred&& pred) {
    std::vector<Match> out;
    if (text.empty()) {
        out.push_back({0, 0, false});
        return out;
    }
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t begin = i;
        const char32_t c = unicode::next_char(text, i);
        if (pred(c)) {
            if (last < begin) out.push_back({last, begin, false});
            out.push_back({begin, i, true});
            last = i;
        }
    }
    if (last < text.size()) out.push_back({last, text.size(), false});
    return out;
}

}  // namespace quil::tokenizer
