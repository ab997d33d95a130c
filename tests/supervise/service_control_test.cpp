// Service control through the stateful launchctl stand-in: a real script that starts the job's
// program as a real child, so the restart's wait for the old process is a wait for a real exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "supervise/service_control.hpp"
#include "watch_world.hpp"

namespace quil::supervise {
namespace {

using testing::WatchWorld;

// A zombie has ended: the old service is gone even when nobody has reaped it yet.
bool alive_and_not_zombie(pid_t pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

class ServiceControl : public ::testing::Test {
  protected:
    ServiceControl() {
        clock.set_auto_advance(true);
        env.tools = world.tools;
        env.note_line = [this](std::string_view line) { notes.emplace_back(line); };
        env.process_exists = alive_and_not_zombie;
    }
    ~ServiceControl() override {
        const std::string pid = testing::read_file(world.dir / "bin/launchd/pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
    // The notes without their times.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        const std::regex line(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] service restart: (.*)\n$)");
        for (const auto& n : notes) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(n, m, line)) << n;
            out.push_back(m.size() > 1 ? m[1].str() : n);
        }
        return out;
    }
    pid_t running_pid() const {
        return std::stoi(testing::read_file(world.dir / "bin/launchd/pid"));
    }

    WatchWorld world;
    testing::FakeClock clock;
    ServiceControlEnv env{.tools = platform::ToolPaths::defaults(),
                          .clock = clock,
                          .note_line = nullptr,
                          .process_exists = alive_and_not_zombie};
    std::vector<std::string> notes;
};

TEST_F(ServiceControl, RestartStopsWaitsForTheOldProcessAndStartsANewOne) {
    testing::make_script(world.dir / "bin/job", "#!/bin/sh\nexec sleep 300\n");
    testing::write_file(world.dir / "bin/launchd/program", world.dir / "bin/job");
    ASSERT_TRUE(run_launchctl({"bootstrap", "system", "/Library/LaunchDaemons/ai.quillon.dudo.plist"},
                              env));
    const pid_t old_pid = running_pid();

    ASSERT_TRUE(restart_service(env)) << testing::read_file(world.dir / "bin/launchd/calls");
    const pid_t new_pid = running_pid();
    EXPECT_NE(new_pid, old_pid);
    EXPECT_FALSE(alive_and_not_zombie(old_pid));
    const auto t = texts();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0], fmt::format("a service is loaded (pid {})", old_pid));
    EXPECT_EQ(t[1], "stop requested: accepted");
    EXPECT_TRUE(std::regex_match(t[2], std::regex(R"(the old service is gone after \d+\.\d s)")))
        << t[2];
    EXPECT_EQ(t[3], "start requested (attempt 1): accepted");
    EXPECT_EQ(t[4], fmt::format("the new service process is pid {}", new_pid));
}

TEST_F(ServiceControl, RestartOfAJobThatIsNotLoaded) {
    ASSERT_TRUE(restart_service(env));
    const auto t = texts();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[0], "no service is loaded");
    EXPECT_EQ(t[1], "stop requested: launchctl answered: " + world.dir / "bin/launchctl" +
                        " bootout system/ai.quillon.dudo failed: Boot-out failed: 3: No such process");
    EXPECT_EQ(t[2], "the old service is gone after 0.0 s");
    EXPECT_EQ(t[3], "start requested (attempt 1): accepted");
}

TEST_F(ServiceControl, LoadedWithoutAPidLine) {
    world.set_loaded(true);
    testing::write_file(world.dir / "bin/launchd/no-pid-line", "");
    ASSERT_TRUE(restart_service(env));
    const auto t = texts();
    EXPECT_EQ(t[0], "a service is loaded (pid none)");
    EXPECT_EQ(t[2], "the old service is gone after 0.0 s");
    EXPECT_EQ(t.back(), "the new service process is pid not yet known");
}

TEST_F(ServiceControl, AnOldProcessThatStaysIsStillThereAfterTheWholeWait) {
    testing::make_script(world.dir / "bin/job", "#!/bin/sh\nexec sleep 300\n");
    testing::write_file(world.dir / "bin/launchd/program", world.dir / "bin/job");
    ASSERT_TRUE(run_launchctl({"bootstrap", "system", "/Library/LaunchDaemons/ai.quillon.dudo.plist"},
                              env));
    const pid_t old_pid = running_pid();
    testing::write_file(world.dir / "bin/launchd/ignore-term", "");
    // Another user's process answers the probe with "not permitted": it counts as existing.
    env.process_exists = [](pid_t) { return true; };
    ASSERT_TRUE(restart_service(env));
    const auto t = texts();
    EXPECT_EQ(t[2], fmt::format("the old service is STILL THERE (systemd: not loaded, process {}: "
                                "exists) after 35.0 s",
                                old_pid));
    ::kill(old_pid, SIGKILL);
}

TEST_F(ServiceControl, LoadIsRetriedThreeSecondsApart) {
    testing::write_file(world.dir / "bin/launchd/bootstrap-failures", "2");
    const auto t0 = clock.steady_now();
    ASSERT_TRUE(restart_service(env));
    const auto t = texts();
    const std::string fail_note =
        "launchctl bootstrap system /Library/LaunchDaemons/ai.quillon.dudo.plist failed: "
        "Bootstrap failed: 5: Input/output error";
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[3], "start requested (attempt 1): " + world.dir / "bin/" + fail_note);
    EXPECT_EQ(t[4], "start requested (attempt 2): " + world.dir / "bin/" + fail_note);
    EXPECT_EQ(t[5], "start requested (attempt 3): accepted");
    EXPECT_EQ(t[6], "the new service process is pid not yet known");
    // Two pauses of 3 s and the 0.7 s before the last look; the wait for the old one took none.
    EXPECT_EQ(clock.steady_now() - t0, std::chrono::milliseconds(6700));
}

TEST_F(ServiceControl, EveryLoadFailingReturnsTheLastError) {
    testing::write_file(world.dir / "bin/launchd/bootstrap-failures", "99");
    auto r = restart_service(env);
    ASSERT_FALSE(r);
    EXPECT_EQ(texts().size(), 13u);
    EXPECT_NE(r.error().chain_text().find("Bootstrap failed: 5"), std::string::npos);
}

TEST_F(ServiceControl, StatusStartStopAndTheirFailures) {
    auto status = launchctl_print(env);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chain_text(),
              world.dir / "bin/launchctl" +
                  " print system/ai.quillon.dudo failed: Could not find service "
                  "\"ai.quillon.dudo\" in domain for system");
    ASSERT_TRUE(launchctl_kickstart(env));
    auto printed = launchctl_print(env);
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->rfind("system/ai.quillon.dudo = {\n", 0), 0u);
    ASSERT_TRUE(launchctl_kill_term(env));
    EXPECT_NE(world.launchd_calls().find("kickstart -k system/ai.quillon.dudo\n"
                                         "print system/ai.quillon.dudo\n"
                                         "kill TERM system/ai.quillon.dudo\n"),
              std::string::npos);

    env.tools.set(platform::Tool::Launchctl, world.dir / "bin/missing");
    auto missing = launchctl_kickstart(env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().plain_text(), "cannot run " + world.dir / "bin/missing");
}

}  // namespace
}  // namespace quil::supervise
