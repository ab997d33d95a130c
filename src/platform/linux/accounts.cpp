/*
 * Answers account questions from the system's user database with the reentrant lookups, each call
 * using a buffer of its own, so threads share no result storage.
 */
#include "platform/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quil::platform {
namespace {

class SystemAccounts final : public Accounts {
  public:
    std::optional<Account> find_user(std::string_view name) const override {
        const std::string n(name);
        std::vector<char> buf(16 * 1024);
        passwd pw{};
        passwd* found = nullptr;
        int rc;
        // ERANGE means the entry did not fit: the buffer doubles from 16 KiB up to 1 MiB, and an
        // entry too large even for that gives none.
        while ((rc = getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
               buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return Account{pw.pw_uid, pw.pw_gid};
    }

    bool uid_has_account(uid_t uid) const override {
        std::vector<char> buf(16 * 1024);
        passwd pw{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc != 0) return true;
        return found != nullptr;
    }

    uid_t effective_uid() const override { return geteuid(); }
};

}  // namespace

const Accounts& system_accounts() {
    // Never deleted, so the reference stays valid while other statics are destroyed at exit.
    static const SystemAccounts* accounts = new SystemAccounts;
    return *accounts;
}

}  // namespace quil::platform
