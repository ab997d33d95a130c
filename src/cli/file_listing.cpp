/*
 * Walks the tree below an opened folder and collects the path of whatever is not a directory; a
 * folder that cannot be opened gives an empty list.
 */
#include "cli/file_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"

namespace quil::cli {

std::vector<std::string> list_files_recursive(const std::string& folder) {
    std::vector<std::string> out;
    const UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return out;
    walk_folder(root.get(), folder, WalkRules{.follow_links = true, .one_device = false},
                [&out](const WalkEntry& e) {
                    // Directories are entered but not listed.
                    if (!S_ISDIR(e.st.st_mode)) out.push_back(e.path);
                    return WalkStep::Enter;
                });
    return out;
}

}  // namespace quil::cli
