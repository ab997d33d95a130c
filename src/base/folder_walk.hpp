// Opening a folder by its path one component at a time, so that a link planted in a folder that
// someone else can write never leads a privileged process somewhere else.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace quil {

// Whether only root can change what the opened folder holds: owned by root and writable by
// neither its group nor others. Following a link found in such a folder is as safe as the link's
// owner, root, intended.
[[nodiscard]] bool folder_is_trusted(int dirfd);

enum class MissingFolders { Fail, Create };

// Opens `path` as a folder, walking it from "/" (or the working folder for a relative path): each
// component is opened relative to the folder before it. With `guard`, a component inside a folder
// that is not trusted is opened without following a link (the system's "Too many levels of
// symbolic links"), and a folder made there is opened the same way. With Create, missing
// components are made with mode 0777 before the file-creation mask; a component that exists but
// is no folder then fails with "File exists", as `mkdir -p` says; `made`, when given, tells
// whether the last component was made by this call.
// The error is the system's, without context.
[[nodiscard]] Result<UniqueFd> open_folder_path(std::string_view path, bool guard,
                                                MissingFolders missing = MissingFolders::Fail,
                                                bool* made = nullptr);

// A folder that nobody but root (or the caller, when the caller is not root) can change, from
// "/" down to itself, opened for reading.
struct PrivateFolder {
    UniqueFd fd;
    // The path with every link resolved: the one path whose every component was checked, so a
    // program handed a file by this path meets the same file.
    std::string path;
};

// Opens `path` as a private folder, making it (0700) and its missing parents (0755) when they
// are missing. Every component must be owned by root or `owner` and, but for the last, be
// writable by no one else, unless it is sticky (like /tmp: then what root owns in it stays
// root's). A link is followed only where its owner and its folder are trusted, and its target
// is checked the same way. The last component is given mode 0700 when its mode is wider; one
// with another owner, or a link that is not trusted, is refused, never followed or taken over.
[[nodiscard]] Result<PrivateFolder> open_private_folder(std::string_view path, uid_t owner);

// The folder part and the last name of a path ("a/b" -> "a", "b"; "b" -> ".", "b").
struct PathParts {
    std::string folder;
    std::string name;
};
[[nodiscard]] PathParts split_path(std::string_view path);

}  // namespace quil
