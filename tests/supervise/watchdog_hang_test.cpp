// A real hang: a service process started through the service-control stand-in beats, is stopped
// with SIGSTOP, is reported with the real captures of that process and is restarted through the
// stand-in; then an orphaned "service run" process is found and reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "platform/child_process.hpp"
#include "supervise/service_control.hpp"
#include "supervise/watchdog_check.hpp"
#include "watch_world.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::supervise {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::SteppingClock;

// True only for a process that can still run. A killed process that its parent has not reaped
// keeps its /proc entry in state Z, so the entry alone proves nothing. The state letter is two
// places after the last ')', searched from the end because a command name may hold brackets
// itself: in "12 (a) b) Z 1" that bracket is at 8 and the Z at 10. Text too short to hold a state
// counts as alive.
bool alive_and_not_zombie(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// Waits (real time) until the beat file of `folder` names `pid`.
bool beats(const std::string& folder, std::uint32_t pid) {
    return quil::testing::eventually(
        [&] {
            // The pid has to match too: after a restart the file may still hold the previous
            // process's beat.
            const auto b = records::read_beat(read_file(folder + "/alive"));
            return b && b->pid == pid;
        },
        50ms);
}

// Cuts one part out of a report, from its heading up to the next heading or the end, and gives ""
// when no heading starts that way. Callers put the colon after a pid, so 12 does not match 123.
std::string section(const std::string& report, const std::string& title_start) {
    const auto at = report.find("\n==================== " + title_start);
    if (at == std::string::npos) return "";
    // Searching from `at` itself would find the same heading again.
    const auto end = report.find("\n====================", at + 1);
    return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(WatchdogHang, AStoppedServiceIsReportedWithItsCapturesAndRestarted) {
    testing::WatchWorld world;
    ::setenv("QUIL_TEST_BEAT_DIR", world.paths.public_dir.c_str(), 1);
    testing::write_file(world.dir / "bin/units/program", QUIL_TEST_SERVICE);
    testing::write_file(world.dir / "ps-age", "05:00");  // every process counts as 300 s old
    ServiceControlEnv control{.tools = world.tools,
                              .clock = system_clock(),
                              .note_line = [](std::string_view) {},
                              .process_exists = alive_and_not_zombie};

    ASSERT_TRUE(run_service_control({"start", "ai.quillon.dudo.service"}, control));
    const auto pid = static_cast<std::uint32_t>(std::stoul(read_file(world.dir / "bin/units/pid")));
    ASSERT_TRUE(beats(world.paths.public_dir, pid));

    {
        // Beating: nothing to report.
        SteppingClock clock(std::chrono::system_clock::now());
        // The stepping clock dates the beat; the commands run on the real clock, since a clock
        // that jumps to each deadline would end their time limits at once.
        ASSERT_TRUE(watchdog_check(world.paths, world.env(clock, system_clock(), QUIL_TEST_SERVICE)));
        EXPECT_TRUE(world.reports().empty());
    }

    // SIGSTOP freezes every thread but leaves the process in place, so the beat ages while its
    // threads can still be captured.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    {
        SteppingClock clock(std::chrono::system_clock::now());
        clock.advance(100s);
        ASSERT_TRUE(watchdog_check(world.paths, world.env(clock, system_clock(), QUIL_TEST_SERVICE)));
    }
    const auto reports = world.reports();
    ASSERT_EQ(reports.size(), 1u) << world.public_file("trace.log");
    const std::string report = world.public_file(reports[0]);
    // 112 s is the 100 s moved above plus the 12 s second look.
    EXPECT_NE(report.find(fmt::format("service process {}, no liveness beat for 112 s", pid)),
              std::string::npos);
    // The process table shows it stopped.
    const std::string table = section(report, "every process of this program");
    EXPECT_NE(table.find(fmt::format("{} ", pid)), std::string::npos) << table;
    EXPECT_NE(section(report, fmt::format("process {}: threads (ps -L)", pid)).find(" T"),
              std::string::npos)
        << report;
    const std::string stacks = section(report, fmt::format("process {}: where every thread is", pid));
    // The first thread's id equals the pid, and Linux keeps 15 characters of a thread name, which
    // is why the name ends at "supervise_test_".
    EXPECT_NE(stacks.find(fmt::format("thread {} (supervise_test_", pid)), std::string::npos) << stacks;
    // Stack frames need gdb; the list of threads checked above does not.
    if (std::filesystem::exists(world.tools.path(platform::Tool::Gdb))) {
        EXPECT_NE(stacks.find("#0 "), std::string::npos) << stacks;
        EXPECT_NE(stacks.find("main"), std::string::npos) << stacks;
    }
    // "hang-report-" is 12 characters long and a stamp such as 20200101T000003Z is 16.
    const std::string stamp = reports[0].substr(12, 16);
    struct stat st {};
    ASSERT_EQ(::stat(world.watch_path(fmt::format("hang-{}/threads-{}.txt", stamp, pid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Restarted through the service manager: the stopped process goes, a new one beats.
    ASSERT_TRUE(restart_service(control));
    const auto new_pid =
        static_cast<std::uint32_t>(std::stoul(read_file(world.dir / "bin/units/pid")));
    EXPECT_NE(new_pid, pid);
    // A stopped process does not act on SIGTERM until it is continued, so this shows that the
    // restart really ended it.
    EXPECT_FALSE(alive_and_not_zombie(static_cast<pid_t>(pid)));
    ASSERT_TRUE(beats(world.paths.public_dir, new_pid));

    // An earlier "service run" that the manager does not run: found, then reported after 44 s.
    platform::SpawnSpec orphan_spec;
    orphan_spec.program = QUIL_TEST_SERVICE;
    orphan_spec.args = {"service", "run"};
    std::filesystem::create_directories(world.dir / "orphan");
    // A beat folder of its own keeps the orphan from overwriting the real service's beat with
    // another pid.
    orphan_spec.env_additions = {{"QUIL_TEST_BEAT_DIR", world.dir / "orphan"}};
    orphan_spec.stdout_mode = platform::ChildStream::Null;
    orphan_spec.stderr_mode = platform::ChildStream::Null;
    auto orphan = platform::system_launcher().spawn(orphan_spec);
    ASSERT_TRUE(orphan);
    const auto orphan_pid = static_cast<std::uint32_t>((*orphan)->pid());
    {
        SteppingClock clock(std::chrono::system_clock::now());
        const WatchEnv env = world.env(clock, system_clock(), QUIL_TEST_SERVICE);
        ASSERT_TRUE(watchdog_check(world.paths, env));
        EXPECT_NE(world.public_file("trace.log").find(fmt::format(
                      "does not run exists: pid {} ({} service run;", orphan_pid, QUIL_TEST_SERVICE)),
                  std::string::npos);
        // The first sighting leaves just a mark, not a report.
        EXPECT_EQ(world.reports().size(), 1u);
        // The mark's age is judged on the stepping clock, so its file time is set from that clock,
        // split into whole seconds and the nanoseconds left over.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            clock.system_now().time_since_epoch());
        const timespec t[2] = {{ns.count() / 1000000000, ns.count() % 1000000000},
                               {ns.count() / 1000000000, ns.count() % 1000000000}};
        ::utimensat(AT_FDCWD, world.watch_path(fmt::format("leftover-seen-{}", orphan_pid)).c_str(),
                    t, AT_SYMLINK_NOFOLLOW);
        clock.advance(45s);
        ASSERT_TRUE(watchdog_check(world.paths, env));
    }
    const auto after = world.reports();
    ASSERT_EQ(after.size(), 2u) << world.public_file("trace.log");
    // The names come sorted, and this clock was moved less far than the first report's, so
    // position does not tell which report is new.
    const std::string second = world.public_file(after[0] == reports[0] ? after[1] : after[0]);
    EXPECT_EQ(second.rfind("Quillon Dudo: an earlier process has not gone\n", 0), 0u);
    EXPECT_NE(second.find(fmt::format("the service the system runs now is process {}", new_pid)),
              std::string::npos);
    EXPECT_NE(second.find(fmt::format("process {}: where every thread is", orphan_pid)),
              std::string::npos);

    (void)(*orphan)->kill(SIGKILL);
    (void)(*orphan)->wait();
    ::kill(static_cast<pid_t>(new_pid), SIGKILL);
}

}  // namespace
}  // namespace quil::supervise
