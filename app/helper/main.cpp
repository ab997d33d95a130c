// The admin helper as the app's package installs it (/usr/lib/quillon-dudo/admin-helper): run as
// root by pkexec or sudo, with the environment they give, for one verb of the app's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/admin_helper.hpp"

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fputs("admin-helper: runs as root only, through pkexec or sudo\n", stderr);
        return 64;
    }
    // Nothing of the caller's environment reaches the programs it starts but a plain search path.
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::umask(022);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quil::app::run_admin_helper(args, quil::app::PrivilegedEnv{});
}
