// Reading whole files with a size bound, so that a huge or endless file cannot exhaust memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace quil {

enum class FollowLinks { Yes, No };

// The file's bytes. Fails with the system's error (no context) when it cannot be opened or
// read, and with "file is larger than N bytes" when it holds more than `max_bytes`.
// With FollowLinks::No a final symbolic link is refused (the system's "Too many levels of
// symbolic links").
[[nodiscard]] Result<std::string> read_file_bytes(const std::string& path,
                                                  std::uint64_t max_bytes = UINT64_MAX,
                                                  FollowLinks follow = FollowLinks::Yes);

}  // namespace quil
