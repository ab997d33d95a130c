// An account database the test writes: which names exist, which uids have accounts, who we are.
#pragma once

#include <map>
#include <set>
#include <string>

#include "platform/accounts.hpp"

namespace quil::testing {

class FakeAccounts final : public platform::Accounts {
  public:
    std::map<std::string, platform::Account, std::less<>> users;
    std::set<uid_t> uids_with_accounts;
    uid_t euid = 0;

    std::optional<platform::Account> find_user(std::string_view name) const override {
        const auto it = users.find(name);
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    bool uid_has_account(uid_t uid) const override { return uids_with_accounts.count(uid) > 0; }
    uid_t effective_uid() const override { return euid; }
};

}  // namespace quil::testing
