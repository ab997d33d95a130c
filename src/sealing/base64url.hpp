// The byte values that sealed frames, the key file and the registration carry: base64 with the
// URL-safe alphabet ("-" and "_"), written without "=" padding and read under the rules of
// `k_base64url` (trailing "=" ignored, "+" and "/" invalid, unused low bits zero).
//
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locked_memory.hpp"

namespace quil::sealing {

[[nodiscard]] std::string base64url_encode(std::span<const unsigned char> bytes);

[[nodiscard]] std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);
// The same, decoding into locked memory, for secrets.
[[nodiscard]] std::optional<platform::LockedBuffer> base64url_decode_locked(std::string_view text);

}  // namespace quil::sealing
