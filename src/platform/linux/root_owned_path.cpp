#include "platform/root_owned_path.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace quil::platform {
namespace {

Error refused(const std::string& component, std::string_view why) {
    return error_from_string(component + " " + std::string(why));
}

// The access control list as the kernel stores it in the attribute "system.posix_acl_access": a
// version word (2), then entries of a 16-bit tag, 16-bit permissions and a 32-bit id, all
// little-endian on the machines this runs on.
constexpr const char* k_acl_attribute = "system.posix_acl_access";
constexpr std::uint32_t k_acl_version = 2;
constexpr std::uint16_t k_acl_user = 0x02, k_acl_group = 0x08, k_acl_mask = 0x10;
constexpr std::uint16_t k_acl_write = 0x02;

struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
};

template <typename T>
T load(const unsigned char* at) {
    T v{};
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Who besides the owner and the owning group the component's access list lets write, after its
// mask (the owning group's entry shows in the mode bits): the first such entry as a sentence,
// none when no one does. A list the kernel would not have written counts as
// open. Links have no list of their own and are not asked.
std::optional<std::string> acl_writer(const std::string& component) {
    std::array<unsigned char, 4096> buf{};
    const ssize_t n = ::lgetxattr(component.c_str(), k_acl_attribute, buf.data(), buf.size());
    if (n < 0) {
        const int e = errno;
        // No list (the mode bits say it all), or a file system without them.
        if (e == ENODATA || e == ENOTSUP) return std::nullopt;
        return std::string("has an access control list that cannot be read: ") + std::strerror(e);
    }
    const auto size = static_cast<std::size_t>(n);
    if (size < 4 || (size - 4) % 8 != 0 || load<std::uint32_t>(buf.data()) != k_acl_version) {
        return std::string("has an access control list in a form this program does not know");
    }
    std::uint16_t mask = 0x07;
    for (std::size_t at = 4; at < size; at += 8) {
        if (load<std::uint16_t>(buf.data() + at) == k_acl_mask) mask = load<std::uint16_t>(buf.data() + at + 2);
    }
    for (std::size_t at = 4; at < size; at += 8) {
        const AclEntry e{load<std::uint16_t>(buf.data() + at), load<std::uint16_t>(buf.data() + at + 2),
                         load<std::uint32_t>(buf.data() + at + 4)};
        if ((e.perm & mask & k_acl_write) == 0) continue;
        if (e.tag == k_acl_user && e.id != 0) {
            return "can be changed by user " + std::to_string(e.id) + " (its access control list)";
        }
        if (e.tag == k_acl_group) {
            return "can be changed by the members of group " + std::to_string(e.id) +
                   " (its access control list)";
        }
    }
    return std::nullopt;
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
    if (!sticky_folder) {
        // Named first: with a list, the mode's group bits are its mask and would name the wrong
        // people.
        if (auto writer = acl_writer(component)) return fail(refused(component, *writer));
    }
    // A group is people other than root, root's own group included: its members may not be
    // trusted with what root runs.
    if ((st.st_mode & S_IWGRP) != 0 && !sticky_folder) {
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
