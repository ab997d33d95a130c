// Folders worked on through descriptors: opening one by its path one component at a time, so
// that a link planted in a folder that someone else can write never leads a privileged process
// somewhere else; listing one; removing a tree without following a link or leaving the tree's
// device; walking a tree without going round a loop.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The names in the open folder `dirfd` but "." and "..", in the order the system lists them, at
// most `most` of them. The folder is read through a descriptor of its own: the position of
// `dirfd` does not matter and is left as it was, and nothing the listing opens stays open,
// whether it succeeds or fails. A listing cut short by an error is that error.
[[nodiscard]] Result<std::vector<std::string>> list_folder(int dirfd, std::size_t most = SIZE_MAX);
// The same for the folder at `path`, a link to it followed as opening a path does.
[[nodiscard]] Result<std::vector<std::string>> list_folder_path(const std::string& path);

// Removes `name` in the open folder `dirfd` with everything below it. A link, or anything else
// that is no folder, is removed itself and never followed. A folder is entered only when it lies
// on the device `name` itself lies on and fewer than `max_depth` folders below `name` (which is 0
// below itself). What cannot be removed is left while the rest goes; the first failure is the
// answer: the system's error, EXDEV for a folder on another device, ELOOP for one too deep,
// EINVAL for a `name` that is not one name in the folder ("", ".", "..", a path).
[[nodiscard]] VoidResult remove_tree_at(int dirfd, const std::string& name, unsigned max_depth);

// One entry met by walk_folder.
struct WalkEntry {
    int folder;               // the open folder that holds the entry
    const std::string& name;  // its name there
    const std::string& path;  // the walked folder's path with the names down to the entry
    const struct stat& st;    // a link's own status unless links are followed
    int fd;                   // a folder's own descriptor, open for reading; -1 otherwise
    unsigned depth;           // 1 for what the walked folder holds
};

enum class WalkStep : std::uint8_t {
    Enter,  // walk a folder's contents now, if the rules let it
    Pass,   // leave them out
    Stop,   // end the walk
};

struct WalkRules {
    bool follow_links = false;
    // A folder on another device than the walked folder is not entered.
    bool one_device = true;
    // A folder is entered only when fewer than this many folders below the walked one.
    unsigned max_depth = UINT_MAX;
    // Each folder's names in byte order; otherwise in the order the system lists them.
    bool sorted = false;
    // Names read of each folder at most.
    std::size_t max_names = SIZE_MAX;
};

// Walks what the open folder `root` holds, depth first: each entry goes to `visit`, and a folder
// that `visit` lets in is walked before the entries after it. A folder is handed over opened
// (without following a link unless the rules follow them), so what is entered is what was seen.
// A folder already on the way down from `root`, by device and inode, is not entered again, so
// neither a link nor a bind mount can lead the walk round a loop. Entries whose status cannot be
// read are passed over, and so are the contents of folders that cannot be listed.
void walk_folder(int root, std::string_view root_path, const WalkRules& rules,
                 const std::function<WalkStep(const WalkEntry&)>& visit);

}  // namespace quil
