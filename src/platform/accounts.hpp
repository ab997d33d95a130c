// User and group lookup: the service account and the owners met while walking folders.
//
// Thread-safety: implementations are stateless and safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace quil::platform {

// The service's own account; a real system user on this platform.
inline constexpr std::string_view k_service_account = "_quillonedge";

struct Account {
    uid_t uid;
    gid_t gid;
};

class Accounts {
  public:
    virtual ~Accounts() = default;
    // The account of that name, looked up afresh on each call; none when there is no such user.
    [[nodiscard]] virtual std::optional<Account> find_user(std::string_view name) const = 0;
    // Whether the user database has an account for `uid`. A lookup error counts as having one,
    // so an unreadable database never makes files look orphaned.
    [[nodiscard]] virtual bool uid_has_account(uid_t uid) const = 0;
    [[nodiscard]] virtual uid_t effective_uid() const = 0;

    [[nodiscard]] bool running_as_admin() const { return effective_uid() == 0; }
    [[nodiscard]] std::optional<Account> service_account() const {
        return find_user(k_service_account);
    }
};

// The system's user database (getpwnam_r / getpwuid_r) and geteuid.
const Accounts& system_accounts();

}  // namespace quil::platform
