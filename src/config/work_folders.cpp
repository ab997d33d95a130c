#include "config/work_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "base/fd_write.hpp"
#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"

namespace quil {
namespace {

constexpr unsigned k_max_depth = 12;
constexpr std::uint64_t k_max_names_per_folder = 200000;
constexpr std::uint64_t k_max_entries_per_walk = 200000;

using Fd = UniqueFd;

// Whether to refuse a final link in `dirfd`: root never follows one in a folder that someone
// else can write. An unprivileged process gains nothing by following, so it may.
bool refuse_links(int dirfd, const platform::Accounts& accounts) {
    return accounts.running_as_admin() && !folder_is_trusted(dirfd);
}

// A folder that several people share, like /tmp (the sticky bit says so): taking it over would
// change its owner and drop the sticky bit, and handing back what root left there would give
// away other people's files.
bool is_shared_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

Error shared_folder_error(const std::string& path) {
    return format_error(
        "refusing to take over {}: a shared folder (sticky bit set, like /tmp); choose a folder "
        "of its own",
        path);
}

Error chown_error(int number, const std::string& path) {
    return error_with_cause(Error::from_os(number), [&] { return "chown " + path; });
}

// Owner and group for a kind; -1 leaves that id unchanged.
std::pair<uid_t, gid_t> owner_for(FileAccess kind, const platform::Account& account) {
    const bool owner = kind == FileAccess::Service || kind == FileAccess::Public;
    return {owner ? account.uid : static_cast<uid_t>(-1), account.gid};
}

VoidResult give_fd_to_service_account(int fd, const std::string& path, FileAccess kind,
                                      const platform::Accounts& accounts) {
    const auto account = accounts.service_account();
    if (!account) return {};
    const auto [uid, gid] = owner_for(kind, *account);
    if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) return fail(chown_error(errno, path));
    return {};
}

VoidResult flush_to_device(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(Error::from_errno());
    }
    return {};
}

}  // namespace

mode_t file_mode(FileAccess kind) {
    switch (kind) {
        case FileAccess::GroupRead:
            return 0640;
        case FileAccess::Public:
            return 0644;
        case FileAccess::Service:
        case FileAccess::AdminOnly:
            return 0600;
    }
    return 0600;
}

mode_t folder_mode(FileAccess kind) {
    return kind == FileAccess::Public ? 0755 : 0700;
}

std::string temporary_sibling(std::string_view target) {
    const auto slash = target.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = target.rfind('.');
    std::string out;
    if (dot != std::string_view::npos && dot > name_start) {
        out = std::string(target.substr(0, dot + 1));
    } else {
        out = std::string(target) + ".";
    }
    out += "tmp-write";
    return out;
}

std::string unique_temporary_sibling(std::string_view target) {
    // The process id keeps processes apart, the counter keeps this process's threads apart.
    static std::atomic<std::uint64_t> counter{0};
    std::string out = temporary_sibling(target);
    out.insert(out.size() - std::string_view("tmp-write").size(),
               std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".");
    return out;
}

VoidResult create_folder(const std::string& path, FileAccess kind,
                         const platform::Accounts& accounts) {
    // Made and opened one component at a time, so a link planted in a folder the service
    // account can write (a parent included) never takes root elsewhere. A folder that was there
    // already is looked at before it is taken.
    bool made = false;
    auto folder =
        open_folder_path(path, accounts.running_as_admin(), MissingFolders::Create, &made);
    if (!folder) {
        return fail(
            error_with_cause(std::move(folder).error(), [&] { return "cannot create " + path; }));
    }
    if (struct stat st {}; !made && fstat(folder->get(), &st) == 0 && is_shared_folder(st)) {
        return fail(shared_folder_error(path));
    }
    if (fchmod(folder->get(), folder_mode(kind)) != 0) return fail(Error::from_errno());
    if (accounts.running_as_admin() && kind != FileAccess::AdminOnly) {
        return give_fd_to_service_account(folder->get(), path, kind, accounts);
    }
    return {};
}

VoidResult give_to_service_account(const std::string& path, FileAccess kind,
                                   const platform::Accounts& accounts) {
    const auto account = accounts.service_account();
    if (!account) return {};
    const auto [parent, name] = split_path(path);
    auto opened = open_folder_path(parent, accounts.running_as_admin());
    if (!opened) return fail(chown_error(opened.error().os_error(), path));
    const Fd dir = std::move(*opened);
    const bool refuse = refuse_links(dir.get(), accounts);
    Fd target(::openat(dir.get(), name.c_str(), O_PATH | O_CLOEXEC | (refuse ? O_NOFOLLOW : 0)));
    if (!target.ok()) return fail(chown_error(errno, path));
    if (refuse) {
        struct stat st {};
        if (fstat(target.get(), &st) != 0) return fail(chown_error(errno, path));
        if (S_ISLNK(st.st_mode)) return fail(chown_error(ELOOP, path));
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            return fail(error_with_cause(error_from_static("file has more than one hard link"),
                                         [&] { return "chown " + path; }));
        }
    }
    return give_fd_to_service_account(target.get(), path, kind, accounts);
}

