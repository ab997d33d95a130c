/*
 * Edits a NormalizedText in place, one rewriting rule per class. The classes are hidden in the
 * unnamed namespace, so callers build them through the make_ functions and call normalize through
 * the const base pointer. Settings are fixed in the constructor, and normalize keeps no state
 * between calls. An error can start in Replace, whose pattern search may fail, and
 * NormalizerSequence passes it on from its steps.
 */
#include "engine/tokenizer/normalizers.hpp"

namespace quil::tokenizer {
namespace {

// Covers blocks of Han ideographs only. Kana and Hangul syllables lie outside these ranges, so
// U+3042 or U+AC00 gives false and gets no spaces around it.
bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer final : public Normalizer {
  public:
    explicit BertNormalizer(const BertNormalizerOptions& options) : m_options(options) {}

    VoidResult normalize(NormalizedText& text) const override {
        if (m_options.clean_text) {
            text.rewrite_chars([](char32_t c, std::string& out) {
                // Tab, newline and carriage return are exempt from the control test so that they
                // reach the space rule below instead of being deleted.
                const bool control = c != '\t' && c != '\n' && c != '\r' && unicode::is_other_v8(c);
                // Returning without appending deletes the character.
                if (c == 0 || c == 0xFFFD || control) return;
                const bool space = c == '\t' || c == '\n' || c == '\r' || unicode::is_whitespace(c);
                unicode::append_utf8(out, space ? U' ' : c);
            });
        }
        // Spaces go on both sides, so each ideograph later stands as a word of its own. Two
        // neighbours end up with two spaces between them, one from each.
        if (m_options.handle_chinese_chars) {
            text.rewrite_chars([](char32_t c, std::string& out) {
                if (is_chinese_char(c)) {
                    out.push_back(' ');
                    unicode::append_utf8(out, c);
                    out.push_back(' ');
                } else {
                    unicode::append_utf8(out, c);
                }
            });
        }
        // An explicit strip_accents wins over lowercase: false with lowercase on keeps the
        // accents.
        if (m_options.strip_accents.value_or(m_options.lowercase)) {
            // Decomposition must come first: U+00E9 becomes "e" plus U+0301, and the filter then
            // drops the mark. Without it the composed letter would pass the filter whole. Nothing
            // recomposes the text afterwards.
            text.normalize(unicode::NormalForm::Nfd);
            text.rewrite_chars([](char32_t c, std::string& out) {
                if (!unicode::is_nonspacing_mark_v8(c)) unicode::append_utf8(out, c);
            });
        }
        if (m_options.lowercase) text.lowercase();
        return {};
    }

  private:
    BertNormalizerOptions m_options;
};

class Lowercase final : public Normalizer {
  public:
    VoidResult normalize(NormalizedText& text) const override {
        text.lowercase();
        return {};
    }
};

class UnicodeNormalizer final : public Normalizer {
  public:
    explicit UnicodeNormalizer(unicode::NormalForm form) : m_form(form) {}
    VoidResult normalize(NormalizedText& text) const override {
        text.normalize(m_form);
        return {};
    }

  private:
    unicode::NormalForm m_form;
};

// Drops marks that already stand as separate characters. It does not decompose, so U+00E9 passes
// through unchanged unless an earlier step, such as UnicodeNormalizer with Nfd, has split it.
class StripAccents final : public Normalizer {
  public:
    VoidResult normalize(NormalizedText& text) const override {
        text.rewrite_chars([](char32_t c, std::string& out) {
            if (!unicode::is_mark_v9(c)) unicode::append_utf8(out, c);
        });
        return {};
    }
};

class Strip final : public Normalizer {
  public:
    Strip(bool left, bool right) : m_left(left), m_right(right) {}
    VoidResult normalize(NormalizedText& text) const override {
        text.strip(m_left, m_right);
        return {};
    }

  private:
    bool m_left;
    bool m_right;
};

class Replace final : public Normalizer {
  public:
    Replace(Pattern pattern, std::string content)
        : m_pattern(std::move(pattern)), m_content(std::move(content)) {}
    VoidResult normalize(NormalizedText& text) const override {
        // The matches are positions in the current text, so nothing may edit it between the search
        // and the replacement. A failed search returns here with the text unchanged.
        QUIL_TRY(auto matches, m_pattern.find_matches(text.text()));
        text.replace_matches(matches, m_content);
        return {};
    }

  private:
    Pattern m_pattern;
    std::string m_content;
};

class Prepend final : public Normalizer {
  public:
    explicit Prepend(std::string prepend) : m_prepend(std::move(prepend)) {}
    VoidResult normalize(NormalizedText& text) const override {
        text.prepend(m_prepend);
        return {};
    }

  private:
    std::string m_prepend;
};

class NormalizerSequence final : public Normalizer {
  public:
    explicit NormalizerSequence(std::vector<NormalizerPtr> normalizers)
        : m_normalizers(std::move(normalizers)) {}
    // Each step works on the result of the one before, so order matters. The first error ends the
    // loop, and edits by earlier steps stay in the text. An empty list changes nothing; the
    // entries must not be null, as they are called unchecked.
    VoidResult normalize(NormalizedText& text) const override {
        for (const auto& n : m_normalizers)
            QUIL_TRY_VOID(n->normalize(text));
        return {};
    }

  private:
    std::vector<NormalizerPtr> m_normalizers;
};

}  // namespace

// The options are copied into the normalizer, so the caller's struct need not outlive this call.
NormalizerPtr make_bert_normalizer(const BertNormalizerOptions& options) {
    return std::make_unique<BertNormalizer>(options);
}
NormalizerPtr make_lowercase() {
    return std::make_unique<Lowercase>();
}
NormalizerPtr make_unicode_normalizer(unicode::NormalForm form) {
    return std::make_unique<UnicodeNormalizer>(form);
}
NormalizerPtr make_strip_accents() {
    return std::make_unique<StripAccents>();
}
NormalizerPtr make_strip(bool left, bool right) {
    return std::make_unique<Strip>(left, right);
}
NormalizerPtr make_replace(Pattern pattern, std::string content) {
    return std::make_unique<Replace>(std::move(pattern), std::move(content));
}
NormalizerPtr make_prepend(std::string prepend) {
    return std::make_unique<Prepend>(std::move(prepend));
}
NormalizerPtr make_normalizer_sequence(std::vector<NormalizerPtr> normalizers) {
    return std::make_unique<NormalizerSequence>(std::move(normalizers));
}

}  // namespace quil::tokenizer
