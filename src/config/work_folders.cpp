#include "config/work_folders.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd_write.hpp"
#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"

namespace quil {
namespace {

constexpr unsigned k_max_folder_depth = 12;
constexpr std::size_t k_max_names_per_folder = 200000;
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

std::optional<pid_t> temporary_writer(std::string_view name) {
    constexpr std::string_view tail = "tmp-write";
    if (!name.ends_with(tail)) return std::nullopt;
    name.remove_suffix(tail.size());
    if (name.empty() || (name.back() != '.' && name.back() != '+')) return std::nullopt;
    name.remove_suffix(1);
    // "<pid>-<n>" after the last separator.
    const auto separator = name.find_last_of(".+");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    const std::string_view ids = name.substr(separator + 1);
    const auto dash = ids.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == ids.size()) return std::nullopt;
    std::uint64_t pid = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const char c = ids[i];
        if (i == dash) continue;
        if (c < '0' || c > '9') return std::nullopt;
        if (i < dash) {
            pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
            if (pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
        }
    }
    if (pid == 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

namespace {

// When the process that has this id now started, in seconds since the epoch; none when there
// is no such process or its start cannot be read.
std::optional<std::int64_t> process_start_s(pid_t pid) {
    const auto stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat", 65536);
    const auto boot = read_file_bytes("/proc/stat", 1 << 20);
    if (!stat || !boot) return std::nullopt;
    // The name in parentheses may hold anything; the fields after it are plain.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // The state is field 3; the start, in clock ticks after boot, field 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    const auto btime = boot->find("\nbtime ");
    if (btime == std::string::npos) return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    try {
        return std::stoll(boot->substr(btime + 7)) + std::stoll(field) / ticks;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writer_is_gone(pid_t pid, const struct stat& st) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const auto started = process_start_s(pid);
    if (!started) return false;
    // A second of margin for the coarse boot time: a file older than that is no work of the
    // process that has the id now.
    return st.st_mtim.tv_sec + 1 < *started;
}

}  // namespace

std::vector<std::string> remove_stale_temporaries(const std::string& folder,
                                                  const platform::Accounts& accounts) {
    std::vector<std::string> removed;
    auto dir = open_folder_path(folder, accounts.running_as_admin());
    if (!dir) return removed;
    auto names = list_folder(dir->get(), k_max_names_per_folder);
    if (!names) return removed;
    for (const auto& name : *names) {
        const auto pid = temporary_writer(name);
        if (!pid) continue;
        struct stat st {};
        if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || !writer_is_gone(*pid, st)) {
            continue;
        }
        // Removing an entry never follows it, whatever it has become meanwhile.
        if (::unlinkat(dir->get(), name.c_str(), 0) == 0) removed.push_back(name);
    }
    return removed;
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

namespace {

// Hands back, one entry at a time, what an administrator's run left in a tree.
class HandBack {
  public:
    HandBack(uid_t uid, gid_t gid, dev_t root_dev, const platform::Accounts& accounts)
        : m_uid(uid), m_gid(gid), m_root_dev(root_dev), m_accounts(accounts) {}

    // The opened entry `fd` with its status `st`.
    void take(int fd, const struct stat& st) {
        ++m_counts.visited;
        const bool to_hand_back = foreign(st.st_uid);
        const bool on_root_dev = st.st_dev == m_root_dev;
        if (S_ISREG(st.st_mode) && on_root_dev) {
            if (!to_hand_back) return;
            if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 || st.st_nlink > 1) {
                ++m_counts.left;
                return;
            }
            change(fd);
        } else if (S_ISDIR(st.st_mode) && on_root_dev) {
            if (to_hand_back) change(fd);
        } else if (to_hand_back) {
            ++m_counts.left;
        }
    }

    [[nodiscard]] const HandBackCounts& counts() const { return m_counts; }

  private:
    // Owned by root or by a user id without an account.
    bool foreign(uid_t owner) {
        if (owner == m_uid) return false;
        if (owner == 0) return true;
        auto it = m_has_account.find(owner);
        if (it == m_has_account.end())
            it = m_has_account.emplace(owner, m_accounts.uid_has_account(owner)).first;
        return !it->second;
    }

    void change(int fd) {
        if (::fchown(fd, m_uid, m_gid) == 0) {
            ++m_counts.handed_back;
        } else {
            ++m_counts.left;
        }
    }

    uid_t m_uid;
    gid_t m_gid;
    dev_t m_root_dev;
    const platform::Accounts& m_accounts;
    std::map<uid_t, bool> m_has_account;
    HandBackCounts m_counts;
};

}  // namespace

HandBackCounts hand_back_path(const std::string& path, const platform::Accounts& accounts) {
    const auto account = accounts.service_account();
    if (!account) return {};
    const auto [parent, name] = split_path(path);
    auto dir = open_folder_path(parent, accounts.running_as_admin());
    if (!dir) return {};
    Fd root(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return {};
    struct stat st {};
    if (fstat(root.get(), &st) != 0 || is_shared_folder(st)) return {};
    HandBack hand_back(account->uid, account->gid, st.st_dev, accounts);
    hand_back.take(root.get(), st);
    const WalkRules rules{.max_depth = k_max_folder_depth, .max_names = k_max_names_per_folder};
    walk_folder(root.get(), path, rules, [&](const WalkEntry& e) {
        if (hand_back.counts().visited >= k_max_entries_per_walk) return WalkStep::Stop;
        if (S_ISDIR(e.st.st_mode)) {
            if (e.fd < 0) return WalkStep::Pass;
            hand_back.take(e.fd, e.st);
            return WalkStep::Enter;
        }
        if (!S_ISREG(e.st.st_mode)) return WalkStep::Pass;
        // The status that counts is the opened file's, so that what is changed is what was seen.
        const Fd file(
            ::openat(e.folder, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (file.ok() && ::fstat(file.get(), &opened) == 0) hand_back.take(file.get(), opened);
        return WalkStep::Pass;
    });
    return hand_back.counts();
}

std::optional<ForeignFolder> walk_service_folders(const std::string& path, uid_t uid,
                                                  std::uint64_t& budget) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (st.st_uid != uid) return ForeignFolder{path, st.st_uid};
    const Fd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.ok()) return std::nullopt;
    std::optional<ForeignFolder> found;
    walk_folder(root.get(), path, WalkRules{.one_device = false}, [&](const WalkEntry& e) {
        if (budget == 0) return WalkStep::Stop;
        --budget;
        if (!S_ISDIR(e.st.st_mode)) return WalkStep::Pass;
        if (e.st.st_uid != uid) {
            found = ForeignFolder{e.path, e.st.st_uid};
            return WalkStep::Stop;
        }
        return WalkStep::Enter;
    });
    return found;
}

}  // namespace quil
