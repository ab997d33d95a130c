// Added and special tokens: texts recognised as whole tokens before normalisation (or, for
// "normalized" tokens, in the normalised text), with their id, and the first step of encoding
// that cuts them out of the input.
//
// Thread-safety: immutable once built; may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "engine/tokenizer/models.hpp"
#include "engine/tokenizer/normalizers.hpp"
#include "engine/tokenizer/pre_tokenizers.hpp"

namespace quil::tokenizer {

struct AddedToken {
    std::string content;
    bool single_word = false;  // only where no word character touches it on either side
    bool lstrip = false;       // takes the white space before it
    bool rstrip = false;       // takes the white space after it
    bool normalized = true;    // matched in the normalised text rather than the input
    bool special = false;      // left out when decoding with special tokens skipped
};

// Leftmost-longest matching of many literal patterns at once.
class LiteralMatcher {
  public:
    struct Found {
        std::size_t begin;
        std::size_t end;
        std::uint32_t id;
    };
    // A pattern that occurs twice keeps the id given last; empty patterns are ignored.
    void add(std::string_view pattern, std::uint32_t id);
    // Non-overlapping matches, scanning left to right; at each start the longest pattern wins.
    [[nodiscard]] std::vector<Found> find_all(std::string_view text) const;
    [[nodiscard]] bool empty() const { return m_nodes.size() == 1; }

  private:
    static constexpr std::uint32_t k_none = 0xFFFFFFFFu;
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> children;
        std::uint32_t id = k_none;
    };
    [[nodiscard]] std::uint32_t child(std::uint32_t node, unsigned char label) const;
    std::vector<Node> m_nodes{Node{}};
    std::vector<std::uint32_t> m_root = std::vector<std::uint32_t>(256, k_none);
};

class AddedVocabulary {
  public:
    AddedVocabulary() = default;
    // Adds the tokens in order, as a file's "added_tokens" are: a token already in the model or
    // added before keeps that id, a new one takes the next free id after the vocabulary.
    // `normalizer` (may be null) gives normalised tokens the text they are matched against.
    [[nodiscard]] static Result<AddedVocabulary> build(const std::vector<AddedToken>& tokens,
                                                       const Model& model,
                                                       const Normalizer* normalizer);

    [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view content) const;
    [[nodiscard]] std::optional<std::string_view> id_to_token(std::uint32_t id) const;
    [[nodiscard]] bool is_special(std::string_view token) const;
    [[nodiscard]] std::size_t size() const { return m_ids.size(); }

    // Cuts the added tokens out of `text` and normalises the rest piece by piece.
    [[nodiscard]] Result<PreTokenized> extract_and_normalize(std::string_view text,
                                                             const Normalizer* normalizer) const;

  private:
    struct Stored {
        AddedToken token;     // as given
        std::string decoded;  // what decoding writes for it: normalised when it is normalised
    };
    [[nodiscard]] std::vector<Split> split_on(NormalizedText text,
                                              const LiteralMatcher& matcher) const;

    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> m_ids;
    std::unordered_map<std::uint32_t, Stored> m_tokens;
    std::set<std::string, std::less<>> m_special;
    LiteralMatcher m_raw;         // tokens matched in the input as typed
    LiteralMatcher m_normalized;  // tokens matched in the normalised text
};

}  // namespace quil::tokenizer
