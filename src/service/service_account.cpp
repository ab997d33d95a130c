/*
 * Gives up root for the service account and sets up an empty, private `work` folder for the new
 * run. The functions keep no state between calls and learn about users through the Accounts and
 * Privileges objects passed in. Preparing the folder holds one descriptor of the state folder and
 * removes, renames and creates relative to it. A failed drop or a folder that cannot be made goes
 * back to the caller as an error, while an old folder that had to be moved aside is only reported.
 */
#include "service/service_account.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

// Both the naming and the clean-up at the next start use this prefix; after a change, folders
// carrying the old one would no longer be found.
constexpr std::string_view k_stale_prefix = "work.stale-";
constexpr unsigned k_max_remove_depth = 256;
constexpr std::uint64_t k_owner_walk_budget = 10000;

// Adds the foreign owner that the walk found to a removal error. The text begins with "; " so that
// it can be appended as it is, and is empty when nothing was found. The walk takes its budget by
// reference, hence the fresh local copy.
std::string owner_note(const std::string& work, uid_t euid) {
    std::uint64_t budget = k_owner_walk_budget;
    const auto found = walk_service_folders(work, euid, budget);
    if (!found) return {};
    return fmt::format("; {} belongs to user id {}, the service runs as user id {}", found->path,
                       found->owner, euid);
}

}  // namespace

Result<bool> drop_to_service_account(const platform::Accounts& accounts,
                                     const platform::Privileges& privileges) {
    if (accounts.effective_uid() != 0) return false;
    const auto account = accounts.service_account();
    if (!account) {
        return fail(format_error("service account {} does not exist", platform::k_service_account));
    }
    // The order matters: changing groups needs root, which set_user gives away, so the user comes
    // last. A failure part way returns with the earlier steps still in effect.
    if (auto r = privileges.clear_supplementary_groups(); !r) {
        return fail(error_with_cause(std::move(r).error(), [] { return "setgroups failed"; }));
    }
    if (auto r = privileges.set_group(account->gid); !r) {
        return fail(error_with_cause(std::move(r).error(), [] { return "setgid failed"; }));
    }
    if (auto r = privileges.set_user(account->uid); !r) {
        return fail(error_with_cause(std::move(r).error(), [] { return "setuid failed"; }));
    }
    // Success of the three calls is not taken as proof: if root can be had again, the drop counts
    // as failed.
    if (privileges.regain_root()) return fail(format_error("privileges could be regained"));
    return true;
}

std::string work_folder_path(const std::string& state_folder) {
    return join_path(state_folder, "work");
}

std::string stale_work_folder_name(Clock::SystemTime now, pid_t pid) {
    // Rounded down to whole seconds, in UTC. struct tm counts years from 1900 and months from 0,
    // so 5 March 2025, 07:08:09 has tm_year 125 and tm_mon 2, and with pid 42 gives
    // work.stale-20250305T070809Z-42.
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}", k_stale_prefix, tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, pid);
}

VoidResult prepare_work_folder(const std::string& state_folder, const Clock& clock,
                               const platform::Accounts& accounts) {
    const std::string work = work_folder_path(state_folder);
    UniqueFd state(::open(state_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!state.ok()) {
        const int err = errno;
        return fail(error_with_cause(Error::from_os(err), [&] { return "cannot create " + work; }));
    }

    // What an earlier start moved aside lives until this start.
    if (auto names = list_folder(state.get())) {
        for (const auto& name : *names) {
            if (starts_with(name, k_stale_prefix)) {
                (void)remove_tree_at(state.get(), name, k_max_remove_depth);
            }
        }
    }

    auto removed = remove_tree_at(state.get(), "work", k_max_remove_depth);
    // ENOENT means there was no folder to empty, which is fine. Any other error leads to the
    // rename, which frees the name `work`.
    if (!removed && removed.error().os_error() != ENOENT) {
        const std::string removal_error = removed.error().chain_text();
        // Looked up before the rename, because the walk starts from the old path.
        const std::string note = owner_note(work, accounts.effective_uid());
        const std::string aside_name = stale_work_folder_name(clock.system_now(), ::getpid());
        const std::string aside = join_path(state_folder, aside_name);
        if (::renameat(state.get(), "work", state.get(), aside_name.c_str()) != 0) {
            const std::string rename_error = Error::from_errno().chain_text();
            return fail(format_error("cannot empty {}{} (and it cannot be moved aside: {})", work,
                                     note, rename_error));
        }
        trace_line(fmt::format(
            "work folder: {} could not be emptied ({}{}); it was moved aside to {} and a new one "
            "is made",
            work, removal_error, note, aside));
        diag::warn(k_service_target,
                   fmt::format("the work folder could not be emptied ({}{}): moved aside",
                               removal_error, note),
                   {{"folder", work}, {"aside", aside}});
    }

    // The name must be free by now: mkdirat fails with EEXIST on anything still there, so old
    // contents are not taken over.
    if (::mkdirat(state.get(), "work", 0700) != 0) {
        const int err = errno;
        return fail(error_with_cause(Error::from_os(err), [&] { return "cannot create " + work; }));
    }
    return {};
}

HandBackCounts hand_back_folders(const Paths& paths, const platform::Accounts& accounts) {
    HandBackCounts total;
    if (!accounts.service_account()) return total;
    for (const std::string* folder : {&paths.state_dir, &paths.models_dir}) {
        const HandBackCounts counts = hand_back_path(*folder, accounts);
        // Summed before the skip below, so a folder with nothing to report still counts as
        // visited.
        total.visited += counts.visited;
        total.handed_back += counts.handed_back;
        total.left += counts.left;
        if (counts.handed_back == 0 && counts.left == 0) continue;
        trace_line(fmt::format(
            "folders: {} item(s) in {} belonged to the administrator account or to no account and "
            "were handed back to the service account; {} left as they are",
            counts.handed_back, *folder, counts.left));
        diag::warn(
            k_service_target,
            "items of the administrator account or of no account in the service's folder",
            {{"folder", *folder}, {"handed_back", counts.handed_back}, {"left", counts.left}});
    }
    return total;
}

}  // namespace quil
