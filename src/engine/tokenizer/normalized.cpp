/*
 * Keeps a text and a parallel list of origins in step while the text is rewritten, stripped and
 * cut. m_starts holds one entry for each byte of m_text, so an edit that changes the text's length
 * has to change both. New text inherits the origin of a byte it replaces or stands next to, which
 * means origins are positions in the input, not in the current text. m_origin is separate:
 * rewriting leaves it alone, while slice, and through it strip and split, sets it anew for the
 * part kept.
 */
#include "engine/tokenizer/normalized.hpp"

#include <algorithm>

namespace quil::tokenizer {

// m_starts takes its size from m_text, not from the moved-from parameter; this relies on m_text
// being declared first. "aé" with origin 10 gets the starts 10, 11, 11.
NormalizedText::NormalizedText(std::string text, std::uint32_t origin)
    : m_text(std::move(text)), m_starts(m_text.size()), m_origin(origin) {
    // Each byte of a character shares the character's start.
    std::size_t i = 0;
    while (i < m_text.size()) {
        const std::size_t n = unicode::char_length(static_cast<unsigned char>(m_text[i]));
        // The second bound keeps a character cut off at the end of the text from writing past
        // m_starts.
        for (std::size_t k = 0; k < n && i + k < m_text.size(); ++k) {
            m_starts[i + k] = origin + static_cast<std::uint32_t>(i);
        }
        i += n;
    }
}

// `offset` walks the old text while the new one is built; old characters left after the last
// change are dropped. "abc" with (x, 0), (y, +1), (z, -1) becomes "xyz" with origins 0, 0, 1: x
// replaces a, y is inserted, z replaces b and removes c.
void NormalizedText::transform(const std::vector<CharChange>& changes,
                               std::size_t initial_removed) {
    std::string text;
    std::vector<std::uint32_t> starts;
    text.reserve(m_text.size());
    starts.reserve(m_text.size());
    std::size_t offset = 0;
    auto skip_char = [&] {
        if (offset < m_text.size()) {
            offset += unicode::char_length(static_cast<unsigned char>(m_text[offset]));
        }
    };
    for (std::size_t k = 0; k < initial_removed; ++k)
        skip_char();
    for (const CharChange& change : changes) {
        std::uint32_t origin;
        // An insertion leaves `offset` where it is. After initial removals it takes the origin of
        // the last removed character; with nothing before it, m_origin.
        if (change.change > 0) {
            // Inserted: shares the origin of the byte before it.
            origin = offset == 0 ? m_origin : m_starts[std::min(offset, m_starts.size()) - 1];
        } else {
            // Read before skip_char moves `offset`, or the new character would get its successor's
            // origin. Once the old text is used up, the last byte's origin serves.
            origin = offset < m_starts.size() ? m_starts[offset]
                     : m_starts.empty()       ? m_origin
                                              : m_starts.back();
            skip_char();
            for (int k = 0; k < -change.change; ++k)
                skip_char();
        }
        const std::size_t before = text.size();
        unicode::append_utf8(text, change.c);
        starts.insert(starts.end(), text.size() - before, origin);
    }
    m_text = std::move(text);
    m_starts = std::move(starts);
}

// An empty range inserts. At (0, 0) the content takes m_origin, whereas prepend takes the first
// byte's origin.
void NormalizedText::replace_range(std::size_t begin, std::size_t end, std::string_view content) {
    replace_matches({{begin, end, true}}, content);
}

// Matches must be in ascending order without overlap, or the unsigned m.begin - last wraps round.
// Their offsets refer to the old text, which stays unchanged until the end. "a  b" with [1, 3)
// replaced by "_" becomes "a_b" with origins 0, 2, 3.
void NormalizedText::replace_matches(const std::vector<Match>& matches, std::string_view content) {
    std::string text;
    std::vector<std::uint32_t> starts;
    text.reserve(m_text.size());
    starts.reserve(m_text.size());
    std::size_t last = 0;
    for (const Match& m : matches) {
        // Gaps are not lost: they are copied as part of the stretch from `last` to the next match
        // or the end.
        if (!m.is_match) continue;
        text.append(m_text, last, m.begin - last);
        starts.insert(starts.end(), m_starts.begin() + static_cast<std::ptrdiff_t>(last),
                      m_starts.begin() + static_cast<std::ptrdiff_t>(m.begin));
        // The replacement takes the origin of the last byte it replaces.
        const std::uint32_t origin = m.end == 0 ? m_origin : m_starts[m.end - 1];
        text.append(content);
        starts.insert(starts.end(), content.size(), origin);
        last = m.end;
    }
    text.append(m_text, last, std::string::npos);
    starts.insert(starts.end(), m_starts.begin() + static_cast<std::ptrdiff_t>(last),
                  m_starts.end());
    m_text = std::move(text);
    m_starts = std::move(starts);
}

void NormalizedText::prepend(std::string_view s) {
    // Returning early also protects front(), which is undefined on an empty vector.
    if (m_text.empty() || s.empty()) return;
    const std::uint32_t origin = m_starts.front();
    m_text.insert(0, s);
    m_starts.insert(m_starts.begin(), s.size(), origin);
}

void NormalizedText::lowercase() {
    bool ascii = true;
    for (char& ch : m_text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // ASCII letters keep their length, so they change in place and m_starts stays valid. Other
    // characters may not, as with the three-byte U+212A, whose lower case is the one-byte k, so
    // they go through rewrite_chars.
    if (ascii) {
        for (char& ch : m_text) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        }
        return;
    }
    rewrite_chars([](char32_t c, std::string& out) { unicode::append_lowercase(out, c); });
}

void NormalizedText::normalize(unicode::NormalForm form) {
    std::string text;
    std::vector<std::uint32_t> starts;
    text.reserve(m_text.size());
    starts.reserve(m_text.size());
    // All output of a chunk takes the origin of the chunk's first byte, since composing or
    // reordering leaves no byte-by-byte match. `begin` indexes the old text, so the members are
    // replaced only after the last chunk.
    unicode::normalize_chunks(m_text, form,
                              [&](std::size_t begin, std::size_t, std::string_view out) {
                                  text.append(out);
                                  starts.insert(starts.end(), out.size(), m_starts[begin]);
                              });
    m_text = std::move(text);
    m_starts = std::move(starts);
}

// The right scan stops at `begin`, so a text of whitespace alone becomes empty. "  a " stripped at
// both ends keeps [2, 3), and original_shift moves to the origin of "a".
void NormalizedText::strip(bool left, bool right) {
    std::size_t begin = 0;
    std::size_t end = m_text.size();
    if (left) {
        while (begin < end) {
            std::size_t next = begin;
            if (!unicode::is_whitespace(unicode::next_char(m_text, next))) break;
            begin = next;
        }
    }
    if (right) {
        while (end > begin) {
            const std::size_t prev =
                unicode::last_char_start(std::string_view(m_text).substr(0, end));
            // next_char advances its argument, so it gets a copy and `prev` remains usable as the
            // new end.
            std::size_t probe = prev;
            if (!unicode::is_whitespace(unicode::next_char(m_text, probe))) break;
            end = prev;
        }
    }
    // Besides saving a copy, this keeps m_origin, which slice would reset from the first byte's
    // origin.
    if (begin == 0 && end == m_text.size()) return;
    *this = slice(begin, end);
}

// Takes byte offsets with begin <= end <= size, which should fall between characters. An empty
// slice at the end of a non-empty text takes the last byte's origin.
NormalizedText NormalizedText::slice(std::size_t begin, std::size_t end) const {
    NormalizedText out;
    out.m_text = m_text.substr(begin, end - begin);
    out.m_starts.assign(m_starts.begin() + static_cast<std::ptrdiff_t>(begin),
                        m_starts.begin() + static_cast<std::ptrdiff_t>(end));
    out.m_origin = begin < m_starts.size() ? m_starts[begin]
                   : m_starts.empty()      ? m_origin
                                           : m_starts.back();
    return out;
}

std::vector<NormalizedText> NormalizedText::split(const std::vector<Match>& matches,
                                                  SplitBehavior behavior) const {
    // (range, remove) pairs, following the rules of each behaviour.
    struct Piece {
        std::size_t begin;
        std::size_t end;
        bool remove;
    };
    std::vector<Piece> pieces;
    pieces.reserve(matches.size());
    switch (behavior) {
        case SplitBehavior::Removed:
            for (const Match& m : matches)
                pieces.push_back({m.begin, m.end, m.is_match});
            break;
        case SplitBehavior::Isolated:
            for (const Match& m : matches)
                pieces.push_back({m.begin, m.end, false});
            break;
        case SplitBehavior::MergedWithPrevious: {
            bool previous_match = false;
            // A match joins the piece before it only if it does not follow another match: "a--b",
            // with each "-" a match, gives "a-", "-", "b".
            for (const Match& m : matches) {
                if (m.is_match && !previous_match && !pieces.empty()) {
                    pieces.back().end = m.end;
                } else {
                    pieces.push_back({m.begin, m.end, false});
                }
                previous_match = m.is_match;
            }
            break;
        }
        case SplitBehavior::MergedWithNext: {
            bool previous_match = false;
            // The mirror image, walked from the back so that the following piece already exists:
            // "a--b" gives "a", "-", "-b". The pieces come out reversed and are turned round
            // afterwards.
            for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
                if (it->is_match && !previous_match && !pieces.empty()) {
                    pieces.back().begin = it->begin;
                } else {
                    pieces.push_back({it->begin, it->end, false});
                }
                previous_match = it->is_match;
            }
            std::reverse(pieces.begin(), pieces.end());
            break;
        }
        case SplitBehavior::Contiguous: {
            bool previous_match = false;
            for (const Match& m : matches) {
                // Neighbours of the same kind merge, so "a--b" gives "a", "--", "b". The emptiness
                // test is needed because previous_match starts as false, and a leading gap would
                // otherwise extend a piece that does not exist.
                if (m.is_match == previous_match && !pieces.empty()) {
                    pieces.back().end = m.end;
                } else {
                    pieces.push_back({m.begin, m.end, false});
                }
                previous_match = m.is_match;
            }
            break;
        }
    }
    std::vector<NormalizedText> out;
    out.reserve(pieces.size());
    for (const Piece& p : pieces) {
        // Empty ranges do occur: find_char_matches returns (0, 0) for an empty text, which then
        // yields no pieces.
        if (p.remove || p.begin >= p.end) continue;
        out.push_back(slice(p.begin, p.end));
    }
    return out;
}

// Ranges stay as they are, so the list still covers the text. A Removed split afterwards keeps
// what the pattern matched and drops the gaps.
void invert_matches(std::vector<Match>& matches) {
    for (Match& m : matches)
        m.is_match = !m.is_match;
}

}  // namespace quil::tokenizer
