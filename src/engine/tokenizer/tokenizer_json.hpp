// Building a Tokenizer from the text of a tokenizer.json file.
//
// Every component type the format names is either built or refused: an unknown or unsupported
// type fails with its place in the file and its name, never falls back to something else.
// Special tokens that the model or the post-processor need must exist in the vocabulary.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "records/json/value.hpp"

namespace quil::tokenizer {

// `text` must hold one JSON object (white space may follow it). The error is the precise cause,
// for example "normalizer.normalizers[1]: unknown normalizer type \"Nmt\"".
[[nodiscard]] Result<Tokenizer> tokenizer_from_json(std::string_view text);
[[nodiscard]] Result<Tokenizer> tokenizer_from_value(const json::Value& root);

}  // namespace quil::tokenizer
