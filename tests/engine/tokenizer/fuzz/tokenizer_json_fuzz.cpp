// Fuzz target over a model bundle's JSON files. As tokenizer.json, whatever the file holds is
// either refused with an error or builds a tokenizer that encodes a few texts (alone and as a
// pair, untruncated and truncated down to nothing) and decodes what it produced without reading
// outside its tables. As tokenizer_config.json and config.json, it gives the maximum length and
// the label and token id look-ups the engines take from those files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/tokenizer/bundle.hpp"
#include "engine/tokenizer/tokenizer_json.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace quil;
using fuzzing::require;

constexpr std::string_view k_texts[] = {
    "Hello, world! un-affable cats",
    "",
    "  caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 12345 <s> [MASK] <|begin_of_text|> \xf0\x9f\x98\x80\n\t",
};

void exercise(tokenizer::Tokenizer& tok) {
    for (const std::optional<std::size_t> limit :
         {std::optional<std::size_t>(), std::optional<std::size_t>(0),
          std::optional<std::size_t>(1), std::optional<std::size_t>(6)}) {
        tok.set_truncation(limit);
        for (const std::string_view text : k_texts) {
            for (const bool pair : {false, true}) {
                auto encoded = pair ? tokenizer::encode_text(tok, text, k_texts[0])
                                    : tokenizer::encode_text(tok, text);
                if (!encoded) continue;
                require(encoded->input_ids.size() == encoded->token_type_ids.size() &&
                            encoded->input_ids.size() == encoded->attention_mask.size(),
                        "the three inputs have one length");
                (void)tokenizer::decode_ids(tok, encoded->input_ids);
            }
        }
    }
    (void)tok.vocab_size(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzing::as_text(data, size);
    auto tok = tokenizer::tokenizer_from_json(text);
    if (tok) exercise(*tok);
    if (auto config = json::parse_json_bytes(text)) {
        (void)tokenizer::max_length_from(*config, *config);
        (void)tokenizer::label_index(*config, "entail");
        (void)tokenizer::json_integer_list(config->get("eos_token_id"));
    }
    return 0;
}
