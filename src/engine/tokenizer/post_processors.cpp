/*
 * Places special tokens around one or two encoded texts and sets type ids. A caller can ask
 * added_tokens for the number of extra ids, then run process on the vector, so the two methods of
 * a class have to agree. Bert and Roberta processing edit the encodings where they are, while a
 * template replaces the vector with one encoding per template piece. Template names are checked
 * once in the factory, and the class then relies on that check.
 */
#include "engine/tokenizer/post_processors.hpp"

#include <optional>

namespace quil::tokenizer {
namespace {

// Builds a new Encoding and leaves the parts alone, so a caller may assign the result over one of
// the parts, as BertProcessing does with e.
Encoding concat(std::initializer_list<const Encoding*> parts) {
    Encoding out;
    for (const Encoding* p : parts) {
        out.ids.insert(out.ids.end(), p->ids.begin(), p->ids.end());
        out.type_ids.insert(out.type_ids.end(), p->type_ids.begin(), p->type_ids.end());
    }
    return out;
}

// With cls 101 and sep 102, the texts [7, 8] and [9] become [101, 7, 8, 102] and [9, 102]: two
// tokens added for the first and one for the second, hence 3 for a pair. The texts' own type ids
// are copied through as they came; only those of the special tokens are chosen here.
class BertProcessing final : public PostProcessor {
  public:
    BertProcessing(SpecialTokenRef sep, SpecialTokenRef cls)
        : m_sep(std::move(sep)), m_cls(std::move(cls)) {}
    std::size_t added_tokens(bool is_pair) const override { return is_pair ? 3 : 2; }
    VoidResult process(std::vector<Encoding>& encodings) const override {
        for (std::size_t i = 0; i < encodings.size(); ++i) {
            Encoding& e = encodings[i];
            if (i == 0) {
                // The inner braces make vectors of one element, not vectors of that length.
                const Encoding cls{{m_cls.id}, {0}};
                const Encoding sep{{m_sep.id}, {0}};
                e = concat({&cls, &e, &sep});
            } else {
                const Encoding sep{{m_sep.id}, {1}};
                e = concat({&e, &sep});
            }
        }
        return {};
    }

  private:
    SpecialTokenRef m_sep;
    SpecialTokenRef m_cls;
};

// The second text opens with sep where the first has cls. With cls 0 and sep 2, [7] and [9] become
// [0, 7, 2] and [2, 9, 2], which is 4 added tokens for a pair.
class RobertaProcessing final : public PostProcessor {
  public:
    RobertaProcessing(SpecialTokenRef sep, SpecialTokenRef cls)
        : m_sep(std::move(sep)), m_cls(std::move(cls)) {}
    std::size_t added_tokens(bool is_pair) const override { return is_pair ? 4 : 2; }
    VoidResult process(std::vector<Encoding>& encodings) const override {
        for (std::size_t i = 0; i < encodings.size(); ++i) {
            Encoding& e = encodings[i];
            e.ids.insert(e.ids.begin(), i == 0 ? m_cls.id : m_sep.id);
            e.ids.push_back(m_sep.id);
            // Runs after both insertions so that the length includes the new tokens. It overwrites
            // whatever type ids the text came with.
            e.type_ids.assign(e.ids.size(), 0);
        }
        return {};
    }

  private:
    SpecialTokenRef m_sep;
    SpecialTokenRef m_cls;
};

class ByteLevelProcessing final : public PostProcessor {
  public:
    std::size_t added_tokens(bool) const override { return 0; }
    VoidResult process(std::vector<Encoding>&) const override { return {}; }
};

// Must be built through make_template_processing: lookups in m_special dereference the result of
// find without testing it, which holds only because the factory has checked each name.
class TemplateProcessing final : public PostProcessor {
  public:
    TemplateProcessing(std::vector<TemplatePiece> single,
                       std::optional<std::vector<TemplatePiece>> pair,
                       std::map<std::string, TemplateSpecialToken, std::less<>> special)
        : m_single(std::move(single)), m_pair(std::move(pair)), m_special(std::move(special)) {}

    std::size_t added_tokens(bool is_pair) const override {
        // A pair without a template has no count to give; process reports the error for that case.
        if (is_pair && !m_pair) return 0;
        std::size_t n = 0;
        for (const TemplatePiece& p : is_pair ? *m_pair : m_single) {
            // Counts ids, not pieces, since one special token may stand for several ids. "[CLS] $A
            // [SEP]" with one id each gives 2.
            if (!p.is_sequence) n += m_special.find(p.special)->second.ids.size();
        }
        return n;
    }

