// Service control through the stateful service-control stand-in: a real script that starts the
// unit's program as a real child, so the restart's wait for the old process is a wait for a real
// exit.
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
    // Linux puts the state letter right after the command name in parentheses: "4321 (sleep) S 1"
    // is a sleeping process, "4321 (sleep) Z 1" a zombie.
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The last ')' is the one to look for, since a command name may itself hold spaces and
    // parentheses while the fields after it hold none.
    const auto close = stat.rfind(')');
    // The letter stands two places past the ')'. Text too short to hold it counts as alive, so a
    // state that cannot be read does not pass for an exit.
    return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// Files under bin/units steer the script: `program` names what a start launches, `pid` holds the
// child's pid, and others, such as `start-failures`, make a call go wrong in a chosen way.
class ServiceControl : public ::testing::Test {
  protected:
    ServiceControl() {
        clock.set_auto_advance(true);
        env.tools = world.tools;
        env.note_line = [this](std::string_view line) { notes.emplace_back(line); };
        env.process_exists = alive_and_not_zombie;
    }
    // A test may leave its `sleep 300` running. The pid is read in this body because `world` and
    // its folder are destroyed after it.
    ~ServiceControl() override {
        const std::string pid = testing::read_file(world.dir / "bin/units/pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
    // The notes without their times.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        // The whole note has to match: a UTC time with milliseconds, the prefix, and one newline
        // at the end. Only the text between the prefix and the newline is captured.
        const std::regex line(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] service restart: (.*)\n$)");
        for (const auto& n : notes) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(n, m, line)) << n;
            // A note that does not match leaves `m` empty. It is kept as it came, so the places of
            // the later notes, which the tests index, do not shift.
            out.push_back(m.size() > 1 ? m[1].str() : n);
        }
        return out;
    }
    // Call this after a start that launched a program: with no pid in the file std::stoi throws.
    pid_t running_pid() const {
        return std::stoi(testing::read_file(world.dir / "bin/units/pid"));
    }

    WatchWorld world;
    testing::FakeClock clock;
    // `clock` is declared before this member because the initializer uses it. The tools and the
    // note sink given here are replaced in the constructor's body.
    ServiceControlEnv env{.tools = platform::ToolPaths::defaults(),
                          .clock = clock,
                          .note_line = nullptr,
                          .process_exists = alive_and_not_zombie};
    std::vector<std::string> notes;
};

TEST_F(ServiceControl, RestartStopsWaitsForTheOldProcessAndStartsANewOne) {
    // `exec` turns the shell into the sleep under the same pid, so a signal to that pid ends the
    // job itself and leaves no child behind.
    testing::make_script(world.dir / "bin/job", "#!/bin/sh\nexec sleep 300\n");
    testing::write_file(world.dir / "bin/units/program", world.dir / "bin/job");
    ASSERT_TRUE(run_service_control({"start", "ai.quillon.dudo.service"}, env));
    const pid_t old_pid = running_pid();

    ASSERT_TRUE(restart_service(env)) << testing::read_file(world.dir / "bin/units/calls");
    const pid_t new_pid = running_pid();
    EXPECT_NE(new_pid, old_pid);
    EXPECT_FALSE(alive_and_not_zombie(old_pid));
    const auto t = texts();
    // One note each for the state found, the stop, the wait, the start and the new pid.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0], fmt::format("a service is loaded (pid {})", old_pid));
    EXPECT_EQ(t[1], "stop requested: accepted");
    // The time is matched by pattern, because a real process takes its own time to exit.
    EXPECT_TRUE(std::regex_match(t[2], std::regex(R"(the old service is gone after \d+\.\d s)")))
        << t[2];
    EXPECT_EQ(t[3], "start requested (attempt 1): accepted");
    EXPECT_EQ(t[4], fmt::format("the new service process is pid {}", new_pid));
}

TEST_F(ServiceControl, RestartOfAUnitThatDoesNotRun) {
    ASSERT_TRUE(restart_service(env));
    const auto t = texts();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[0], "no service is loaded");
    EXPECT_EQ(t[1], "stop requested: accepted");
    // With no old process and no loaded unit the first look already ends the wait.
    EXPECT_EQ(t[2], "the old service is gone after 0.0 s");
    EXPECT_EQ(t[3], "start requested (attempt 1): accepted");
}

// What waiting cannot change is not tried again: the unit is not installed (and, the same way,
// systemd is not running or the tool refuses the call).
TEST_F(ServiceControl, AUnitThatIsNotInstalledIsNotStartedAgainAndAgain) {
    testing::write_file(world.dir / "bin/units/not-installed", "");
    // Compared with the clock at the end: a pause between attempts or before a last look would
    // have moved it.
    const auto t0 = clock.steady_now();
    auto r = restart_service(env);
    ASSERT_FALSE(r);
    // The braces take the verb, so one pattern serves the start's error and the stop's note. As it
    // is put together at run time, fmt needs fmt::runtime to accept it.
    const std::string answer = world.dir / "bin/service-control" +
                               " {} ai.quillon.dudo.service failed: ai.quillon.dudo.service is "
                               "not installed";
    EXPECT_EQ(r.error().chain_text(), fmt::format(fmt::runtime(answer), "start"));
    const auto t = texts();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], "no service is loaded");
    // A refused stop does not end the restart: the wait and one start still follow, and the
    // start's error is the one returned.
    EXPECT_EQ(t[1], "stop requested: systemd answered: " + fmt::format(fmt::runtime(answer), "stop"));
    EXPECT_EQ(t[2], "the old service is gone after 0.0 s");
    EXPECT_EQ(t[3], "start requested (attempt 1): " + fmt::format(fmt::runtime(answer), "start"));
    EXPECT_EQ(clock.steady_now(), t0);
}

