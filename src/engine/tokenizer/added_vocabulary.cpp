/*
 * Splits input text around added tokens, so that these get their ids directly instead of going
 * through the normalizer and model as plain text. build gives the tokens their ids and fills two
 * matchers, one for text as written and one for normalized text. extract_and_normalize then cuts
 * the text with the first, normalizes the pieces left over and cuts those with the second. The
 * matchers yield bare ids, and split_on looks up the token's flags in m_tokens, so an id in a
 * matcher needs an entry there.
 */
#include "engine/tokenizer/added_vocabulary.hpp"

#include <algorithm>

namespace quil::tokenizer {

// ---- LiteralMatcher ----------------------------------------------------------------------

std::uint32_t LiteralMatcher::child(std::uint32_t node, unsigned char label) const {
    // Node 0 is the root, whose children sit in a table indexed by byte; other nodes keep a short
    // list that is searched in turn.
    if (node == 0) return m_root[label];
    for (const auto& [l, next] : m_nodes[node].children) {
        if (l == label) return next;
    }
    return k_none;
}

void LiteralMatcher::add(std::string_view pattern, std::uint32_t id) {
    // An empty pattern would put its id on the root, which stands for no text at all.
    if (pattern.empty()) return;
    std::uint32_t node = 0;
    for (const char ch : pattern) {
        // Without the cast, bytes above 0x7F could become negative indexes into the root table.
        const auto label = static_cast<unsigned char>(ch);
        std::uint32_t next = child(node, label);
        if (next == k_none) {
            next = static_cast<std::uint32_t>(m_nodes.size());
            // This can move the nodes in memory, so the walk keeps indexes and not references.
            m_nodes.push_back(Node{});
            if (node == 0) {
                m_root[label] = next;
            } else {
                m_nodes[node].children.emplace_back(label, next);
            }
        }
        node = next;
    }
    // A pattern added twice keeps the later id.
    m_nodes[node].id = id;
}

std::vector<LiteralMatcher::Found> LiteralMatcher::find_all(std::string_view text) const {
    std::vector<Found> out;
    if (empty()) return out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t node = 0;
        std::size_t best_end = 0;
        std::uint32_t best_id = k_none;
        // Walks on past a match to look for a longer one and falls back to the last match seen.
        // With "ab" and "abcd" as patterns, "abcab" breaks off after "abc" and yields 0 to 2, then
        // 3 to 5.
        for (std::size_t j = i; j < text.size(); ++j) {
            node = child(node, static_cast<unsigned char>(text[j]));
            if (node == k_none) break;
            if (m_nodes[node].id != k_none) {
                best_end = j + 1;
                best_id = m_nodes[node].id;
            }
        }
        if (best_id != k_none) {
            out.push_back({i, best_end, best_id});
            // Searching resumes behind the match, so matches do not overlap; patterns are not
            // empty, so this moves forward.
            i = best_end;
        } else {
            // A one-byte step may land inside a multi-byte character, but a pattern in valid UTF-8
            // starts with a lead byte and cannot match there.
            ++i;
        }
    }
    return out;
}

// ---- AddedVocabulary ---------------------------------------------------------------------

namespace {

bool ends_with_word(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = unicode::last_char_start(s);
    return unicode::is_word(unicode::next_char(s, i));
}

bool starts_with_word(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    return unicode::is_word(unicode::next_char(s, i));
}

// Where the white space that ends `s` begins.
std::size_t trailing_space_start(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t at = unicode::last_char_start(s.substr(0, end));
        // next_char moves the index it is given, so it gets a copy, and `at` keeps the start of
        // the character. Text made up of white space alone ends at 0.
        std::size_t probe = at;
        if (!unicode::is_whitespace(unicode::next_char(s, probe))) break;
        end = at;
    }
    return end;
}

// How many bytes of white space begin `s`.
std::size_t leading_space_length(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t probe = i;
        if (!unicode::is_whitespace(unicode::next_char(s, probe))) break;
        i = probe;
    }
    return i;
}

// The flags count as well as the text: a token that returns with other flags is not a repeat, and
// build stores it again under its old id.
bool same_token(const AddedToken& a, const AddedToken& b) {
    return a.content == b.content && a.single_word == b.single_word && a.lstrip == b.lstrip &&
           a.rstrip == b.rstrip && a.normalized == b.normalized && a.special == b.special;
}

}  // namespace

