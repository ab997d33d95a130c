// Base64 in the standard ("+", "/") and URL-safe ("-", "_") alphabets, under the rules each
// reader of it holds a text to: padding required, dropped or optional, the unused low bits of the
// last symbol zero (one text per byte string) or ignored, surrounding white space allowed or not.
//
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quil {

enum class Base64Alphabet : std::uint8_t { Standard, Url };

enum class Base64Padding : std::uint8_t {
    // The length is a multiple of four: the last group is closed with one or two "=" as needed.
    Required,
    // Every trailing "=" is removed first; what is left is unpadded base64.
    Dropped,
    // Up to two "=" may end the text, whether or not its length needs them.
    Optional,
};

struct Base64Rules {
    Base64Alphabet alphabet = Base64Alphabet::Standard;
    Base64Padding padding = Base64Padding::Required;
    // The unused low bits of the last symbol must be zero, so that a byte string has one text.
    bool canonical = true;
    // Unicode white space around the text is removed first; the offsets in errors count from
    // what is left. White space inside is never allowed.
    bool trim_space = false;
};

// Canonical standard base64 with its padding, nothing around it.
inline constexpr Base64Rules k_base64_canonical{};
// The same with white space around it allowed, as a text read from a document or an answer.
inline constexpr Base64Rules k_base64_trimmed{.trim_space = true};
// URL-safe and canonical; "=" at the end is not needed and is ignored, however many.
inline constexpr Base64Rules k_base64url{.alphabet = Base64Alphabet::Url,
                                         .padding = Base64Padding::Dropped};
// Standard alphabet, padding optional, unused low bits ignored.
inline constexpr Base64Rules k_base64_lenient{.padding = Base64Padding::Optional,
                                              .canonical = false};

// The text of `bytes` in the rules' alphabet, padded when the rules require padding.
[[nodiscard]] std::string encode_base64(std::span<const unsigned char> bytes,
                                        const Base64Rules& rules);

// The number of bytes `text` decodes to, after its length and padding are checked (not yet its
// symbols). The error names the fault in the words of Rust's base64 crate: "Invalid input
// length.", "Invalid padding", "Invalid symbol 33, offset 4.", "Invalid last symbol 57,
// offset 6.".
[[nodiscard]] Result<std::size_t> base64_decoded_size(std::string_view text,
                                                      const Base64Rules& rules);
// Decodes `text` into `out`, which holds exactly base64_decoded_size bytes (memory the caller
// chose, such as locked pages for a secret). On failure what `out` holds is undefined.
[[nodiscard]] VoidResult decode_base64_into(std::string_view text, const Base64Rules& rules,
                                            std::span<unsigned char> out);

[[nodiscard]] Result<std::string> decode_base64(std::string_view text, const Base64Rules& rules);
[[nodiscard]] Result<std::vector<unsigned char>> decode_base64_bytes(std::string_view text,
                                                                     const Base64Rules& rules);

}  // namespace quil
