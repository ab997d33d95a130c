// Post-processors: add the model's special tokens around the encoded sequence (or pair) and
// set the type ids.
//
// Thread-safety: immutable once built; may be shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quil::tokenizer {

struct Encoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
};

class PostProcessor {
  public:
    virtual ~PostProcessor() = default;
    // How many tokens `process` adds for one sequence or a pair.
    [[nodiscard]] virtual std::size_t added_tokens(bool is_pair) const = 0;
    // Rewrites the one or two encodings (the first text, then the second); the caller joins
    // whatever remains in order.
    [[nodiscard]] virtual VoidResult process(std::vector<Encoding>& encodings) const = 0;
};
using PostProcessorPtr = std::unique_ptr<const PostProcessor>;

struct SpecialTokenRef {
    std::string token;
    std::uint32_t id = 0;
};

// "[CLS] A [SEP]" and "[CLS] A [SEP] B [SEP]", B with type id 1.
[[nodiscard]] PostProcessorPtr make_bert_processing(SpecialTokenRef sep, SpecialTokenRef cls);
// "<s> A </s>" and "<s> A </s> </s> B </s>", every type id 0.
[[nodiscard]] PostProcessorPtr make_roberta_processing(SpecialTokenRef sep, SpecialTokenRef cls);
// Adds nothing (its work is on character offsets, which these encodings do not carry).
[[nodiscard]] PostProcessorPtr make_byte_level_processing();

struct TemplatePiece {
    bool is_sequence = false;  // a sequence ($A or $B) or a special token
    bool sequence_b = false;   // for a sequence: B rather than A
    std::string special;       // for a special token: its name in the special-token table
    std::uint32_t type_id = 0;
};
struct TemplateSpecialToken {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> tokens;
};
// Fails when a template names a special token missing from `special_tokens`, when a special
// token's ids and tokens differ in number, or when the single template uses $B.
[[nodiscard]] Result<PostProcessorPtr> make_template_processing(
    std::vector<TemplatePiece> single, std::optional<std::vector<TemplatePiece>> pair,
    std::map<std::string, TemplateSpecialToken, std::less<>> special_tokens);

[[nodiscard]] PostProcessorPtr make_post_processor_sequence(std::vector<PostProcessorPtr> steps);

}  // namespace quil::tokenizer
