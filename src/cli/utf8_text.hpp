// UTF-8 helpers for command-line texts: lossy display of raw arguments, code points and
// display widths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quil::cli {

// Length in bytes of the longest valid UTF-8 prefix.
[[nodiscard]] std::size_t valid_utf8_prefix(std::string_view bytes);

// The code points of valid UTF-8 text.
[[nodiscard]] std::u32string code_points(std::string_view text);

// One column per code point: the width help layout counts.
[[nodiscard]] std::size_t display_width(std::string_view text);

// The text in double quotes with quotes and backslashes escaped, as Rust's Debug shows it.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace quil::cli
