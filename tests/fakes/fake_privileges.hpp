// A privilege switch that records what was asked and fails where the test says.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "platform/privileges.hpp"

namespace quil::testing {

class FakePrivileges final : public platform::Privileges {
  public:
    // Which call fails with EPERM: "setgroups", "setgid", "setuid", or none.
    std::string failing;
    bool root_comes_back = false;
    mutable std::vector<std::string> calls;

    VoidResult clear_supplementary_groups() const override { return step("setgroups"); }
    VoidResult set_group(gid_t gid) const override { return step("setgid", std::to_string(gid)); }
    VoidResult set_user(uid_t uid) const override { return step("setuid", std::to_string(uid)); }
    bool regain_root() const override {
        calls.push_back("regain");
        return root_comes_back;
    }

  private:
    VoidResult step(const std::string& name, const std::string& arg = {}) const {
        calls.push_back(arg.empty() ? name : name + " " + arg);
        if (failing == name) return fail(Error::from_os(EPERM));
        return {};
    }
};

}  // namespace quil::testing
