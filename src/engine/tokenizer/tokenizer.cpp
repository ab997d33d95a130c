#include "engine/tokenizer/tokenizer.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quil::tokenizer {
namespace {

// Longest first: when both texts must shrink, each gets half the room (the longer one the odd
// token); otherwise only the longer one is cut.
void truncate_pair(Encoding& first, Encoding* second, std::size_t max_length) {
    auto cut = [](Encoding& e, std::size_t n) {
        if (e.ids.size() > n) {
            e.ids.resize(n);
            e.type_ids.resize(n);
        }
    };
    if (max_length == 0) {
        cut(first, 0);
        if (second != nullptr) cut(*second, 0);
        return;
    }
    const std::size_t total = first.ids.size() + (second != nullptr ? second->ids.size() : 0);
    if (total <= max_length) return;
    if (second == nullptr) {
        cut(first, max_length);
        return;
    }
    std::size_t n1 = first.ids.size();
    std::size_t n2 = second->ids.size();
    const bool swap = n1 > n2;
    if (swap) std::swap(n1, n2);
    if (n1 > max_length) {
        n2 = n1;
    } else {
        n2 = std::max(n1, max_length - n1);
    }
    if (n1 + n2 > max_length) {
        n1 = max_length / 2;
        n2 = n1 + max_length % 2;
    }
    if (swap) std::swap(n1, n2);
    cut(first, n1);
    cut(*second, n2);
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
        } else {
            QUIL_TRY_VOID(m_parts.model->tokenize(split.text.text(), e.ids));
        }
    }
    e.type_ids.assign(e.ids.size(), type_id);
    return e;
}

Result<Encoding> Tokenizer::encode(std::string_view text, std::optional<std::string_view> pair) const {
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

Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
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
