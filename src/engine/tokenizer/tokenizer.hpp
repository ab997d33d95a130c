// A tokenizer as tokenizer.json describes it: added tokens, normaliser, pre-tokeniser, model,
// post-processor and decoder, plus the truncation its user sets.
//
// Thread-safety: a Tokenizer is read-only once configured (set_truncation is the only
// mutator); encode and decode may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/tokenizer/added_vocabulary.hpp"
#include "engine/tokenizer/decoders.hpp"
#include "engine/tokenizer/models.hpp"
#include "engine/tokenizer/normalizers.hpp"
#include "engine/tokenizer/post_processors.hpp"
#include "engine/tokenizer/pre_tokenizers.hpp"

namespace quil::tokenizer {

struct TokenizerParts {
    NormalizerPtr normalizer;         // optional
    PreTokenizerPtr pre_tokenizer;    // optional
    ModelPtr model;                   // required
    PostProcessorPtr post_processor;  // optional
    DecoderPtr decoder;               // optional
    std::vector<AddedToken> added_tokens;
};

// Encoding works on the whole text at once (a single long word is merged as one piece), so its
// memory grows with the text; beyond this size a text is refused.
inline constexpr std::size_t k_max_text_bytes = 16u << 20;

class Tokenizer {
  public:
    [[nodiscard]] static Result<Tokenizer> create(TokenizerParts parts);

    Tokenizer(Tokenizer&&) noexcept = default;
    Tokenizer& operator=(Tokenizer&&) noexcept = default;
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Longest-first truncation to `max_length` tokens in all (special tokens included), cutting
    // at the right end; nothing disables it.
    void set_truncation(std::optional<std::size_t> max_length) { m_max_length = max_length; }
    [[nodiscard]] std::optional<std::size_t> truncation() const { return m_max_length; }

    // Encodes `text` (type id 0) and, when given, `pair` (type id 1), with the special tokens
    // of the post-processor. Fails on text that is not valid UTF-8 and on texts that together
    // hold more than k_max_text_bytes.
    [[nodiscard]] Result<Encoding> encode(
        std::string_view text, std::optional<std::string_view> pair = std::nullopt) const;
    // The text of `ids`; fails on an id the vocabulary does not hold.
    [[nodiscard]] Result<std::string> decode(std::span<const std::uint32_t> ids,
                                             bool skip_special_tokens) const;

    [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    [[nodiscard]] std::optional<std::string_view> id_to_token(std::uint32_t id) const;
    // Entries of the model's vocabulary, with or without the added tokens.
    [[nodiscard]] std::size_t vocab_size(bool with_added_tokens) const;

  private:
    explicit Tokenizer(TokenizerParts parts) : m_parts(std::move(parts)) {}
    [[nodiscard]] Result<Encoding> encode_one(std::string_view text, std::uint32_t type_id) const;

    TokenizerParts m_parts;
    AddedVocabulary m_added;
    std::optional<std::size_t> m_max_length;
};

}  // namespace quil::tokenizer
