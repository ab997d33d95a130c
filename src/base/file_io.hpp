// Reading whole stored files with a size bound, so that a huge or endless file cannot exhaust
// memory and a pipe or device planted in a file's place cannot hang the reader.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace quil {

enum class FollowLinks { Yes, No };
enum class LinkCount { Any, One };

// The file's bytes. Every stored file is read through here, so the rules hold for all of them:
// the open never waits (a FIFO with no writer opens at once and is then refused), only a
// regular file is read, and at most `max_bytes` are taken.
// Fails with the system's error (no context) when it cannot be opened or read, "Is a directory"
// for a folder, "not a regular file" for a pipe, device or socket, and "file is larger than N
// bytes" when it holds more than `max_bytes`. With FollowLinks::No a final symbolic link is
// refused (the system's "Too many levels of symbolic links"). With LinkCount::One anything else
// but a regular file with exactly one name fails with "not a plain file with one name", as logs
// opened by root do.
[[nodiscard]] Result<std::string> read_file_bytes(const std::string& path,
                                                  std::uint64_t max_bytes = UINT64_MAX,
                                                  FollowLinks follow = FollowLinks::Yes,
                                                  LinkCount links = LinkCount::Any);

// Everything left on an open stream (standard input, a pipe), read to its end; at most
// `max_bytes` are taken ("stream holds more than N bytes" past them).
[[nodiscard]] Result<std::string> read_stream_to_end(int fd, std::uint64_t max_bytes = UINT64_MAX);

}  // namespace quil
