/*
 * Wraps the calls that change the process's user and groups, turning failures into errors taken
 * from errno. To give up root, clear the groups and set the group before the user: without root
 * the kernel refuses the first two.
 */
#include "platform/privileges.hpp"

#include <grp.h>
#include <unistd.h>

namespace quil::platform {
namespace {

class SystemPrivileges final : public Privileges {
  public:
    VoidResult clear_supplementary_groups() const override {
        if (::setgroups(0, nullptr) != 0) return fail(Error::from_errno());
        return {};
    }
    VoidResult set_group(gid_t gid) const override {
        if (::setgid(gid) != 0) return fail(Error::from_errno());
        return {};
    }
    VoidResult set_user(uid_t uid) const override {
        if (::setuid(uid) != 0) return fail(Error::from_errno());
        return {};
    }
    // Success really makes the process root again.
    bool regain_root() const override { return ::setuid(0) == 0; }
};

}  // namespace

const Privileges& system_privileges() {
    static const SystemPrivileges* p = new SystemPrivileges;
    return *p;
}

}  // namespace quil::platform
