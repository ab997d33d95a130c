// The reverse of a vocabulary: token text by id.
//
// Thread-safety: immutable once built.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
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

}  // namespace quil::tokenizer
