/*
 * Takes an exclusive, non-blocking flock on a file in the state folder and leaves the process id
 * in it. The order matters: the file is opened relative to the already opened folder, checked,
 * handed over if needed, locked, and only then rewritten. A process that loses the race therefore
 * never touches the holder's id and only reads it for its error message.
 */
#include "service/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "config/paths.hpp"
#include "config/work_folders.hpp"

namespace quil {
namespace {

// The process id the holder wrote, or none when it cannot be read (yet).
std::optional<std::string> holder_pid(int fd) {
    // At most 31 bytes are read, and anything but digits after trimming counts as no id, so stray
    // content never reaches the message.
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view text = trim_text(std::string_view(buf, static_cast<std::size_t>(n)));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

Result<InstanceLock> lock_state_folder(const std::string& state_folder,
                                       const platform::Accounts& accounts) {
    QUIL_TRY_VOID(create_folder(state_folder, FileAccess::Service, accounts));
    const std::string path = join_path(state_folder, k_instance_lock_file);
    const auto context = [&] { return "cannot lock " + path; };
    auto dir = open_folder_path(state_folder, accounts.running_as_admin());
    if (!dir) return fail(error_with_cause(std::move(dir).error(), context));

    const std::string name(k_instance_lock_file);
    UniqueFd fd(::openat(dir->get(), name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.ok()) return fail(error_with_cause(Error::from_errno(), context));
    struct stat st {};
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // locked and written below.
    if (::fstat(fd.get(), &st) != 0) return fail(error_with_cause(Error::from_errno(), context));
    // The folder is the service account's: what sits at the name may have been planted there.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return fail(error_with_cause(error_from_static("not a plain file with one name"), context));
    }
    if (accounts.running_as_admin()) {
        if (const auto account = accounts.service_account(); account && st.st_uid == 0) {
            (void)::fchown(fd.get(), account->uid, account->gid);
        }
    }

    // A signal only repeats the attempt. EWOULDBLOCK means another holder, whose id may still be
    // missing because it is written after the lock is taken.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(error_with_cause(Error::from_errno(), context));
        const auto pid = holder_pid(fd.get());
        return fail(error_from_string("another service process (pid " + pid.value_or("unknown") +
                                      ") is already running with the state folder " +
                                      state_folder));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Without the truncation a shorter id would leave old bytes behind: "99\n" over "12345\n"
    // gives "99\n45\n", which holder_pid rejects.
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return fail(error_with_cause(Error::from_errno(), context));
    }
    // The lock belongs to the open file, so the descriptor moves into the result and must stay
    // open as long as the lock is needed.
    return InstanceLock(std::move(fd));
}

}  // namespace quil
