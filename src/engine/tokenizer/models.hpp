// The vocabulary models: WordPiece, BPE and Unigram. A model turns one pre-tokenised piece into
// token ids and maps between ids and token texts.
//
// Thread-safety: models are immutable once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quil::tokenizer {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocabulary = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

class Model {
  public:
    virtual ~Model() = default;
    // Appends the ids of `piece` (non-empty) to `ids`.
    [[nodiscard]] virtual VoidResult tokenize(std::string_view piece,
                                              std::vector<std::uint32_t>& ids) const = 0;
    [[nodiscard]] virtual std::optional<std::uint32_t> token_to_id(
        std::string_view token) const = 0;
    [[nodiscard]] virtual std::optional<std::string_view> id_to_token(std::uint32_t id) const = 0;
    // The number of entries of the vocabulary.
    [[nodiscard]] virtual std::size_t vocab_size() const = 0;
};
using ModelPtr = std::unique_ptr<const Model>;

struct WordPieceOptions {
    std::string unk_token = "[UNK]";
    std::string continuing_subword_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
};
// Fails when the unknown token is not in the vocabulary.
[[nodiscard]] Result<ModelPtr> make_word_piece(Vocabulary vocab, WordPieceOptions options);

struct BpeOptions {
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
};
// Merges in priority order. Fails when a merge names a token, or makes one, that is not in the
// vocabulary, or when the unknown token is not in it.
[[nodiscard]] Result<ModelPtr> make_bpe(Vocabulary vocab,
                                        std::vector<std::pair<std::string, std::string>> merges,
                                        BpeOptions options);

struct UnigramPiece {
    std::string token;
    double score = 0.0;
};
// Fails when `unk_id` lies outside the vocabulary.
[[nodiscard]] Result<ModelPtr> make_unigram(std::vector<UnigramPiece> vocab,
                                            std::optional<std::size_t> unk_id, bool byte_fallback);

}  // namespace quil::tokenizer