TEST_F(ServiceControl, LoadedWithoutAPidLine) {
    world.set_active(true);
    // The unit now counts as running while its status names no pid, so there is no process to
    // probe and systemd's view alone ends the wait.
    testing::write_file(world.dir / "bin/units/no-pid-line", "");
    ASSERT_TRUE(restart_service(env));
    const auto t = texts();
    EXPECT_EQ(t[0], "a service is loaded (pid none)");
    EXPECT_EQ(t[2], "the old service is gone after 0.0 s");
    EXPECT_EQ(t.back(), "the new service process is pid not yet known");
}

TEST_F(ServiceControl, AnOldProcessThatStaysIsStillThereAfterTheWholeWait) {
    testing::make_script(world.dir / "bin/job", "#!/bin/sh\nexec sleep 300\n");
    testing::write_file(world.dir / "bin/units/program", world.dir / "bin/job");
    ASSERT_TRUE(run_service_control({"start", "ai.quillon.dudo.service"}, env));
    // Kept for the end of the test, because the pid file may name another process once the restart
    // has started one.
    const pid_t old_pid = running_pid();
    testing::write_file(world.dir / "bin/units/ignore-term", "");
    // Another user's process answers the probe with "not permitted": it counts as existing.
    env.process_exists = [](pid_t) { return true; };
    // An old process that outlasts the wait is noted but does not fail the restart; the start is
    // requested all the same.
    ASSERT_TRUE(restart_service(env));
    const auto t = texts();
    // The unit has gone from systemd's view here, yet the probe still finds the process, and that
    // alone keeps the wait going to its limit.
    EXPECT_EQ(t[2], fmt::format("the old service is STILL THERE (systemd: not loaded, process {}: "
                                "exists) after 35.0 s",
                                old_pid));
    ::kill(old_pid, SIGKILL);
}

TEST_F(ServiceControl, AStartThatMayPassIsRetriedThreeSecondsApart) {
    testing::write_file(world.dir / "bin/units/start-failures", "2");
    const auto t0 = clock.steady_now();
    ASSERT_TRUE(restart_service(env));
    const auto t = texts();
    const std::string fail_note =
        "service-control start ai.quillon.dudo.service failed: systemctl start "
        "ai.quillon.dudo.service failed: Job for ai.quillon.dudo.service failed.";
    // Three notes before the first start, three attempts and the last look at the pid: 3 + 3 + 1 =
    // 7.
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[3], "start requested (attempt 1): " + world.dir / "bin/" + fail_note);
    EXPECT_EQ(t[4], "start requested (attempt 2): " + world.dir / "bin/" + fail_note);
    EXPECT_EQ(t[5], "start requested (attempt 3): accepted");
    // No `program` file was written, so the accepted start launched nothing that could have a pid.
    EXPECT_EQ(t[6], "the new service process is pid not yet known");
    // Two pauses of 3 s and the 0.7 s before the last look; the wait for the old one took none.
    EXPECT_EQ(clock.steady_now() - t0, std::chrono::milliseconds(6700));
}

TEST_F(ServiceControl, EveryStartFailingReturnsTheLastError) {
    testing::write_file(world.dir / "bin/units/start-failures", "99");
    auto r = restart_service(env);
    ASSERT_FALSE(r);
    // Three notes come before the first start, so 13 means ten attempts, and no pid note follows a
    // start that never passed.
    EXPECT_EQ(texts().size(), 13u);
    EXPECT_NE(r.error().chain_text().find("Job for ai.quillon.dudo.service failed."),
              std::string::npos);
}

TEST_F(ServiceControl, StatusStartStopAndTheirFailures) {
    auto status = service_unit_status(env);
    ASSERT_FALSE(status);
    // The status of a stopped unit comes back as an error that carries the tool's whole text.
    // rfind with position 0 tests that the text begins with the given words.
    EXPECT_EQ(status.error().chain_text().rfind(
                  world.dir / "bin/service-control" +
                  " status ai.quillon.dudo.service failed: ai.quillon.dudo.service\n", 0),
              0u);
    EXPECT_NE(status.error().chain_text().find("state = stopped"), std::string::npos);
    // This goes through the tool's single `restart` verb, unlike restart_service, which stops,
    // waits and starts in separate steps.
    ASSERT_TRUE(restart_service_unit(env));
    auto shown = service_unit_status(env);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("ai.quillon.dudo.service\n", 0), 0u);
    ASSERT_TRUE(ask_service_to_stop(env));
    // The three lines are searched as one piece, which also fixes their order and that no other
    // call came between. Asking the service to stop is a TERM signal, not a `stop` of the unit.
    EXPECT_NE(world.control_calls().find("restart ai.quillon.dudo.service\n"
                                         "status ai.quillon.dudo.service\n"
                                         "kill TERM ai.quillon.dudo.service\n"),
              std::string::npos);

    // A tool that cannot be run at all gives an error of its own, apart from one that ran and
    // failed.
    env.tools.set(platform::Tool::ServiceControl, world.dir / "bin/missing");
    auto missing = restart_service_unit(env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().plain_text(), "cannot run " + world.dir / "bin/missing");
}

}  // namespace
}  // namespace quil::supervise