Result<AddedVocabulary> AddedVocabulary::build(const std::vector<AddedToken>& tokens,
                                               const Model& model, const Normalizer* normalizer) {
    AddedVocabulary v;
    std::vector<AddedToken> specials;  // in order of first appearance
    std::vector<AddedToken> others;
    auto normalized_content = [&](const AddedToken& token) -> Result<std::string> {
        if (!token.normalized || normalizer == nullptr) return token.content;
        NormalizedText text(token.content);
        QUIL_TRY_VOID(normalizer->normalize(text));
        return text.text();
    };

    // Stored tokens by the text they decode to, to tell quickly whether a token is known.
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_decoded;
    std::optional<std::uint32_t> max_id;
    for (const AddedToken& token : tokens) {
        if (token.special && !token.content.empty() && !v.m_special.contains(token.content)) {
            specials.push_back(token);
            v.m_special.insert(token.content);
        }
        if (token.content.empty()) continue;
        QUIL_TRY(std::string decoded, normalized_content(token));
        bool known = false;
        if (const auto it = by_decoded.find(token.content); it != by_decoded.end()) {
            for (const std::uint32_t id : it->second) {
                AddedToken stored = v.m_tokens.at(id).token;
                // Compares the decoded text, the same key that by_decoded uses, in place of the
                // content as first written.
                stored.content = v.m_tokens.at(id).decoded;
                if (same_token(stored, token)) known = true;
            }
        }
        if (known) continue;

        std::uint32_t id;
        // An id is sought first among the tokens already added, then in the model, and a new one
        // is given out last.
        if (auto existing = v.token_to_id(token.content)) {
            id = *existing;
        } else if (auto in_model = model.token_to_id(token.content)) {
            id = *in_model;
        } else {
            const auto vocab_size = static_cast<std::uint32_t>(model.vocab_size());
            if (!max_id) {
                id = vocab_size;
            } else {
                if (*max_id == UINT32_MAX) {
                    return fail(format_error("no id left for added token {:?}", token.content));
                }
                // New ids start behind the model's. With a vocabulary of 100, the first new token
                // gets 100 and the next 101; if the highest id so far is 5, taken from the model,
                // the new one is still 100. An empty vocabulary counts up from 0.
                id = (*max_id >= vocab_size || vocab_size == 0) ? *max_id + 1 : vocab_size;
            }
        }
        v.m_ids[token.content] = id;
        max_id = std::max(max_id.value_or(0), id);
        // An id about to be overwritten leaves the list of its old text, or a later token could be
        // compared with an entry that no longer has that text.
        if (const auto old = v.m_tokens.find(id); old != v.m_tokens.end()) {
            auto& ids = by_decoded[old->second.decoded];
            ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        }
        by_decoded[decoded].push_back(id);
        v.m_tokens[id] = Stored{token, std::move(decoded)};
        if (!v.m_special.contains(token.content)) others.push_back(token);
    }

    // Specials go in first. Where two patterns are equal, add keeps the later id, so a token from
    // others wins over a special one.
    for (const auto* list : {&specials, &others}) {
        for (const AddedToken& token : *list) {
            const std::uint32_t id = *v.token_to_id(token.content);
            if (token.normalized) {
                // The pattern must be normalized like the text it will meet: with a lowercasing
                // normalizer, "Foo" is stored as "foo" and also finds "FOO".
                QUIL_TRY(std::string pattern, normalized_content(token));
                v.m_normalized.add(pattern, id);
            } else {
                v.m_raw.add(token.content, id);
            }
        }
    }
    return v;
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
    const auto it = m_ids.find(content);
    if (it == m_ids.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string_view> AddedVocabulary::id_to_token(std::uint32_t id) const {
    const auto it = m_tokens.find(id);
    if (it == m_tokens.end()) return std::nullopt;
    // Gives the normalized spelling where the token asks for normalizing. The view points into the
    // stored token, so it must not outlive this vocabulary.
    return it->second.decoded;
}

bool AddedVocabulary::is_special(std::string_view token) const {
    return m_special.contains(token);
}

std::vector<Split> AddedVocabulary::split_on(NormalizedText text,
                                             const LiteralMatcher& matcher) const {
    std::vector<Split> out;
    const std::string& s = text.text();
    if (s.empty()) return out;
    if (matcher.empty()) {
        out.push_back({std::move(text), std::nullopt});
        return out;
    }
    // Where the text not yet handed out begins.
    std::size_t start_offset = 0;
    auto push = [&](std::size_t begin, std::size_t end, std::optional<std::uint32_t> id) {
        if (begin < end) out.push_back({text.slice(begin, end), id});
    };
    for (const auto& found : matcher.find_all(s)) {
        std::size_t start = found.begin;
        std::size_t stop = found.end;
        const AddedToken& token = m_tokens.at(found.id).token;
        if (token.single_word) {
            const bool start_space =
                start == 0 || !ends_with_word(std::string_view(s).substr(0, start));
            const bool stop_space =
                stop == s.size() || !starts_with_word(std::string_view(s).substr(stop));
            // Skipping leaves start_offset alone, so the rejected match stays part of the plain
            // text around it: "cat" as a single word is not cut out of "cats".
            if (!start_space || !stop_space) continue;
        }
        if (token.lstrip) {
            // The limit keeps white space that an earlier token took with rstrip from being taken
            // again. In "<a> <b>", if <a> strips right and <b> strips left, the space belongs to
            // <a>, and <b> starts at 4, not 3.
            start =
                std::max(trailing_space_start(std::string_view(s).substr(0, start)), start_offset);
        }
        if (token.rstrip) stop += leading_space_length(std::string_view(s).substr(stop));
        if (start_offset < start) push(start_offset, start, std::nullopt);
        push(start, stop, found.id);
        start_offset = stop;
    }
    if (start_offset < s.size()) push(start_offset, s.size(), std::nullopt);
    return out;
}

Result<PreTokenized> AddedVocabulary::extract_and_normalize(std::string_view text,
                                                            const Normalizer* normalizer) const {
    // Tokens matched on raw text must be found first, since normalizing could change their
    // spelling.
    PreTokenized first = split_on(NormalizedText(std::string(text)), m_raw);
    PreTokenized out;
    out.reserve(first.size());
    for (Split& split : first) {
        // Tests whether there is an id, not its value, so a token with id 0 counts too. Such a
        // piece is passed on without being normalized.
        if (split.token) {
            out.push_back(std::move(split));
            continue;
        }
        if (normalizer != nullptr) QUIL_TRY_VOID(normalizer->normalize(split.text));
        // Each piece is searched alone, so a normalized token cannot match across a raw one.
        for (Split& piece : split_on(std::move(split.text), m_normalized))
            out.push_back(std::move(piece));
    }
    return out;
}

}  // namespace quil::tokenizer
