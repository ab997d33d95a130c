// Base64 with the URL-safe alphabet ("-" and "_") and no "=" padding, as sealed frames, the key
// file and the registration carry byte values.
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

// Every trailing "=" is removed first; the rest must be canonical unpadded URL-safe base64 (the
// standard alphabet's "+" and "/" are invalid, and so are unused low bits that are not zero).
[[nodiscard]] std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);
// The same, decoding into locked memory, for secrets.
[[nodiscard]] std::optional<platform::LockedBuffer> base64url_decode_locked(std::string_view text);

}  // namespace quil::sealing
