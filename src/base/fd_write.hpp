// Writing a whole buffer to an open file.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace quil {

// Writes every byte, going on after short writes and interruptions. Fails with the system's
// error (no context), or with "failed to write whole buffer" when the file takes no more.
[[nodiscard]] VoidResult write_all(int fd, std::string_view bytes);

}  // namespace quil
