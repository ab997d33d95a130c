// The service's own account and work folder: items an administrator's run left are handed back
// to `_quillonedge`, the process gives up root for good, and the work folder (TMPDIR) is emptied
// and made again, or moved aside when it cannot be emptied.
//
// Thread-safety: stateless; each function is meant for the start-up thread (the drop changes
// every thread of the process).
#pragma once

#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/paths.hpp"
#include "config/work_folders.hpp"
#include "platform/accounts.hpp"
#include "platform/privileges.hpp"

namespace quil {

// The target under which the service's diagnostic events are logged.
inline constexpr std::string_view k_service_target = "quillon_dudo::service";

// Becomes the service account: supplementary groups cleared, then the group, then the user,
// then a test that root cannot be regained. True when it switched, false when the process was
// not running as root (nothing to do).
[[nodiscard]] Result<bool> drop_to_service_account(
    const platform::Accounts& accounts = platform::system_accounts(),
    const platform::Privileges& privileges = platform::system_privileges());

// The work folder: "work" in the state folder.
[[nodiscard]] std::string work_folder_path(const std::string& state_folder);
// "work.stale-" + "%Y%m%dT%H%M%SZ" + "-" + pid.
[[nodiscard]] std::string stale_work_folder_name(Clock::SystemTime now, pid_t pid);

// Removes earlier moved-aside work folders, empties the work folder (moving it aside when that
// fails) and creates it again with mode 0700. Removal never follows a link.
[[nodiscard]] VoidResult prepare_work_folder(
    const std::string& state_folder, const Clock& clock = system_clock(),
    const platform::Accounts& accounts = platform::system_accounts());

// Hands what root or an account-less user owns in the state and models folders to the service
// account, tracing each folder where something was found; the sums of both. Never fails.
[[nodiscard]] HandBackCounts hand_back_folders(
    const Paths& paths, const platform::Accounts& accounts = platform::system_accounts());

}  // namespace quil
