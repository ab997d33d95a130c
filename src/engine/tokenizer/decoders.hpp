// Decoders: turn the token texts of generated ids back into text.
//
// Thread-safety: immutable once built; may be shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "engine/tokenizer/pattern.hpp"
#include "engine/tokenizer/pre_tokenizers.hpp"

namespace quil::tokenizer {

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Rewrites the token texts; a chain of decoders passes the list along.
    [[nodiscard]] virtual Result<std::vector<std::string>> decode_chain(
        std::vector<std::string> tokens) const = 0;
    // The texts joined.
    [[nodiscard]] Result<std::string> decode(std::vector<std::string> tokens) const;
};
using DecoderPtr = std::unique_ptr<const Decoder>;

// Byte-level characters back to bytes, the whole read as UTF-8 with U+FFFD for bad sequences.
[[nodiscard]] DecoderPtr make_byte_level_decoder();
[[nodiscard]] DecoderPtr make_metaspace_decoder(char32_t replacement, PrependScheme scheme);
[[nodiscard]] DecoderPtr make_word_piece_decoder(std::string prefix, bool cleanup);
[[nodiscard]] DecoderPtr make_bpe_decoder(std::string suffix);
// Runs of "<0xAB>" tokens back to the bytes they spell.
[[nodiscard]] DecoderPtr make_byte_fallback_decoder();
[[nodiscard]] DecoderPtr make_fuse_decoder();
// Removes up to `start` leading and `stop` trailing `content` characters from each token.
[[nodiscard]] DecoderPtr make_strip_decoder(char32_t content, std::size_t start, std::size_t stop);
[[nodiscard]] DecoderPtr make_replace_decoder(Pattern pattern, std::string content);
[[nodiscard]] DecoderPtr make_decoder_sequence(std::vector<DecoderPtr> steps);

// `bytes` as UTF-8, each maximal invalid sequence replaced by U+FFFD.

}  // namespace quil::tokenizer
