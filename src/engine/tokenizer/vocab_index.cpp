/*
 * Builds the id-to-text index of a vocabulary and answers lookups from it: ids below the entry
 * count sit in an array, larger ones in a hash map.
 */
#include "engine/tokenizer/vocab_index.hpp"

namespace quil::tokenizer {

ReverseVocabulary::ReverseVocabulary(const Vocabulary& vocab)
    : m_dense(vocab.size()), m_present(vocab.size(), false) {
    auto keep = [](std::string_view& slot, bool present, std::string_view token) {
        if (!present || token < slot) slot = token;
    };
    for (const auto& [token, id] : vocab) {
        if (id < m_dense.size()) {
            keep(m_dense[id], m_present[id], token);
            m_present[id] = true;
        } else {
            auto it = m_sparse.find(id);
            if (it == m_sparse.end()) {
                m_sparse.emplace(id, token);
            } else {
                keep(it->second, true, token);
            }
        }
    }
}

std::optional<std::string_view> ReverseVocabulary::find(std::uint32_t id) const {
    if (id < m_dense.size()) {
        // The flag marks the gaps, because the text of a present token may itself be empty.
        if (!m_present[id]) return std::nullopt;
        return m_dense[id];
    }
    const auto it = m_sparse.find(id);
    if (it == m_sparse.end()) return std::nullopt;
    return it->second;
}

}  // namespace quil::tokenizer
