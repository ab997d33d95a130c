// A scratch machine for the watcher: data folders, the stateful service-control stand-in (a real
// script that starts and stops real children), a ps that can be steered, beat files the test
// writes, and a clock the test moves.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "records/beat.hpp"
#include "supervise/watch_env.hpp"

namespace quil::testing {

// A clock that runs a hook whenever someone waits on it, then jumps to the deadline: the
// watcher's 12 s second look takes no time, and the test may change the world meanwhile.
class SteppingClock final : public Clock {
  public:
    explicit SteppingClock(SystemTime start) : m_fake(start) { m_fake.set_auto_advance(true); }
    SystemTime system_now() const override { return m_fake.system_now(); }
    SteadyTime steady_now() const override { return m_fake.steady_now(); }
    bool wait_until(SteadyTime deadline, std::stop_token stop) const override {
        if (on_wait) on_wait();
        return m_fake.wait_until(deadline, std::move(stop));
    }
    void advance(Duration d) { m_fake.advance(d); }
    std::function<void()> on_wait;

  private:
    FakeClock m_fake;
};

inline std::string fixture(const std::string& name) {
    const char* src = std::getenv("QUIL_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/supervise/fixtures/" + name;
}

inline void make_script(const std::string& path, const std::string& body) {
    write_file(path, body);
    ::chmod(path.c_str(), 0755);
}

class WatchWorld {
  public:
    WatchWorld() {
        for (const char* f : {"data/public", "data/logs", "data/state", "bin/units"})
            std::filesystem::create_directories(dir / f);
        paths.config_file = dir / "data/config.toml";
        paths.secrets_dir = dir / "data/secrets";
        paths.state_dir = dir / "data/state";
        paths.models_dir = dir / "data/models";
        paths.logs_dir = dir / "data/logs";
        paths.runtime_dir = dir / "data/runtime";
        paths.public_dir = dir / "data/public";
        std::filesystem::copy_file(fixture("fake_service_control.sh"), dir / "bin/service-control");
        ::chmod((dir / "bin/service-control").c_str(), 0755);
        // ps: the table of this program's processes comes from the file "ps-table" when the
        // test wrote one, else from the real ps with every age set to "ps-age" (when written);
        // every other call goes to the real ps.
        make_script(dir / "bin/ps",
                    "#!/bin/sh\nif [ \"$1\" = -axo ]; then\n"
                    "  if [ -e '" + dir / "ps-table" + "' ]; then cat '" + dir / "ps-table" +
                        "'; exit 0; fi\n"
                    "  if [ -e '" + dir / "ps-age" + "' ]; then /usr/bin/ps \"$@\" | awk -v a=\"$(cat '" +
                        dir / "ps-age" + "')\" '{ $4 = a; print }'; exit 0; fi\n"
                    "fi\n"
                    "exec /usr/bin/ps \"$@\"\n");
        tools.set(platform::Tool::ServiceControl, dir / "bin/service-control");
        tools.set(platform::Tool::Ps, dir / "bin/ps");
    }

    [[nodiscard]] supervise::WatchEnv env(const Clock& clock, const Clock& command_clock,
                                          const std::string& own_program) const {
        return supervise::WatchEnv{.tools = tools,
                                   .clock = clock,
                                   .command_clock = command_clock,
                                   .accounts = platform::system_accounts(),
                                   .seat_record = dir / "seat0",
                                   .home_of = [this](uid_t) -> std::optional<std::string> {
                                       return dir / "home";
                                   },
                                   .system_reports_dir = std::nullopt,
                                   .proc_root = "/proc",
                                   .own_pid = ::getpid(),
                                   .own_program = own_program};
    }

    // The service-control stand-in's state.
    void set_active(bool active) const {
        if (active) {
            write_file(dir / "bin/units/active", "");
        } else {
            std::filesystem::remove(dir / "bin/units/active");
        }
    }
    void set_service_pid(pid_t pid) const {
        write_file(dir / "bin/units/pid", std::to_string(pid));
    }
    [[nodiscard]] std::string control_calls() const {
        return read_file(dir / "bin/units/calls");
    }

    void write_beat(const records::Beat& beat) const {
        write_file(paths.public_dir + "/alive", records::write_beat(beat) + "\n");
    }
    [[nodiscard]] std::string public_file(const std::string& name) const {
        return read_file(paths.public_dir + "/" + name);
    }
    [[nodiscard]] std::string watch_path(const std::string& name = "") const {
        return dir / ("data/watch" + (name.empty() ? "" : "/" + name));
    }
    [[nodiscard]] std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(paths.public_dir)) {
            const auto name = e.path().filename().string();
            if (name.rfind("hang-report-", 0) == 0) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    Paths paths;
    platform::ToolPaths tools = platform::ToolPaths::defaults();
};

}  // namespace quil::testing
