// Switching the process's user and groups: the one-way drop from root to the service account.
//
// Each call changes every thread of the process. Thread-safety: callable from any thread, but
// the drop is meant for start-up, before other threads depend on the identity.
#pragma once

#include <sys/types.h>

#include "base/error.hpp"

namespace quil::platform {

class Privileges {
  public:
    virtual ~Privileges() = default;
    // Sets the supplementary group list to empty.
    [[nodiscard]] virtual VoidResult clear_supplementary_groups() const = 0;
    // Real, effective and saved group id.
    [[nodiscard]] virtual VoidResult set_group(gid_t gid) const = 0;
    // Real, effective and saved user id.
    [[nodiscard]] virtual VoidResult set_user(uid_t uid) const = 0;
    // Tries to become root again; true when that worked (which after a proper drop it must not).
    [[nodiscard]] virtual bool regain_root() const = 0;
};

// setgroups, setgid, setuid.
const Privileges& system_privileges();

}  // namespace quil::platform
