// Whether a program is safe to run as root for someone else: root must be the only one who can
// change what the path leads to.
//
// Thread-safety: a pure reading of the file system; calls may run at the same time.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quil::platform {

// Succeeds when the path is absolute and names a regular file, and every component of the path,
// as written and after its links are followed, belongs to root and can be changed by no one
// else: not writable by others, nor by any group (root's own included), nor by a user or group
// that its POSIX access control list lets write. A folder with the sticky bit (such as /tmp)
// counts as closed, since no one else may rename or remove root's entries in it.
// Fails with the first component that breaks the rule and why ("/home/ann belongs to user
// 1000, not to root").
[[nodiscard]] VoidResult check_root_owned_path(const std::string& path);

}  // namespace quil::platform