VoidResult write_file_atomically(const std::string& target, std::string_view bytes, FileAccess kind,
                                 const platform::Accounts& accounts) {
    // Not a structured binding: the steps below capture the name, which clang 14 (the fuzz
    // builds) refuses for a binding.
    const auto target_parts = split_path(target);
    const std::string& name = target_parts.name;
    QUIL_TRY(const Fd dir, open_folder_path(target_parts.folder, accounts.running_as_admin()));

    // Each writer has a temporary name of its own, so two processes (or threads) writing the
    // same target never take each other's file; the exclusive create guarantees the file written
    // is the one just made, never something planted under that name.
    std::string tmp_path;
    std::string tmp_name;
    Fd file;
    for (int attempt = 0; attempt < 8 && !file.ok(); ++attempt) {
        tmp_path = unique_temporary_sibling(target);
        tmp_name = split_path(tmp_path).name;
        file.reset(::openat(dir.get(), tmp_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.ok() && errno != EEXIST) return fail(Error::from_errno());
    }
    if (!file.ok()) return fail(Error::from_os(EEXIST));

    auto steps = [&]() -> VoidResult {
        QUIL_TRY_VOID(write_all(file.get(), bytes));
        QUIL_TRY_VOID(flush_to_device(file.get()));
        if (fchmod(file.get(), file_mode(kind)) != 0) return fail(Error::from_errno());
        if (accounts.running_as_admin() && kind != FileAccess::AdminOnly) {
            QUIL_TRY_VOID(give_fd_to_service_account(file.get(), tmp_path, kind, accounts));
        }
        file.reset();
        if (::renameat(dir.get(), tmp_name.c_str(), dir.get(), name.c_str()) != 0) {
            const int err = errno;
            return fail(error_with_cause(Error::from_os(err),
                                         [&] { return "cannot move into place " + target; }));
        }
        return {};
    };
    auto result = steps();
    if (!result) {
        // A partial temporary file only wastes space (a full disk stays full); the target is
        // untouched either way.
        file.reset();
        ::unlinkat(dir.get(), tmp_name.c_str(), 0);
        return result;
    }
    // Make the rename itself durable; the data already is.
    ::fsync(dir.get());
    return {};
}

void hand_back_tree(int fd, const struct stat& st, dev_t root_dev, uid_t uid, gid_t gid,
                    unsigned depth, std::map<uid_t, bool>& has_account_cache,
                    HandBackCounts& counts, const platform::Accounts& accounts) {
    ++counts.visited;
    bool to_hand_back;
    if (st.st_uid == uid) {
        to_hand_back = false;
    } else if (st.st_uid == 0) {
        to_hand_back = true;
    } else {
        auto it = has_account_cache.find(st.st_uid);
        if (it == has_account_cache.end()) {
            it = has_account_cache.emplace(st.st_uid, accounts.uid_has_account(st.st_uid)).first;
        }
        to_hand_back = !it->second;
    }

    auto change = [&] {
        if (fchown(fd, uid, gid) == 0) {
            ++counts.handed_back;
        } else {
            ++counts.left;
        }
    };

    if (S_ISREG(st.st_mode) && st.st_dev == root_dev) {
        if (!to_hand_back) return;
        if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 || st.st_nlink > 1) {
            ++counts.left;
            return;
        }
        change();
        return;
    }
    if (S_ISDIR(st.st_mode) && st.st_dev == root_dev) {
        if (to_hand_back) change();
        if (depth >= k_max_depth) return;
        // Read the names first, then visit: the listing handle is closed before descending.
        std::vector<std::string> names;
        {
            const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (list_fd < 0) return;
            DIR* d = ::fdopendir(list_fd);
            if (d == nullptr) {
                ::close(list_fd);
                return;
            }
            while (names.size() < k_max_names_per_folder) {
                const dirent* e = ::readdir(d);
                if (e == nullptr) break;
                const std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                names.emplace_back(n);
            }
            ::closedir(d);
        }
        for (const auto& n : names) {
            if (counts.visited >= k_max_entries_per_walk) return;
            struct stat child {};
            if (fstatat(fd, n.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
            int flags;
            if (S_ISREG(child.st_mode)) {
                flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
            } else if (S_ISDIR(child.st_mode)) {
                flags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
            } else {
                continue;
            }
            Fd cfd(::openat(fd, n.c_str(), flags));
            if (!cfd.ok()) continue;
            struct stat opened {};
            if (fstat(cfd.get(), &opened) != 0) continue;
            hand_back_tree(cfd.get(), opened, root_dev, uid, gid, depth + 1, has_account_cache,
                           counts, accounts);
        }
        return;
    }
    if (to_hand_back) ++counts.left;
}

HandBackCounts hand_back_path(const std::string& path, const platform::Accounts& accounts) {
    HandBackCounts counts;
    const auto account = accounts.service_account();
    if (!account) return counts;
    const auto [parent, name] = split_path(path);
    auto dir = open_folder_path(parent, accounts.running_as_admin());
    if (!dir) return counts;
    Fd root(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return counts;
    struct stat st {};
    if (fstat(root.get(), &st) != 0 || is_shared_folder(st)) return counts;
    std::map<uid_t, bool> cache;
    hand_back_tree(root.get(), st, st.st_dev, account->uid, account->gid, 0, cache, counts,
                   accounts);
    return counts;
}

std::optional<ForeignFolder> walk_service_folders(const std::string& path, uid_t uid,
                                                  std::uint64_t& budget) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (st.st_uid != uid) return ForeignFolder{path, st.st_uid};
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
    }
    for (const auto& n : names) {
        if (budget == 0) return std::nullopt;
        --budget;
        if (auto found = walk_service_folders(path + "/" + n, uid, budget)) return found;
    }
    return std::nullopt;
}

}  // namespace quil
