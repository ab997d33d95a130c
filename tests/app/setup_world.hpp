// A scratch machine for the privileged part: the person's folder, a stand-in pkexec (approve,
// cancel, deny, no agent, or wait at the prompt until released) and sudo (which runs what it is
// given only where "sudo-list" says a password is not needed), the admin helper's body on all of
// it (admin-helper-under-test, reading its places from "helper-config"), a stand-in apt-get that unpacks Debian packages into a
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
        // a clean environment (here with the helper's places).
        const std::string clean_env = "exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QUIL_HELPER_CONFIG='" +
                                      world.dir / "helper-config" + "'";
        // "wait" holds the prompt open (as a person who has not answered yet) until the file
        // "release" appears, then approves.
        executable(world.dir / "bin/pkexec",
                   "[ \"$1\" = --disable-internal-agent ] || { echo 'pkexec: the app must not use the text agent' >&2; exit 64; }\n"
                   "shift\n"
                   "echo \"$@\" > '" + world.dir / "pkexec-args" + "'\n"
                   "case $(cat '" + world.dir / "pkexec-mode" + "') in\n"
                   "wait) echo $$ > '" + world.dir / "pkexec-waiting" + "'\n"
                   "  while [ ! -e '" + world.dir / "release" + "' ]; do sleep 0.05; done\n"
                   "  cd / && " + clean_env + " PKEXEC_UID=$(id -u) \"$@\" ;;\n"
                   "approve) cd / && " + clean_env + " PKEXEC_UID=$(id -u) \"$@\" ;;\n"
                   "cancel) echo 'Error executing command as another user: Request dismissed' >&2; exit 126 ;;\n"
                   "deny) echo 'Error executing command as another user: Not authorized' >&2\n"
                   "  printf '\\nThis incident has been reported.\\n' >&2; exit 127 ;;\n"
                   "noagent) echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127 ;;\n"
                   "esac\n");
        executable(world.dir / "bin/sudo",
                   "[ \"$1\" = -n ] || exit 64\nshift\n"
                   "if [ \"$1\" = -l ]; then\n"
                   "  [ \"$(cat '" + world.dir / "sudo-list" + "' 2>/dev/null)\" = nopasswd ] && { echo \"$2\"; exit 0; }\n"
                   "  echo 'sudo: a password is required' >&2; exit 1\n"
                   "fi\n"
                   "echo \"$@\" > '" + world.dir / "sudo-args" + "'\n" +
                   clean_env + " \"$@\"\n");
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
                   "shift; yes=\n"
                   "for a do\n"
                   "  shift\n"
                   "  case \"$a\" in\n"
                   "    -y|--yes|--assume-yes) yes=1 ;; -o) skip=1 ;; -*) ;;\n"
                   "    *) if [ -n \"$skip\" ]; then skip=; else set -- \"$@\" \"$a\"; fi ;;\n"
                   "  esac\n"
                   "done\n"
                   "for pkg do\n"
                   "  case \"$pkg\" in /*.deb|./*.deb|../*.deb) ;;\n"
                   "    *) echo \"E: Unable to locate package $pkg\" >&2; exit 100 ;; esac\n"
                   "  dpkg-deb -f \"$pkg\" Package >/dev/null 2>&1 ||"
                   " { echo \"E: Unsupported file $pkg given on commandline\" >&2; exit 100; }\n"
                   "done\n"
                   "[ -n \"$yes\" ] || { printf 'Do you want to continue? [Y/n] ';"
                   " read answer || { echo Abort.; exit 1; }; }\n"
                   "for pkg do dpkg-deb -x \"$pkg\" '" + world.dir / "prefix" + "' || exit 100; done\n"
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
        penv.helper = platform::executable_folder() + "/admin-helper-under-test";
        penv.staging_root = world.dir / "run";
        write_helper_config();
        write_file(control_state(), "stopped\n");
    }

    // The helper's places, from `penv`: again after a test changes them.
    void write_helper_config() const {
        write_file(world.dir / "helper-config",
                   "apt-get=" + penv.tools.path(platform::Tool::AptGet) + "\n" +
                   "service-control=" + penv.tools.path(platform::Tool::ServiceControl) + "\n" +
                   "ps=" + penv.tools.path(platform::Tool::Ps) + "\n" +
                   "dpkg-deb=" + penv.dpkg_deb + "\n" +
                   "configure=" + penv.configure_program + "\n" +
                   "service=" + penv.service_program + "\n" +
                   "marker=" + penv.marker_path + "\n" +
                   "public=" + penv.public_folder + "\n" +
                   "staging=" + penv.staging_root + "\n");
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
