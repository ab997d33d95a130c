// Pre-tokenizers: cut the normalised text into the pieces the model sees one at a time.
//
// Thread-safety: pre-tokenizers are immutable once built and may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/tokenizer/normalized.hpp"
#include "engine/tokenizer/pattern.hpp"

namespace quil::tokenizer {

// One piece of the input: text still to be tokenised, or an added token already recognised.
struct Split {
    NormalizedText text;
    std::optional<std::uint32_t> token;
};
using PreTokenized = std::vector<Split>;

class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    [[nodiscard]] virtual VoidResult pre_tokenize(PreTokenized& splits) const = 0;
};
using PreTokenizerPtr = std::unique_ptr<const PreTokenizer>;

enum class PrependScheme { Always, First, Never };

[[nodiscard]] PreTokenizerPtr make_bert_pre_tokenizer();
[[nodiscard]] PreTokenizerPtr make_whitespace();
[[nodiscard]] PreTokenizerPtr make_whitespace_split();
[[nodiscard]] PreTokenizerPtr make_byte_level(bool add_prefix_space, bool use_regex);
[[nodiscard]] PreTokenizerPtr make_metaspace(char32_t replacement, PrependScheme scheme,
                                             bool split);
[[nodiscard]] PreTokenizerPtr make_split(Pattern pattern, SplitBehavior behavior, bool invert);
[[nodiscard]] PreTokenizerPtr make_punctuation(SplitBehavior behavior);
[[nodiscard]] PreTokenizerPtr make_digits(bool individual_digits);
[[nodiscard]] PreTokenizerPtr make_pre_tokenizer_sequence(std::vector<PreTokenizerPtr> steps);

// The byte-level alphabet: byte b is written as the character byte_level_char(b).
[[nodiscard]] char32_t byte_level_char(std::uint8_t b);
// The byte a byte-level character stands for, or nothing for any other character.
[[nodiscard]] std::optional<std::uint8_t> byte_level_byte(char32_t c);

}  // namespace quil::tokenizer
