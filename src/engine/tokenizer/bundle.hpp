// What the ONNX engines share about a model bundle folder (tokenizer.json, tokenizer_config.json,
// config.json, onnx/*.onnx): loading the tokenizer with the model's maximum length, encoding
// texts into the three integer inputs, choosing the ONNX file, reading optional JSON files and
// label maps, turning label scores into the answer object, cutting over-long input, pairing the
// decoder's cache inputs with its outputs, and the error texts of these steps.
//
// Thread-safety: pure functions apart from reading files; a loaded Tokenizer may be used from
// several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "records/json/value.hpp"

namespace quil::tokenizer {

// The model's inputs: equal-length vectors; the mask is 1 everywhere (nothing is padded).
struct EncodedText {
    std::vector<std::int64_t> input_ids;
    std::vector<std::int64_t> token_type_ids;
    std::vector<std::int64_t> attention_mask;
};

// "cannot load tokenizer.json: {}", "tokenize: {}", "decode: {}" with the cause's message.
[[nodiscard]] Error tokenizer_load_error(const Error& cause);
[[nodiscard]] Error tokenize_error(const Error& cause);
[[nodiscard]] Error decode_error(const Error& cause);

// tokenizer.json of `bundle_folder`, truncating (longest first, right end) to the model's
// maximum length: tokenizer_config.json's `model_max_length` when it is a number above 0 and
// below 1e9 (its integer part), else 512; then at most config.json's `max_position_embeddings`
// when that is a non-negative integer. Fails with tokenizer_load_error.
[[nodiscard]] Result<Tokenizer> load_tokenizer(const std::string& bundle_folder);
// The maximum length those two files give (either may be absent).
[[nodiscard]] std::size_t max_length_from(const std::optional<json::Value>& tokenizer_config,
                                          const std::optional<json::Value>& config);

// Encodes `text` (type 0) and the optional `second` text (type 1) with the special tokens and the
// tokenizer's truncation. Fails with tokenize_error.
[[nodiscard]] Result<EncodedText> encode_text(
    const Tokenizer& tokenizer, std::string_view text,
    std::optional<std::string_view> second = std::nullopt);
// The text of generated ids, special tokens left out. Fails with decode_error (for example on an
// id outside the vocabulary).
[[nodiscard]] Result<std::string> decode_ids(const Tokenizer& tokenizer,
                                             std::span<const std::int64_t> ids);

// The longest prefix of `text` holding at most `limit` characters (0 stands for 1024); the cut
// falls between characters.
[[nodiscard]] std::string_view truncate_input(std::string_view text, std::size_t limit);

// The file's JSON, or nothing when it cannot be read or is not valid JSON.
[[nodiscard]] std::optional<json::Value> read_json_file(const std::string& path);

// An integer gives itself, an array its integer elements in order; anything else nothing.
// An unsigned integer above the largest signed 64-bit value counts as not an integer.
[[nodiscard]] std::vector<std::int64_t> json_integer_list(const json::Value* value);

// The non-negative integer of the first `label2id` key (at least six characters, ASCII letters
// lower-cased) whose first six characters are `prefix`; nothing when there is none, or when that
// key's value is not a non-negative integer.
[[nodiscard]] std::optional<std::uint64_t> label_index(const json::Value& config,
                                                       std::string_view prefix);

// The answer object: labels by score, highest first (ties keep their order), the first
// max(top_k, 1) kept, scores rounded to six decimals (half away from zero; not finite: null).
// A label met twice keeps its first place and takes the later score.
[[nodiscard]] json::Value label_scores(std::vector<std::pair<std::string, double>> scores,
                                       std::size_t top_k);

// The ONNX file for `base` among the bundle's listed files: "onnx/BASE.onnx" and
// "onnx/BASE_quantized.onnx" (the quantized one unless `quantized` is false, when both are
// listed), else the first listed onnx/*.onnx whose name holds `base`. Listed names lose leading
// slashes; a name with a ".." part is never chosen. Fails with "bundle has no onnx/BASE*.onnx".
[[nodiscard]] Result<std::string> pick_onnx_file(const std::string& bundle_folder,
                                                 const std::vector<std::string>& listed,
                                                 std::string_view base,
                                                 std::optional<bool> quantized);

// (input, output) for each decoder input that begins with "past_key_values.": the output is the
// input's name with its first "past_key_values" replaced by "present". Input order is kept.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> past_present_pairs(
    const std::vector<std::string>& input_names);

}  // namespace quil::tokenizer