    VoidResult process(std::vector<Encoding>& encodings) const override {
        if (encodings.size() == 2 && !m_pair) {
            return fail(format_error("the post-processor has no template for a pair of texts"));
        }
        const auto& pieces = encodings.size() == 2 ? *m_pair : m_single;
        std::vector<Encoding> out;
        out.reserve(pieces.size());
        for (const TemplatePiece& p : pieces) {
            if (p.is_sequence) {
                // Index 1 is reached only with the pair template, chosen when there are exactly
                // two encodings, because the factory refuses $B in the single one. The vector must
                // hold at least one encoding.
                Encoding& e = encodings[p.sequence_b ? 1 : 0];
                e.type_ids.assign(e.ids.size(), p.type_id);
                // Copied rather than moved, because a template may name the same sequence again,
                // perhaps with another type id.
                out.push_back(e);
            } else {
                const TemplateSpecialToken& t = m_special.find(p.special)->second;
                out.push_back(Encoding{t.ids, std::vector<std::uint32_t>(t.ids.size(), p.type_id)});
            }
        }
        // The vector now has one entry per piece: "[CLS] $A [SEP] $B [SEP]" turns two encodings
        // into five. A later step in a sequence sees these pieces, not the original texts.
        encodings = std::move(out);
        return {};
    }

  private:
    std::vector<TemplatePiece> m_single;
    std::optional<std::vector<TemplatePiece>> m_pair;
    std::map<std::string, TemplateSpecialToken, std::less<>> m_special;
};

class PostProcessorSequence final : public PostProcessor {
  public:
    explicit PostProcessorSequence(std::vector<PostProcessorPtr> steps)
        : m_steps(std::move(steps)) {}
    // Adds up the steps' own counts, each asked with the same is_pair.
    std::size_t added_tokens(bool is_pair) const override {
        std::size_t n = 0;
        for (const auto& s : m_steps)
            n += s->added_tokens(is_pair);
        return n;
    }
    VoidResult process(std::vector<Encoding>& encodings) const override {
        for (const auto& s : m_steps)
            QUIL_TRY_VOID(s->process(encodings));
        return {};
    }

  private:
    std::vector<PostProcessorPtr> m_steps;
};

}  // namespace

PostProcessorPtr make_bert_processing(SpecialTokenRef sep, SpecialTokenRef cls) {
    return std::make_unique<BertProcessing>(std::move(sep), std::move(cls));
}
PostProcessorPtr make_roberta_processing(SpecialTokenRef sep, SpecialTokenRef cls) {
    return std::make_unique<RobertaProcessing>(std::move(sep), std::move(cls));
}
PostProcessorPtr make_byte_level_processing() {
    return std::make_unique<ByteLevelProcessing>();
}

Result<PostProcessorPtr> make_template_processing(
    std::vector<TemplatePiece> single, std::optional<std::vector<TemplatePiece>> pair,
    std::map<std::string, TemplateSpecialToken, std::less<>> special_tokens) {
    // added_tokens and process use the ids alone, so a differing number of tokens would otherwise
    // go unnoticed.
    for (const auto& [name, token] : special_tokens) {
        if (token.ids.size() != token.tokens.size()) {
            return fail(format_error("special token {:?} has {} ids but {} tokens", name,
                                     token.ids.size(), token.tokens.size()));
        }
    }
    // Reads special_tokens by reference, so the checks have to run before the map is moved into
    // the processor below.
    auto check = [&](const std::vector<TemplatePiece>& pieces, const char* which) -> VoidResult {
        for (const TemplatePiece& p : pieces) {
            if (!p.is_sequence && !special_tokens.contains(p.special)) {
                return fail(format_error(
                    "the {} template uses the special token {:?}, which is not in special_tokens",
                    which, p.special));
            }
        }
        return {};
    };
    QUIL_TRY_VOID(check(single, "single"));
    // A single text brings one encoding, so $B would index past the end of the vector in process.
    for (const TemplatePiece& p : single) {
        if (p.is_sequence && p.sequence_b) return fail(format_error("the single template uses $B"));
    }
    // A missing pair template is accepted here; process fails only when it is given two texts.
    if (pair) QUIL_TRY_VOID(check(*pair, "pair"));
    return std::make_unique<TemplateProcessing>(std::move(single), std::move(pair),
                                                std::move(special_tokens));
}

PostProcessorPtr make_post_processor_sequence(std::vector<PostProcessorPtr> steps) {
    return std::make_unique<PostProcessorSequence>(std::move(steps));
}

}  // namespace quil::tokenizer
