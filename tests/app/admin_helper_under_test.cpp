// The admin helper as the tests run it: the same body as the installed program, reaching the
// scratch machine's stand-ins (apt-get, dpkg-deb, the service manager, the daemon program, the
// public folder) named in the file QUIL_HELPER_CONFIG, one "name=path" a line. It runs as the
// test's user, started by the stand-in pkexec or sudo.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "helper/admin_helper.hpp"

int main(int argc, char** argv) {
    const char* config = std::getenv("QUIL_HELPER_CONFIG");
    if (!config) {
        std::fputs("admin-helper-under-test: QUIL_HELPER_CONFIG is not set\n", stderr);
        return 64;
    }
    quil::app::PrivilegedEnv env;
    std::ifstream in(config);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        using quil::platform::Tool;
        if (key == "apt-get") env.tools.set(Tool::AptGet, value);
        if (key == "service-control") env.tools.set(Tool::ServiceControl, value);
        if (key == "ps") env.tools.set(Tool::Ps, value);
        if (key == "dpkg-deb") env.dpkg_deb = value;
        if (key == "configure") env.configure_program = value;
        if (key == "service") env.service_program = value;
        if (key == "marker") env.marker_path = value;
        if (key == "public") env.public_folder = value;
        if (key == "staging") env.staging_root = value;
    }
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quil::app::run_admin_helper(args, env);
}
