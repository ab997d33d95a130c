// Fuzz target over tokenizer.json loading: whatever a model bundle's file holds is either
// refused with an error or builds a tokenizer that encodes a few texts (alone and as a pair,
// with and without truncation) and decodes what it produced without reading outside its tables.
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
    for (const std::optional<std::size_t> limit : {std::optional<std::size_t>(), std::optional<std::size_t>(6)}) {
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
    auto tok = tokenizer::tokenizer_from_json(fuzzing::as_text(data, size));
    if (tok) exercise(*tok);
    return 0;
}
