// Small helpers for the tokenizer tests: building tokenizers from JSON text and running single
// components on a text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tokenizer/normalizers.hpp"
#include "engine/tokenizer/pre_tokenizers.hpp"
#include "engine/tokenizer/tokenizer_json.hpp"

namespace quil::tokenizer::testing {

// Stops the whole test program when loading fails, since there is no tokenizer to return. The
// error chain is reported first so that the cause is seen.
inline Tokenizer must_load(std::string_view json_text) {
    auto t = tokenizer_from_json(json_text);
    if (!t) {
        ADD_FAILURE() << t.error().chain_text();
        std::abort();
    }
    return std::move(*t);
}

// Uses EXPECT because ASSERT can only return from void functions; after a failure the caller still
// receives whatever text the normalizer left.
inline std::string normalized(const Normalizer& n, std::string_view text) {
    NormalizedText t{std::string(text)};
    const auto r = n.normalize(t);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
    return t.text();
}

inline std::vector<std::string> pieces(const PreTokenizer& p, std::string_view text) {
    // Starts from the whole text as a single split, which the pre-tokenizer divides in place; the
    // results are then copied out in order.
    PreTokenized splits{{NormalizedText{std::string(text)}, std::nullopt}};
    const auto r = p.pre_tokenize(splits);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
    std::vector<std::string> out;
    for (const auto& s : splits)
        out.push_back(s.text.text());
    return out;
}

// An encoding error is recorded as a failure and gives an empty list, so the caller's comparison
// can still run.
inline std::vector<std::uint32_t> ids(const Tokenizer& t, std::string_view text,
                                      std::optional<std::string_view> pair = std::nullopt) {
    auto e = t.encode(text, pair);
    EXPECT_TRUE(e) << (e ? "" : e.error().chain_text());
    return e ? e->ids : std::vector<std::uint32_t>{};
}

}  // namespace quil::tokenizer::testing
