// The protected folder ("secrets") and the secrets in it: operator.key, device-seal.key and the
// device keys kept from earlier identities.
//
// Layout: the folder belongs to root with the service account's group and mode 0750; every
// secret file belongs to root with that group and mode 0640. The service, after it has given up
// root, can read what it needs (the operator key while it waits for one, the device key when it
// runs without root) but can neither create, rename nor remove anything there, so nothing root
// reads from this folder can have been planted or swapped by the service account. Root refuses a
// secret that belongs to another user or that others can write.
//
// Thread-safety: stateless; callers serialize writes of one secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "platform/accounts.hpp"

namespace quil::sealing {

inline constexpr mode_t k_secrets_folder_mode = 0750;
inline constexpr mode_t k_secret_file_mode = 0640;

enum class MakeFolder { No, Yes };

// Opens the protected folder without following a link planted on the way. As root (and with
// MakeFolder::Yes, making it first when missing) it is set to root, the service account's group
// and 0750, taking back a folder an older layout gave to the service account. Any other caller
// refuses a folder that belongs to neither root nor itself, or that others can write. A missing
// folder with MakeFolder::No is the system's "No such file or directory".
[[nodiscard]] Result<UniqueFd> open_secrets_folder(const std::string& folder, MakeFolder make,
                                                   const platform::Accounts& accounts);

// The bytes of `name` in the opened protected folder: a regular file, not followed when it is a
// link, owned by root or the caller and writable by nobody else, at most `max_bytes`. Errors are
// the system's (a missing file is "No such file or directory") or the refusal, without context.
[[nodiscard]] Result<std::string> read_secret_file(int folder_fd, std::string_view name,
                                                   std::uint64_t max_bytes,
                                                   const platform::Accounts& accounts);

// Replaces `name` in the protected folder atomically with mode 0640, root's with the service
// account's group when run as root; makes the folder first.
[[nodiscard]] VoidResult write_secret_file(const std::string& folder, std::string_view name,
                                           std::string_view bytes,
                                           const platform::Accounts& accounts);

}  // namespace quil::sealing
