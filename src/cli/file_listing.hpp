// Every file below a folder, for the development command that runs a local model bundle.
//
// Thread-safety: stateless; reads the file system afresh on each call.
#pragma once

#include <string>
#include <vector>

namespace quil::cli {

// The paths of every entry below `folder` that is not a folder, each beginning with `folder`,
// in the order the system lists them; a subfolder's files stand where the subfolder stood.
// Symbolic links are followed: a link to a file is listed under the link's own path, a link to
// a folder lists that folder's files under the link's path. A link that leads back to a folder
// being listed (same device and inode as one on the way down) is not entered again, so a link
// loop ends the descent instead of running for ever. Never fails: an unreadable folder or an
// entry whose metadata cannot be read is left out.
[[nodiscard]] std::vector<std::string> list_files_recursive(const std::string& folder);

}  // namespace quil::cli
