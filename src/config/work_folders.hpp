// Folders and files of the service: creation with the right mode and owner, atomic replacement,
// handing paths to the service account, and the walks over the service's trees.
//
// Everything here is safe against links planted in folders that the service account or a user
// can write: inside such a folder a final symbolic link is never followed, a file with more than
// one hard link is never handed over, and temporary files are created exclusively.
//
// Thread-safety: stateless but for a counter of temporary names; any number of threads and
// processes may write the same target at once (the last rename wins).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/accounts.hpp"

namespace quil {

// The access kind of every file and folder the daemon writes. The numeric order is fixed.
enum class FileAccess : std::uint8_t {
    GroupRead = 0,  // 0640 / 0700, group set to the service account's group
    Service = 1,    // 0600 / 0700, owned by the service account
    AdminOnly = 2,  // 0600 / 0700, owner unchanged
    Public = 3,     // 0644 / 0755, owned by the service account
};

[[nodiscard]] mode_t file_mode(FileAccess kind);
[[nodiscard]] mode_t folder_mode(FileAccess kind);

// The sibling a target is written through: its extension replaced by "tmp-write"
// (status.json -> status.tmp-write); a name without one gets ".tmp-write" appended.
[[nodiscard]] std::string temporary_sibling(std::string_view target);

// The name one write goes through: the temporary sibling with this process's id and a number of
// its own before "tmp-write" (status.json -> status.4242-7.tmp-write), so that writers of the
// same target never share a temporary file.
[[nodiscard]] std::string unique_temporary_sibling(std::string_view target);

// The writer's process id when `name` is a temporary file of this program's naming:
// "<name>.<pid>-<n>.tmp-write", or "<item>+<pid>-<n>+tmp-write" in the item store.
[[nodiscard]] std::optional<pid_t> temporary_writer(std::string_view name);

// Removes from the folder the regular files of that naming that no running writer can still be
// making: no process has their writer's id, or the process that has it now started after the
// file was last written (the id went to another process). A kill between the exclusive create
// and the rename leaves such a file, and since every name carries its writer's id, none is ever
// taken again. Works through the opened folder, never following a link, and looks at the
// folder's own entries only. Answers the names removed; a folder that cannot be opened has none.
[[nodiscard]] std::vector<std::string> remove_stale_temporaries(
    const std::string& folder, const platform::Accounts& accounts = platform::system_accounts());

// Creates the folder and its missing parents, sets its own mode by kind and, as administrator,
// hands it to the service account (not for AdminOnly). Every component of the path is opened
// relative to its parent; as administrator, a link inside a folder that someone other than root
// can write is never followed, whichever component it is. A shared folder that was there already
// (sticky bit set, like /tmp) is refused, never taken over.
[[nodiscard]] VoidResult create_folder(
    const std::string& path, FileAccess kind,
    const platform::Accounts& accounts = platform::system_accounts());

// Writes the bytes to a temporary sibling of its own (created exclusively), forces them to the
// device, sets mode and owner, then renames over the target. Readers see the old or the new
// content, never a mixture. On failure the old file is untouched and the temporary file is removed.
[[nodiscard]] VoidResult write_file_atomically(
    const std::string& target, std::string_view bytes, FileAccess kind,
    const platform::Accounts& accounts = platform::system_accounts());

// Changes the owner (Service, Public) and group (every kind) to the service account; succeeds
// without doing anything when there is no such account.
[[nodiscard]] VoidResult give_to_service_account(
    const std::string& path, FileAccess kind,
    const platform::Accounts& accounts = platform::system_accounts());

struct HandBackCounts {
    std::uint64_t visited = 0;
    std::uint64_t handed_back = 0;
    std::uint64_t left = 0;
};

// Hands back to the service account what an administrator's run left in the tree at `path`:
// entries owned by root or by a user id without an account. Opens `path` without following a
// link, works only through open handles, stays on its device, goes at most 12 levels deep and
// visits at most 200000 entries. Nothing is counted when the path cannot be opened, is a shared
// folder (sticky bit set, like /tmp), or there is no service account. Never fails: what it
// cannot change is counted as left.
[[nodiscard]] HandBackCounts hand_back_path(
    const std::string& path, const platform::Accounts& accounts = platform::system_accounts());

struct ForeignFolder {
    std::string path;
    uid_t owner;
};

// The first folder under `path` (itself included) whose owner is not `uid`, looking at no more
// than `budget` entries (the budget is decreased as the walk goes).
[[nodiscard]] std::optional<ForeignFolder> walk_service_folders(const std::string& path, uid_t uid,
                                                                std::uint64_t& budget);

}  // namespace quil
