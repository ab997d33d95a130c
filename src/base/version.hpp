// The program's version, as every text that names it writes it.
#pragma once

#include <string_view>

namespace quil {

inline constexpr std::string_view k_version = "0.7.5";

}  // namespace quil
