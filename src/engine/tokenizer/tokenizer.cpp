#include "engine/tokenizer/tokenizer.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quil::tokenizer {
namespace {

// Longest first, cutting at the right end. `room` is what is left for the texts once the special
// tokens are counted. The shorter text keeps what it can (at most half the room when both must
// shrink) and the longer one takes the rest; when both shrink to halves, the longer one gets the
// odd token, and of two equally long texts the second.
void truncate_pair(Encoding& first, Encoding* second, std::size_t room) {
    auto cut = [](Encoding& e, std::size_t n) {
        if (e.ids.size() > n) {
            e.ids.resize(n);
            e.type_ids.resize(n);
        }
    };
    const std::size_t n_first = first.ids.size();
    const std::size_t n_second = second != nullptr ? second->ids.size() : 0;
    if (n_first + n_second <= room) return;
    if (second == nullptr) {
        cut(first, room);
        return;
    }
    const bool first_longer = n_first > n_second;
    const std::size_t shorter = first_longer ? n_second : n_first;
    std::size_t keep_shorter = shorter;
    std::size_t keep_longer = shorter > room ? shorter : std::max(shorter, room - shorter);
    if (keep_shorter + keep_longer > room) {
        keep_shorter = room / 2;
        keep_longer = keep_shorter + room % 2;
    }
    cut(first, first_longer ? keep_longer : keep_shorter);
    cut(*second, first_longer ? keep_shorter : keep_longer);
}

}  // namespace

Result<Tokenizer> Tokenizer::create(TokenizerParts parts) {
    if (!parts.model) return fail(format_error("the tokenizer has no model"));
    Tokenizer t(std::move(parts));
    QUIL_TRY(t.m_added, AddedVocabulary::build(t.m_parts.added_tokens, *t.m_parts.model,
                                               t.m_parts.normalizer.get()));
    return t;
}

Result<Encoding> Tokenizer::encode_one(std::string_view text, std::uint32_t type_id) const {
    QUIL_TRY(PreTokenized splits, m_added.extract_and_normalize(text, m_parts.normalizer.get()));
    if (m_parts.pre_tokenizer) QUIL_TRY_VOID(m_parts.pre_tokenizer->pre_tokenize(splits));
    Encoding e;
    for (const Split& split : splits) {
        if (split.token) {
            e.ids.push_back(*split.token);
            continue;
        }
        QUIL_TRY_VOID(m_parts.model->tokenize(split.text.text(), e.ids));
        // With a limit, the rest of a long text is never tokenised. The check follows only a
        // piece the model tokenised, never an added token, so a text can run past the limit
        // by a whole piece plus any added tokens before it. These overshooting lengths decide
        // which of two texts counts as the longer one when both are cut, as they do in the
        // reference library.
        if (m_max_length && e.ids.size() >= *m_max_length) break;
    }
    e.type_ids.assign(e.ids.size(), type_id);
    return e;
}

Result<Encoding> Tokenizer::encode(std::string_view text,
                                   std::optional<std::string_view> pair) const {
    const std::size_t bytes = text.size() + (pair ? pair->size() : 0);
    if (bytes > k_max_text_bytes) {
        return fail(format_error("the text holds {} bytes, more than the {} MiB a tokenizer takes",
                                 bytes, k_max_text_bytes >> 20));
    }
    if (!is_valid_utf8(text) || (pair && !is_valid_utf8(*pair))) {
        return fail(format_error("the text is not valid UTF-8"));
    }
    std::vector<Encoding> encodings;
    QUIL_TRY(Encoding first, encode_one(text, 0));
    encodings.push_back(std::move(first));
    if (pair) {
        QUIL_TRY(Encoding second, encode_one(*pair, 1));
        encodings.push_back(std::move(second));
    }
    if (m_max_length) {
        const std::size_t added =
            m_parts.post_processor ? m_parts.post_processor->added_tokens(pair.has_value()) : 0;
        // The special tokens take their room first; a limit smaller than them leaves none.
        const std::size_t room = *m_max_length > added ? *m_max_length - added : 0;
        truncate_pair(encodings[0], pair ? &encodings[1] : nullptr, room);
    }
    if (m_parts.post_processor) QUIL_TRY_VOID(m_parts.post_processor->process(encodings));
    Encoding out;
    for (const Encoding& e : encodings) {
        out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
        out.type_ids.insert(out.type_ids.end(), e.type_ids.begin(), e.type_ids.end());
    }
    return out;
}

Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                      bool skip_special_tokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (const std::uint32_t id : ids) {
        const auto token = id_to_token(id);
        if (!token) return fail(format_error("id {} is not in the vocabulary", id));
        if (skip_special_tokens && m_added.is_special(*token)) continue;
        tokens.emplace_back(*token);
    }
    if (m_parts.decoder) return m_parts.decoder->decode(std::move(tokens));
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += ' ';
        out += tokens[i];
    }
    return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    if (auto id = m_added.token_to_id(token)) return id;
    return m_parts.model->token_to_id(token);
}

std::optional<std::string_view> Tokenizer::id_to_token(std::uint32_t id) const {
    if (auto token = m_added.id_to_token(id)) return token;
    return m_parts.model->id_to_token(id);
}

std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
    return m_parts.model->vocab_size() + (with_added_tokens ? m_added.size() : 0);
}

}  // namespace quil::tokenizer
