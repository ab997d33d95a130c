#include "platform/root_owned_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quil::platform {
namespace {

Error refused(const std::string& component, std::string_view why) {
    return error_from_string(component + " " + std::string(why));
}

// One component, not followed when it is a link (the link itself is what can be swapped).
VoidResult check_component(const std::string& component, bool last) {
    struct stat st {};
    if (::lstat(component.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) return fail(refused(component, "does not exist"));
        return fail(refused(component, std::string("cannot be read: ") + std::strerror(e)));
    }
    if (st.st_uid != 0) {
        return fail(
            refused(component, "belongs to user " + std::to_string(st.st_uid) + ", not to root"));
    }
    if (S_ISLNK(st.st_mode)) return {};  // a link's own mode means nothing
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky_folder) {
        return fail(refused(component, "can be changed by anyone"));
    }
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !sticky_folder) {
        return fail(refused(component,
                            "can be changed by the members of group " + std::to_string(st.st_gid)));
    }
    if (last && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return fail(refused(component, "is not a program file"));
    }
    return {};
}

// "/", "/usr", "/usr/lib", ... up to the whole path.
VoidResult check_components(const std::string& path) {
    QUIL_TRY_VOID(check_component("/", false));
    std::size_t at = 1;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) QUIL_TRY_VOID(check_component(path.substr(0, end), end == path.size()));
        at = end + 1;
    }
    return {};
}

}  // namespace

VoidResult check_root_owned_path(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return fail(error_from_string("\"" + path + "\" is not an absolute path"));
    }
    // The path as written: each of its links sits in a folder only root can change...
    QUIL_TRY_VOID(check_components(path));
    // ...and where they lead is checked the same way.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return fail(refused(path, std::string("cannot be resolved: ") + std::strerror(errno)));
    }
    const std::string real(resolved);
    std::free(resolved);
    if (real != path) QUIL_TRY_VOID(check_components(real));
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(refused(path, "is not a program file"));
    }
    return {};
}

}  // namespace quil::platform
