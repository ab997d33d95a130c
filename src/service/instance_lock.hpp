// One service process per data folder: the process holds an exclusive lock on the state folder's
// "service.lock" for its whole life; the file holds the holder's process id, so that a second
// process can say who is in the way.
//
// Thread-safety: take it once, on the main thread; the lock goes when the value does (or the
// process ends, however it ends).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "platform/accounts.hpp"

namespace quil {

inline constexpr std::string_view k_instance_lock_file = "service.lock";

class InstanceLock {
  public:
    explicit InstanceLock(UniqueFd fd) : m_fd(std::move(fd)) {}

  private:
    UniqueFd m_fd;
};

// Makes the state folder when missing and takes the lock without waiting. When another process
// holds it: "another service process (pid N) is already running with the state folder PATH".
// As root the lock file is created without following a link and handed to the service account,
// so the process can keep it after giving up root and a later start as that account can open it.
[[nodiscard]] Result<InstanceLock> lock_state_folder(
    const std::string& state_folder,
    const platform::Accounts& accounts = platform::system_accounts());

}  // namespace quil
