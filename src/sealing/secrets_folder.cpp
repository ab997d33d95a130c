/*
 * Opens the protected folder and reads or replaces single secrets in it. Root repairs the folder's
 * owner, group and mode on each opening, while other callers only accept or refuse what they find.
 * Reading works relative to an already opened folder, whereas writing takes the path and opens the
 * folder itself first. Checks are made on opened descriptors, so they describe the very object
 * that is then used.
 */
#include "sealing/secrets_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/folder_walk.hpp"
#include "config/paths.hpp"
#include "config/work_folders.hpp"
#include "platform/locked_memory.hpp"

namespace quil::sealing {
namespace {

// For a caller running as root both comparisons name user 0, so root accepts only root's files.
bool owner_allowed(uid_t owner, const platform::Accounts& accounts) {
    return owner == 0 || owner == accounts.effective_uid();
}

// The mask drops the file type bits: a regular file's mode 0100664 is shown as 0664.
Error refusal(const struct stat& st, std::string_view what) {
    return format_error(
        "refused: the {} belongs to user id {} with mode {:04o}; it must belong to root and be "
        "writable by nobody else",
        what, st.st_uid, st.st_mode & 07777);
}

}  // namespace

Result<UniqueFd> open_secrets_folder(const std::string& folder, MakeFolder make,
                                     const platform::Accounts& accounts) {
    const bool admin = accounts.running_as_admin();
    const auto [parent_path, name] = split_path(folder);
    QUIL_TRY(
        const UniqueFd parent,
        open_folder_path(parent_path, admin,
                         make == MakeFolder::Yes ? MissingFolders::Create : MissingFolders::Fail));
    // Created relative to the opened parent, so the path is not walked again. An existing folder
    // is fine, and 0700 keeps the group out until the group has been set below.
    if (make == MakeFolder::Yes && ::mkdirat(parent.get(), name.c_str(), 0700) != 0 &&
        errno != EEXIST) {
        return fail(Error::from_errno());
    }
    UniqueFd fd(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return fail(Error::from_errno());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno());

    if (admin) {
        const auto account = accounts.service_account();
        // Without a service account the folder keeps the group it has, and only a foreign owner
        // leads to a change.
        const gid_t group = account ? account->gid : st.st_gid;
        if (st.st_uid != 0 || st.st_gid != group) {
            if (::fchown(fd.get(), 0, group) != 0) return fail(Error::from_errno());
        }
        // Comes after the ownership change, so 0750 opens the folder to the intended group and not
        // to the one it had before.
        if ((st.st_mode & 07777) != k_secrets_folder_mode &&
            ::fchmod(fd.get(), k_secrets_folder_mode) != 0) {
            return fail(Error::from_errno());
        }
        return fd;
    }
    if (!owner_allowed(st.st_uid, accounts) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(refusal(st, "protected folder"));
    }
    // Best effort: the folder has already passed the check, so a failed change is no reason to
    // refuse it. A folder of the caller's own with mode 0755 is narrowed to 0750; one owned by
    // root is left alone.
    if (st.st_uid == accounts.effective_uid() && (st.st_mode & 07777) != k_secrets_folder_mode) {
        (void)::fchmod(fd.get(), k_secrets_folder_mode);
    }
    return fd;
}

Result<std::string> read_secret_file(int folder_fd, std::string_view name, std::uint64_t max_bytes,
                                     const platform::Accounts& accounts) {
    const std::string file_name(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type check below then turns
    // away.
    UniqueFd fd(
        ::openat(folder_fd, file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return fail(Error::from_errno());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno());
    if (S_ISDIR(st.st_mode)) return fail(Error::from_os(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(error_from_static("not a regular file"));
    if (!owner_allowed(st.st_uid, accounts) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(refusal(st, "file"));
    }
    // Checked before the buffer is allocated; a file of exactly max_bytes is still accepted.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return fail(format_error("file is larger than {} bytes", max_bytes));
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because the wiping that follows could change errno.
            const int err = errno;
            platform::secure_zero(out.data(), out.size());
            return fail(Error::from_os(err));
        }
        if (n == 0) break;  // shrank while being read: what is there is the file
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

VoidResult write_secret_file(const std::string& folder, std::string_view name,
                             std::string_view bytes, const platform::Accounts& accounts) {
    // Opened for its effect: the folder is made or repaired, or refused, before any byte of the
    // secret is written.
    QUIL_TRY(const UniqueFd opened, open_secrets_folder(folder, MakeFolder::Yes, accounts));
    (void)opened;
    return write_file_atomically(join_path(folder, name), bytes, FileAccess::GroupRead, accounts);
}

}  // namespace quil::sealing
