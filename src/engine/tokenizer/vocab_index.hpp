// The reverse of a vocabulary (token text by id), and the base of the models whose ids come
// from one vocabulary map.
//
// Thread-safety: immutable once built.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/tokenizer/models.hpp"

namespace quil::tokenizer {

class ReverseVocabulary {
  public:
    ReverseVocabulary() = default;
    // Refers to the keys of `vocab`, which must outlive this object. When two tokens share an
    // id the smaller text is kept, so the choice does not depend on hashing order.
    explicit ReverseVocabulary(const Vocabulary& vocab);
    [[nodiscard]] std::optional<std::string_view> find(std::uint32_t id) const;

  private:
    std::vector<std::string_view> m_dense;  // ids below the size; empty view: no token
    std::vector<bool> m_present;
    std::unordered_map<std::uint32_t, std::string_view> m_sparse;
};

// Lookups both ways and the size for a model that owns its vocabulary. Neither copied nor
// moved: the reverse index refers to the vocabulary's keys.
class VocabularyModel : public Model {
  public:
    VocabularyModel(const VocabularyModel&) = delete;
    VocabularyModel& operator=(const VocabularyModel&) = delete;

    [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view token) const final {
        return lookup(token);
    }
    [[nodiscard]] std::optional<std::string_view> id_to_token(std::uint32_t id) const final {
        return m_reverse.find(id);
    }
    [[nodiscard]] std::size_t vocab_size() const final { return m_vocab.size(); }

  protected:
    explicit VocabularyModel(Vocabulary vocab) : m_vocab(std::move(vocab)), m_reverse(m_vocab) {}

    [[nodiscard]] std::optional<std::uint32_t> lookup(std::string_view token) const {
        const auto it = m_vocab.find(token);
        if (it == m_vocab.end()) return std::nullopt;
        return it->second;
    }

  private:
    Vocabulary m_vocab;
    ReverseVocabulary m_reverse;
};

}  // namespace quil::tokenizer
