// A scratch machine for the privileged part: the person's folder, a stand-in pkexec (approve,
// cancel, deny, no agent) and sudo, a stand-in apt-get that unpacks Debian packages into a
// scratch prefix with the real dpkg-deb, a real Debian package whose daemon program runs the real
// `configure` on a scratch data folder and restarts the service through the fake service
// manager, and the app's PrivilegedEnv pointing at all of it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/fake_service_control.hpp"
#include "fakes/map_environment.hpp"
#include "platform/process.hpp"
#include "setup/privileged_install.hpp"
#include "supervise/install_world.hpp"

namespace quil::testing {

class SetupWorld {
  public:
    SetupWorld() : control(world.dir) {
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
                   "  '" + control.path() + "' stop ai.quillon.dudo.service\n"
                   "  exec '" + control.path() + "' start ai.quillon.dudo.service ;;\n"
                   "esac\nexit 64\n");
        // As the real ones do, pkexec starts the program in root's home folder and both give it
        // a clean environment.
        const std::string clean_env = "exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        executable(world.dir / "bin/pkexec",
                   "echo \"$@\" > '" + world.dir / "pkexec-args" + "'\n"
                   "case $(cat '" + world.dir / "pkexec-mode" + "') in\n"
                   "approve) cd / && " + clean_env + " PKEXEC_UID=$(id -u) \"$@\" ;;\n"
                   "cancel) echo 'Error executing command as another user: Request dismissed' >&2; exit 126 ;;\n"
                   "deny) echo 'Error executing command as another user: Not authorized' >&2; exit 127 ;;\n"
                   "noagent) echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127 ;;\n"
                   "esac\n");
        executable(world.dir / "bin/sudo",
                   "[ \"$1\" = -n ] || exit 64\nshift\n" + clean_env + " \"$@\"\n");
        // apt-get as far as the setup meets it: it echoes how it was called, takes a file only
        // when the argument begins with "/", "./" or "../" and ends in ".deb" (anything else is
        // a package name it cannot find here), asks before it installs unless told "-y" (and
        // gives up on a closed standard input), and ends with the status in apt-get-exit.
        executable(world.dir / "bin/apt-get",
                   "echo \"apt-get $* (DEBIAN_FRONTEND=$DEBIAN_FRONTEND)\"\n"
                   "if [ -e /proc/$$/fd/4 ]; then\n"
                   "  echo 'E: the key reached the package' >&2; exit 70\n"
                   "fi\n"
                   "[ \"$1\" = install ] || exit 64\n"
                   "shift; yes=; pkg=\n"
                   "while [ $# -gt 0 ]; do\n"
                   "  case \"$1\" in\n"
                   "    -y|--yes|--assume-yes) yes=1 ;; -o) shift ;; -*) ;; *) pkg=\"$1\" ;;\n"
                   "  esac\n"
                   "  shift\n"
                   "done\n"
                   "case \"$pkg\" in /*.deb|./*.deb|../*.deb) ;;\n"
                   "  *) echo \"E: Unable to locate package $pkg\" >&2; exit 100 ;; esac\n"
                   "dpkg-deb -f \"$pkg\" Package >/dev/null 2>&1 ||"
                   " { echo \"E: Unsupported file $pkg given on commandline\" >&2; exit 100; }\n"
                   "[ -n \"$yes\" ] || { printf 'Do you want to continue? [Y/n] ';"
                   " read answer || { echo Abort.; exit 1; }; }\n"
                   "dpkg-deb -x \"$pkg\" '" + world.dir / "prefix" + "' || exit 100\n"
                   "exit $(cat '" + world.dir / "apt-get-exit" + "' 2>/dev/null || echo 0)\n");
        mode("approve");

        penv.tools.set(platform::Tool::Pkexec, world.dir / "bin/pkexec");
        penv.tools.set(platform::Tool::Sudo, world.dir / "bin/sudo");
        penv.tools.set(platform::Tool::AptGet, world.dir / "bin/apt-get");
        penv.tools.set(platform::Tool::ServiceControl, control.path());
        penv.configure_program = world.dir / "prefix/bin/quillon-edge";
        penv.service_program = world.dir / "prefix/bin/quillon-edge";
        penv.marker_path = world.dir / "run/setup-marker";
        penv.public_folder = world.dir / "public";
        penv.env = &env;
        penv.prompt_delay = std::chrono::milliseconds(0);
        write_file(control_state(), "stopped\n");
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
    [[nodiscard]] std::string control_state() const { return world.dir / "service-control-fake/state"; }
    [[nodiscard]] std::string app_folder() const { return world.dir / "home/.local/state/Quillon Dudo"; }
    [[nodiscard]] std::string log_path() const { return app_folder() + "/setup.log"; }
    [[nodiscard]] std::string log() const { return exists(log_path()) ? read_file(log_path()) : ""; }

    // A Debian package under a name with blanks, quotes and command substitutions in it.
    [[nodiscard]] std::string package() const {
        const std::string out =
            world.dir / "work/pkg 'one' \"two\" $(touch pwned) `touch pwned2`.deb";
        if (!exists(out)) {
            std::filesystem::create_directories(world.dir / "pkgroot/DEBIAN");
            ::chmod((world.dir / "pkgroot/DEBIAN").c_str(), 0755);  // dpkg-deb's rule
            write_file(world.dir / "pkgroot/DEBIAN/control",
                       "Package: quillon-dudo\nVersion: 0.7.5\nArchitecture: amd64\n"
                       "Maintainer: Quillon <dudo@quillon.invalid>\nDescription: test package\n"
                       " The daemon program only.\n");
            (void)app::run_shell_capture(
                "/usr/bin/dpkg-deb", {"--root-owner-group", "-b", world.dir / "pkgroot", out});
        }
        if (!exists(out)) throw std::runtime_error("dpkg-deb failed");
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
    FakeServiceControl control;
    MapEnvironment env;
    app::PrivilegedEnv penv;
};

}  // namespace quil::testing
