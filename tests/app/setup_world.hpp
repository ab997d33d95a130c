// A scratch machine for the privileged part: the person's folder, a stand-in pkexec (approve,
// cancel, deny, no agent) and sudo, the stand-in installer unpacking tar packages into a scratch
// prefix, a package whose daemon program runs the real `configure` on a scratch data folder and
// restarts the service through the fake service manager, and the app's PrivilegedEnv pointing at
// all of it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/fake_launchctl.hpp"
#include "fakes/map_environment.hpp"
#include "platform/process.hpp"
#include "setup/privileged_install.hpp"
#include "supervise/install_world.hpp"

namespace quil::testing {

class SetupWorld {
  public:
    SetupWorld() : launchctl(world.dir) {
        for (const char* f : {"home", "public", "run", "pkgroot/bin"}) {
            std::filesystem::create_directories(world.dir / f);
        }
        env.set("HOME", world.dir / "home");
        const std::string real = platform::executable_folder() + "/../bin/quillon-dudo";
        // `service restart` waits while the file "hold-restart" exists, so that a test can look
        // at the page while a step runs.
        executable(world.dir / "pkgroot/bin/quillon-edge",
                   "case \"$1\" in\n"
                   "configure) QUIL_DATA_DIR='" + world.dir / "data" + "' exec '" + real + "' \"$@\" ;;\n"
                   "service) [ \"$2\" = restart ] || exit 64\n"
                   "  while [ -e '" + world.dir / "hold-restart" + "' ]; do sleep 0.05; done\n"
                   "  '" + launchctl.path() + "' bootout system/ai.quillon.dudo\n"
                   "  exec '" + launchctl.path() + "' bootstrap system /Library/LaunchDaemons/ai.quillon.dudo.plist ;;\n"
                   "esac\nexit 64\n");
        executable(world.dir / "bin/pkexec",
                   "echo \"$@\" > '" + world.dir / "pkexec-args" + "'\n"
                   "case $(cat '" + world.dir / "pkexec-mode" + "') in\n"
                   "approve) exec \"$@\" ;;\n"
                   "cancel) echo 'Error executing command as another user: Request dismissed' >&2; exit 126 ;;\n"
                   "deny) echo 'Error executing command as another user: Not authorized' >&2; exit 127 ;;\n"
                   "noagent) echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127 ;;\n"
                   "esac\n");
        executable(world.dir / "bin/sudo", "[ \"$1\" = -n ] || exit 64\nshift\nexec \"$@\"\n");
        mode("approve");

        penv.tools.set(platform::Tool::Pkexec, world.dir / "bin/pkexec");
        penv.tools.set(platform::Tool::Sudo, world.dir / "bin/sudo");
        penv.tools.set(platform::Tool::Installer, world.dir / "bin/installer");
        penv.tools.set(platform::Tool::Launchctl, launchctl.path());
        penv.configure_program = world.dir / "prefix/bin/quillon-edge";
        penv.service_program = world.dir / "prefix/bin/quillon-edge";
        penv.marker_path = world.dir / "run/setup-marker";
        penv.public_folder = world.dir / "public";
        penv.env = &env;
        penv.prompt_delay = std::chrono::milliseconds(0);
        write_file(launchctl_state(), "not_loaded\n");
    }

    static void executable(const std::string& path, const std::string& body) {
        write_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    static bool exists(const std::string& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0;
    }

    void mode(const std::string& m) const { write_file(world.dir / "pkexec-mode", m + "\n"); }
    [[nodiscard]] std::string launchctl_state() const { return world.dir / "launchctl-fake/state"; }
    [[nodiscard]] std::string app_folder() const { return world.dir / "home/.local/state/Quillon Dudo"; }
    [[nodiscard]] std::string log_path() const { return app_folder() + "/setup.log"; }
    [[nodiscard]] std::string log() const { return exists(log_path()) ? read_file(log_path()) : ""; }

    // A tar package under a name with blanks, quotes and command substitutions in it.
    [[nodiscard]] std::string package() const {
        const std::string out =
            world.dir / "work/pkg 'one' \"two\" $(touch pwned) `touch pwned2`.tar";
        (void)app::run_shell_capture("/bin/tar", {"-cf", out, "-C", world.dir / "pkgroot", "bin"});
        if (!exists(out)) throw std::runtime_error("tar failed");
        return out;
    }

    [[nodiscard]] std::vector<std::string> key_files() const {
        std::vector<std::string> out;
        if (!exists(app_folder())) return out;
        for (const auto& e : std::filesystem::directory_iterator(app_folder())) {
            if (e.path().filename().string().rfind("quillon-edge-key-", 0) == 0) out.push_back(e.path());
        }
        return out;
    }

    InstallWorld world;
    FakeLaunchctl launchctl;
    MapEnvironment env;
    app::PrivilegedEnv penv;
};

}  // namespace quil::testing
