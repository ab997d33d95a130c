// A scratch machine for installations: data folders, stand-ins for apt-get and dpkg that unpack a
// tar package into a scratch install prefix, a service-control stand-in that logs its calls, and
// packages made with tar. (The real apt-get and dpkg install the real packages in the system
// test, tests/system.)
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/paths.hpp"
#include "fakes/temp_dir.hpp"
#include "supervise/package_install.hpp"

namespace quil::testing {

class InstallWorld {
  public:
    InstallWorld() {
        for (const char* f : {"data/public", "data/state", "prefix", "work", "bin"})
            std::filesystem::create_directories(dir / f);
        paths.config_file = dir / "data/config.toml";
        paths.secrets_dir = dir / "data/secrets";
        paths.state_dir = dir / "data/state";
        paths.models_dir = dir / "data/models";
        paths.logs_dir = dir / "data/logs";
        paths.runtime_dir = dir / "data/runtime";
        paths.public_dir = dir / "data/public";
        // apt-get and dpkg print what they were given and the environment variables an
        // installer run cares about, unpack the last argument into the prefix, say what
        // installer-says holds (on standard error), and end with the status written in
        // installer-exit (0 when absent).
        const std::string installer_body =
            "echo \"$(basename \"$0\") $*\"\n"
            "echo \"DEBIAN_FRONTEND=$DEBIAN_FRONTEND PATH=$PATH${QUIL_DATA_DIR:+ QUIL_DATA_DIR}\"\n"
            "for last; do :; done\n"
            "tar -xf \"$last\" -C '" + dir / "prefix" + "' || exit 65\n"
            "echo unpacked >&2\n"
            // What a real package's postinst does: ask the service manager to restart the
            // service with the new program.
            "if [ -x '" + dir / "prefix/scripts/postinstall" + "' ]; then '" +
                dir / "prefix/scripts/postinstall" + "' '" + dir / "bin/service-control" +
                "' || exit 66; fi\n"
            "cat '" + dir / "installer-says" + "' >&2 2>/dev/null\n"
            "exit $(cat '" + dir / "installer-exit" + "' 2>/dev/null || echo 0)\n";
        // apt-get's simulation (install -s) prints what plan-says holds and ends with the
        // status in plan-exit (0 when absent); it changes nothing.
        script("apt-get", "[ \"$1\" = install ] || exit 64\n"
                          "if [ \"$2\" = -s ]; then\n"
                          "  cat '" + dir / "plan-says" + "' 2>/dev/null\n"
                          "  exit $(cat '" + dir / "plan-exit" + "' 2>/dev/null || echo 0)\n"
                          "fi\n" + installer_body);
        script("dpkg", "case \" $* \" in *' -i '*) ;; *) exit 64 ;; esac\n" + installer_body);
        // service-control: every call is logged; status succeeds while the file "running"
        // exists, start ends with the status in start-exit (0 when absent).
        script("service-control", "echo \"$*\" >> '" + dir / "service-control.log" + "'\n"
                                  "case \"$1\" in\n"
                                  "status) [ -e '" + dir / "running" + "' ] || exit 3 ;;\n"
                                  "start) exit $(cat '" + dir / "start-exit" +
                                      "' 2>/dev/null || echo 0) ;;\n"
                                  "esac\n");
        env.tools.set(platform::Tool::AptGet, dir / "bin/apt-get");
        env.tools.set(platform::Tool::Dpkg, dir / "bin/dpkg");
        env.tools.set(platform::Tool::ServiceControl, dir / "bin/service-control");
        env.marker_path = dir / "marker";
    }

    // A tar package holding bin/quillon-edge with `program` as its content and, when asked, a
    // postinstall step that restarts the service.
    std::string make_package(const std::string& name, const std::string& program,
                             bool restarts_service = false) {
        const std::string root = dir / ("pkgroot-" + name);
        std::filesystem::create_directories(root + "/bin");
        write_file(root + "/bin/quillon-edge", program);
        std::string parts = "bin";
        if (restarts_service) {
            std::filesystem::create_directories(root + "/scripts");
            write_file(root + "/scripts/postinstall",
                       "#!/bin/sh\nexec \"$1\" restart ai.quillon.dudo.service\n");
            ::chmod((root + "/scripts/postinstall").c_str(), 0755);
            parts += " scripts";
        }
        const std::string out = dir / ("work/" + name);
        const std::string cmd = "tar -cf '" + out + "' -C '" + root + "' " + parts;
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed");
        return out;
    }

    // The first two lines apt-get prints for a package: its arguments and the environment.
    [[nodiscard]] static std::string apt_get_lines(const std::string& package,
                                                   bool move_back = false) {
        return std::string("apt-get install -y -q --no-remove ") +
               (move_back ? "--allow-downgrades " : "") +
               "-o DPkg::Lock::Timeout=120 -o "
               "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold " +
               package +
               "\nDEBIAN_FRONTEND=noninteractive "
               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
    }

    [[nodiscard]] std::string installed_program() const {
        const std::string p = dir / "prefix/bin/quillon-edge";
        return std::filesystem::exists(p) ? read_file(p) : "";
    }
    [[nodiscard]] std::string control_calls() const {
        const std::string p = dir / "service-control.log";
        return std::filesystem::exists(p) ? read_file(p) : "";
    }
    [[nodiscard]] std::string install_log() const {
        return read_file(supervise::updates_folder(paths) + "/install.log");
    }

    TempDir dir;
    Paths paths;
    supervise::InstallEnv env;

  private:
    void script(const std::string& name, const std::string& body) {
        const std::string p = dir / ("bin/" + name);
        write_file(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
    }
};

}  // namespace quil::testing
