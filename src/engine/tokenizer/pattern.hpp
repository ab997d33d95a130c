// The patterns of tokenizer.json (a literal string or a regular expression in the Oniguruma
// dialect the format was written for) and how they cut a text into matches and gaps.
//
// Regular expressions run on ICU: its \s, \w, \d and \p{..} classes follow Unicode the way
// Oniguruma's do; "^" and "$" match at line ends and "." stops only at "\n", as there.
//
// Thread-safety: a compiled Pattern is immutable and may be used from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/tokenizer/normalized.hpp"

namespace quil::tokenizer {

struct CompiledRegex;

class Pattern {
  public:
    // Matches `text` literally.
    [[nodiscard]] static Pattern literal(std::string text);
    // Fails with the regular expression's syntax error.
    [[nodiscard]] static Result<Pattern> regex(std::string_view expression);

    // Matches and the gaps between them, covering all of `text` in order (a single non-match
    // for an empty text). An empty match right after the previous match is skipped.
    // Fails only when the regular expression engine gives up (for example its backtracking
    // limit on pathological input).
    [[nodiscard]] Result<std::vector<Match>> find_matches(std::string_view text) const;

    [[nodiscard]] const std::string& source() const { return m_source; }
    [[nodiscard]] bool is_regex() const { return m_regex != nullptr; }

  private:
    Pattern() = default;
    std::string m_source;
    std::shared_ptr<const CompiledRegex> m_regex;
};

}  // namespace quil::tokenizer
