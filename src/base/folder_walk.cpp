#include "base/folder_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quil {

bool folder_is_trusted(int dirfd) {
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

PathParts split_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(path)};
    return {slash == 0 ? std::string("/") : std::string(path.substr(0, slash)),
            std::string(path.substr(slash + 1))};
}

Result<UniqueFd> open_folder_path(std::string_view path, bool guard, MissingFolders missing,
                                  bool* made) {
    if (made != nullptr) *made = false;
    // Folders passed through need only be searchable; the last one is opened for reading.
    constexpr int k_pass_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    constexpr int k_last_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const bool absolute = !path.empty() && path.front() == '/';
    UniqueFd current(::open(absolute ? "/" : ".", k_pass_flags));
    if (!current.ok()) return fail(Error::from_errno());

    std::vector<std::string> names;
    for (std::size_t pos = 0; pos < path.size();) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        std::string name(path.substr(pos, end - pos));
        pos = end + 1;
        if (!name.empty() && name != ".") names.push_back(std::move(name));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const int flags = (i + 1 == names.size() ? k_last_flags : k_pass_flags) |
                          (guard && !folder_is_trusted(current.get()) ? O_NOFOLLOW : 0);
        int made_error = 0;
        if (missing == MissingFolders::Create && name != "..") {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0) made_error = errno;
            if (made_error != 0 && made_error != EEXIST) return fail(Error::from_os(made_error));
            if (made != nullptr && i + 1 == names.size()) *made = made_error == 0;
        }
        UniqueFd next(::openat(current.get(), name.c_str(), flags));
        if (!next.ok()) {
            int err = errno;
            // The system says "not a folder" for a link it was told not to follow; say "link".
            struct stat st {};
            if (err == ENOTDIR && (flags & O_NOFOLLOW) != 0 &&
                ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                err = ELOOP;
            }
            // Something that is no folder stands where one is wanted.
            if (made_error == EEXIST && err == ENOTDIR) return fail(Error::from_os(EEXIST));
            return fail(Error::from_os(err));
        }
        current = std::move(next);
    }
    if (names.empty()) {
        UniqueFd start(::openat(current.get(), ".", k_last_flags));
        if (!start.ok()) return fail(Error::from_errno());
        return start;
    }
    return current;
}

}  // namespace quil
