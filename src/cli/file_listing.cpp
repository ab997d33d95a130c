#include "cli/file_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <utility>

#include "config/paths.hpp"

namespace quil::cli {
namespace {

using FolderId = std::pair<dev_t, ino_t>;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// `open` holds the folders on the way down from the listed folder, this one included.
void list_into(const std::string& folder, std::vector<FolderId>& open,
               std::vector<std::string>& out) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return;
    while (const dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string path = join_path(folder, e->d_name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            out.push_back(std::move(path));
            continue;
        }
        const FolderId id{st.st_dev, st.st_ino};
        bool loops = false;
        for (const FolderId& above : open) loops = loops || above == id;
        if (loops) continue;
        open.push_back(id);
        list_into(path, open, out);
        open.pop_back();
    }
}

}  // namespace

std::vector<std::string> list_files_recursive(const std::string& folder) {
    std::vector<std::string> out;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    std::vector<FolderId> open{{st.st_dev, st.st_ino}};
    list_into(folder, open, out);
    return out;
}

}  // namespace quil::cli
