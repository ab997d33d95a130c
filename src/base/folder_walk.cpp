/*
 * Opens folders one path component at a time, each relative to the descriptor of the one before,
 * so that every step can be judged separately. open_folder_path is the general walk: it leaves
 * link following to the system, except where its guard forbids it, and can create missing folders.
 * open_private_folder resolves links itself, checks the owner and mode of what it passes through,
 * and ends with a folder of mode 0700 that belongs to the given owner. It keeps the names still to
 * walk in a queue, which walk_first refills whenever a link is met.
 */
#include "base/folder_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace quil {

// True when root owns the folder and neither group nor others may write to it. A failed fstat
// counts as false, and the sticky bit makes no difference here, unlike in open_private_folder.
bool folder_is_trusted(int dirfd) {
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Trailing slashes are dropped first, so "/a/b/" gives "/a" and "b". "b" gives "." and "b", "/x"
// gives "/" and "x", and "/" gives "/" and an empty name.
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
        // The guard looks at the folder that holds the name, not at the name's target: links are
        // still followed inside a folder that passes folder_is_trusted, and refused in others.
        const int flags = (i + 1 == names.size() ? k_last_flags : k_pass_flags) |
                          (guard && !folder_is_trusted(current.get()) ? O_NOFOLLOW : 0);
        int made_error = 0;
        // Creation is tried without looking first, so EEXIST is the normal answer for a folder
        // that is already there. The mode 0777 is narrowed by the process's umask. `made` becomes
        // true only if this call created the last folder.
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
    // Paths such as "/", "." or an empty one leave no names to walk. `current` was opened with
    // O_PATH and cannot be read, so the same folder is opened again for reading.
    if (names.empty()) {
        UniqueFd start(::openat(current.get(), ".", k_last_flags));
        if (!start.ok()) return fail(Error::from_errno());
        return start;
    }
    return current;
}

namespace {

// As the system resolves paths: more links than this in one path is a loop.
constexpr int k_max_links = 40;

// Puts the path's names in front of what is still to walk; "" and "." say nothing.
void walk_first(std::deque<std::string>& pending, std::string_view path) {
    std::vector<std::string> names;
    for (std::size_t pos = 0; pos <= path.size();) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        std::string name(path.substr(pos, end - pos));
        pos = end + 1;
        if (!name.empty() && name != ".") names.push_back(std::move(name));
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

// Names "srv" and "x" with next "y" give "/srv/x/y"; no names at all give "/".
std::string shown_path(const std::vector<std::string>& names, std::string_view next = {}) {
    std::string path;
    for (const auto& name : names)
        path += "/" + name;
    if (!next.empty()) path += "/" + std::string(next);
    return path.empty() ? "/" : path;
}

Result<std::string> link_target(int dirfd, const std::string& name) {
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete. A target of exactly 256 bytes is therefore read again with 512.
    std::string target(256, '\0');
    while (true) {
        const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
        if (n < 0) return fail(Error::from_errno());
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

// Missing folders are created on the way. Folders passed through may belong to root or to `owner`,
// but the final one must belong to `owner` itself.
Result<PrivateFolder> open_private_folder(std::string_view path, uid_t owner) {
    const auto trusted = [owner](uid_t uid) { return uid == 0 || uid == owner; };
    std::deque<std::string> pending;
    walk_first(pending, path);
    if (path.empty() || path.front() != '/') {
        const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) return fail(Error::from_errno());
        // Queued after the path's own names and so placed in front of them: "a" in "/srv" is
        // walked as srv, a. The parents of the working folder thus go through the same checks.
        walk_first(pending, cwd.get());
    }

    // `folders` starts with "/" and holds one entry more than `names`. Keeping the descriptors
    // open lets ".." step back to the folder the walk came through, without another lookup.
    std::vector<UniqueFd> folders;
    std::vector<std::string> names;
    // A folder passed through: its owner trusted and nobody else able to rename what it holds.
    auto check_passage = [&](int fd) -> VoidResult {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(Error::from_errno());
        if (!trusted(st.st_uid)) {
            return fail(format_error("{} belongs to user {}", shown_path(names), st.st_uid));
        }
        // The sticky bit excuses a writable folder, because there users cannot rename or remove
        // entries of others: mode 1777 passes, 0777 fails.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            return fail(format_error("{} can be changed by others (mode {:o})", shown_path(names),
                                     st.st_mode & 07777));
        }
        return {};
    };
    folders.emplace_back(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folders.back().ok()) return fail(Error::from_errno());
    QUIL_TRY_VOID(check_passage(folders.back().get()));

    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            // At "/" there is nothing to pop, so ".." stays there, as it does in the system's own
            // lookup.
            if (folders.size() > 1) {
                folders.pop_back();
                names.pop_back();
            }
            continue;
        }
        // Judged anew for each name: if the path ends in a link, the target's names join the queue
        // and the last of those becomes the final folder.
        const bool last = pending.empty();
        const int at = folders.back().get();
        auto here = [&] { return shown_path(names, name); };
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return fail(Error::from_errno().context(here()));
            // EEXIST means somebody else created the name since the first look. The second fstatat
            // then reads what really stands there, and it goes through the same checks as an entry
            // found at once.
            if (::mkdirat(at, name.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
                return fail(Error::from_errno().context("cannot create " + here()));
            }
            if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return fail(Error::from_errno().context(here()));
            }
        }
        if (S_ISLNK(st.st_mode)) {
            // The link's target decides where the walk goes on, so the link's own owner is held to
            // the same rule as a folder's.
            if (!trusted(st.st_uid)) {
                return fail(format_error("{} is a link made by user {}", here(), st.st_uid));
            }
            // The count runs over the whole walk, so links that lead to each other end with ELOOP
            // at the 41st.
            if (++links > k_max_links) return fail(Error::from_os(ELOOP).context(here()));
            QUIL_TRY(const std::string target, link_target(at, name));
            if (!target.empty() && target.front() == '/') {
                // An absolute target starts over from "/", whose descriptor is kept. A relative
                // one goes on from the folder holding the link, as the link itself was never
                // pushed.
                folders.resize(1);
                names.clear();
            }
            walk_first(pending, target);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return fail(Error::from_os(ENOTDIR).context(here()));
        // O_NOFOLLOW makes the open fail if the name has turned into a link since fstatat looked
        // at it.
        UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return fail(Error::from_errno().context(here()));
        names.push_back(name);
        folders.push_back(std::move(next));
        // The last folder is left out because the stricter checks after the loop cover it.
        if (!last) QUIL_TRY_VOID(check_passage(folders.back().get()));
    }
    if (names.empty()) return fail(error_from_string("/ cannot be a private folder"));

    PrivateFolder folder{std::move(folders.back()), shown_path(names)};
    struct stat st {};
    if (::fstat(folder.fd.get(), &st) != 0) return fail(Error::from_errno());
    // Root is not accepted here unless it is `owner`. A folder just created belongs to the user
    // the process runs as, so this also fails when that user is not `owner`.
    if (st.st_uid != owner) {
        return fail(format_error("{} belongs to user {}", folder.path, st.st_uid));
    }
    // The mask includes the special bits, so 1700 is reset to 0700 just as 0755 is. This also
    // restores owner bits that the umask took away at creation.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.fd.get(), 0700) != 0) {
        return fail(Error::from_errno().context("cannot set the mode of " + folder.path));
    }
    return folder;
}

}  // namespace quil
