// Normalizers: the first step of the pipeline, rewriting the text before it is split.
//
// Thread-safety: normalizers are immutable once built and may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/tokenizer/normalized.hpp"
#include "engine/tokenizer/pattern.hpp"

namespace quil::tokenizer {

class Normalizer {
  public:
    virtual ~Normalizer() = default;
    [[nodiscard]] virtual VoidResult normalize(NormalizedText& text) const = 0;
};
using NormalizerPtr = std::unique_ptr<const Normalizer>;

struct BertNormalizerOptions {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    std::optional<bool> strip_accents;  // absent: follows `lowercase`
    bool lowercase = true;
};

[[nodiscard]] NormalizerPtr make_bert_normalizer(const BertNormalizerOptions& options);
[[nodiscard]] NormalizerPtr make_lowercase();
[[nodiscard]] NormalizerPtr make_unicode_normalizer(unicode::NormalForm form);
[[nodiscard]] NormalizerPtr make_strip_accents();
[[nodiscard]] NormalizerPtr make_strip(bool left, bool right);
[[nodiscard]] NormalizerPtr make_replace(Pattern pattern, std::string content);
[[nodiscard]] NormalizerPtr make_prepend(std::string prepend);
// `charsmap` is the decoded SentencePiece character map; fails when it cannot be parsed.
[[nodiscard]] Result<NormalizerPtr> make_precompiled(std::string charsmap);
[[nodiscard]] NormalizerPtr make_normalizer_sequence(std::vector<NormalizerPtr> normalizers);

}  // namespace quil::tokenizer
