// One pass of the watcher over a scratch machine: the stateful service-control stand-in runs a
// real job, the process table is steered, the beat file is written by the test, and the clock is
// moved by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "supervise/liveness.hpp"
#include "supervise/watchdog_check.hpp"
#include "trace/disk_space.hpp"
#include "watch_world.hpp"

namespace quil::supervise {
namespace {

using testing::read_file;
using testing::SteppingClock;
using testing::write_file;

constexpr const char* k_program = "/opt/quillon/bin/quillon-dudo";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

void set_mtime(const std::string& path, Clock::SystemTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const timespec times[2] = {{ns.count() / 1000000000, ns.count() % 1000000000},
                               {ns.count() / 1000000000, ns.count() % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class WatchdogCheck : public ::testing::Test {
  protected:
    WatchdogCheck() : clock(std::chrono::system_clock::now()) {
        // The captures that take long or need a debugger are absent here; their absence is
        // what the report then shows. The real hang test has them.
        world.tools.set(platform::Tool::Gdb, world.dir / "bin/no-gdb");
        world.tools.set(platform::Tool::Journalctl, world.dir / "bin/no-journalctl");
        testing::make_script(world.dir / "bin/job", "#!/bin/sh\nexec sleep 300\n");
        write_file(world.dir / "bin/units/program", world.dir / "bin/job");
    }
    ~WatchdogCheck() override {
        const std::string pid = read_file(world.dir / "bin/units/pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }

    WatchEnv env() const { return world.env(clock, system_clock(), k_program); }
    void pass() { ASSERT_TRUE(watchdog_check(world.paths, env())); }

    // Starts the unit; the process table then shows it as this program's service, `age` old.
    std::uint32_t start_service(const std::string& age = "10:00", const std::string& extra = "") {
        EXPECT_EQ(std::system((world.dir / "bin/service-control" + " start ai.quillon.dudo.service").c_str()), 0);
        const auto pid = static_cast<std::uint32_t>(std::stoul(read_file(world.dir / "bin/units/pid")));
        write_file(world.dir / "ps-table",
                   fmt::format("{} 1 Ss {} {} service run\n{}", pid, age, k_program, extra));
        return pid;
    }
    void beat(std::uint32_t pid, std::optional<records::Stuck> stuck = std::nullopt) {
        records::Beat b;
        b.pid = pid;
        b.stuck = std::move(stuck);
        world.write_beat(b);
        set_mtime(world.paths.public_dir + "/alive", clock.system_now());
    }
    std::string trace() const { return world.public_file("trace.log"); }
    std::string activity() const { return world.public_file("activity.log"); }

    testing::WatchWorld world;
    SteppingClock clock;
};

TEST_F(WatchdogCheck, ASilentServiceIsReportedOnceAfterTheSecondLook) {
    const auto pid = start_service();
    beat(pid);
    clock.advance(std::chrono::seconds(100));
    int waits = 0;
    clock.on_wait = [&] { ++waits; };
    pass();
    EXPECT_EQ(waits, 1);
    const auto reports = world.reports();
    ASSERT_EQ(reports.size(), 1u) << trace();
    const std::string stamp = reports[0].substr(12, 16);
    // The capture of every process is named where it is: in the watch folder, not beside
    // the report.
    EXPECT_NE(trace().find(fmt::format(
                  "the service process {} has not beaten for 112 s: report saved as "
                  "hang-report-{}.txt (and {}/hang-{}/hang-report-{}-system.txt.gz, "
                  "administrators only)",
                  pid, stamp, world.watch_path(), stamp, stamp)),
              std::string::npos)
        << trace();
    EXPECT_NE(activity().find(fmt::format(
                  "watchdog: the service stopped responding; a report was saved as "
                  "hang-report-{}.txt",
                  stamp)),
              std::string::npos);
    const std::string report = world.public_file(reports[0]);
    EXPECT_EQ(report.rfind("Quillon Dudo: the service stopped responding\n\nreport " + stamp +
                               " (UTC), written by the watcher of version 0.7.5\n"
                               "service process " + std::to_string(pid) +
                               ", no liveness beat for 112 s: nothing in the process runs\n",
                           0),
              0u)
        << report;
    // Without gdb the report says how to get the stacks.
    EXPECT_NE(report.find(gdb_missing_note(world.dir / "bin/no-gdb", pid)), std::string::npos);
    EXPECT_NE(report.find("apt-get install gdb"), std::string::npos);
    EXPECT_NE(report.find("==================== memory pressure\nmemory: "), std::string::npos);
    // The capture of every process stays with the administrators, compressed.
    struct stat st {};
    ASSERT_EQ(::stat(world.watch_path("hang-" + stamp + "/hang-report-" + stamp + "-system.txt.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(world.watch_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((world.paths.public_dir + "/" + reports[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Still silent a minute later: no second report for that process.
    clock.advance(std::chrono::seconds(60));
    pass();
    EXPECT_EQ(world.reports().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(world.watch_path(fmt::format("hang-reported-{}", pid))));
}

TEST_F(WatchdogCheck, AServiceRestartedDuringTheSecondLookIsNotReported) {
    const auto pid = start_service();
    beat(pid);
    clock.advance(std::chrono::seconds(100));
    clock.on_wait = [&] {
        ASSERT_EQ(std::system((world.dir / "bin/service-control" + " restart ai.quillon.dudo.service").c_str()), 0);
    };
    pass();
    EXPECT_TRUE(world.reports().empty());
    EXPECT_FALSE(std::filesystem::exists(world.watch_path(fmt::format("hang-reported-{}", pid))));
}

TEST_F(WatchdogCheck, EachAlarmIsReportedOnceAndAtMostFourPerProcess) {
    const auto pid = start_service();
    int waits = 0;
    clock.on_wait = [&] { ++waits; };
    for (std::uint64_t seq : {1, 1, 1, 2, 3, 4, 5}) {
        beat(pid, records::Stuck{seq, "model load (open for 130 s)", 130 + seq, {pid}, seq == 2});
        pass();
        clock.advance(std::chrono::seconds(2));
    }
    EXPECT_EQ(waits, 0);  // a fresh beat with an alarm is reported at once
    EXPECT_EQ(world.reports().size(), 4u);
    EXPECT_EQ(count_of(trace(), "no progress (model load (open for 130 s)): report saved as"), 4u);
    // Only the serious alarm (seq 2) reaches the app.
    EXPECT_EQ(count_of(activity(), "watchdog: no progress for"), 1u);
    EXPECT_NE(activity().find("watchdog: no progress for 132 s; a report was saved as hang-report-"),
              std::string::npos);
    for (std::uint64_t seq : {1, 2, 3, 4}) {
        EXPECT_TRUE(std::filesystem::exists(world.watch_path(fmt::format("hang-reported-{}-s{}", pid, seq))));
    }
    EXPECT_FALSE(std::filesystem::exists(world.watch_path(fmt::format("hang-reported-{}-s5", pid))));
}

TEST_F(WatchdogCheck, AnAlarmsProcessesAreLookedIntoOnceAndOnlyWhenTheyAreThisProgramsOwn) {
    const auto pid = start_service();
    // Process 1 is no process of this program: the service's word is not enough to put its
    // stacks into a public report.
    beat(pid, records::Stuck{1, "x", 130, {pid, 1, pid}, false});
    pass();
    const auto reports = world.reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = world.public_file(reports[0]);
    EXPECT_NE(report.find(fmt::format("Processes to look at first: [{}, 1, {}]", pid, pid)),
              std::string::npos);
    EXPECT_EQ(count_of(report, fmt::format("==================== process {}: where every thread", pid)), 1u);
    EXPECT_EQ(report.find("==================== process 1:"), std::string::npos);
    EXPECT_EQ(count_of(report, ": status (/proc/"), 1u);
}

TEST_F(WatchdogCheck, ALeftoverServiceIsReportedOnceAfter44Seconds) {
    const auto pid = start_service("10:00", fmt::format("4242 1 S 00:30 {} service run --operator-key quil-key-SECRET\n"
                                                         "4243 {} S 00:30 {} probe-llama --dir x\n",
                                                         k_program, 77, k_program));
    const auto t0 = clock.system_now();
    beat(pid);
    pass();
    EXPECT_NE(trace().find(fmt::format(
                  "a process of this program that the service manager does not run exists: pid "
                  "4242 ({} service run --operator-key ***; state S; 30 s old; parent 1); looked "
                  "at again in 45 s",
                  k_program)),
              std::string::npos)
        << trace();
    EXPECT_EQ(count_of(trace(), "does not run exists"), 1u);  // not the probe, not the service
    set_mtime(world.watch_path("leftover-seen-4242"), t0);

    clock.advance(std::chrono::seconds(44));
    beat(pid);
    pass();
    EXPECT_TRUE(world.reports().empty());
    clock.advance(std::chrono::seconds(1));
    beat(pid);
    pass();
    const auto reports = world.reports();
    ASSERT_FALSE(reports.empty());
    const std::string report = world.public_file(reports[0]);
    EXPECT_EQ(report.find("SECRET"), std::string::npos);
    EXPECT_EQ(trace().find("SECRET"), std::string::npos);
    EXPECT_NE(report.find(fmt::format("process 4242 ({} service run --operator-key ***) is 30 s old, in state S, with "
                                      "parent 1; the service the system runs now is process {}",
                                      k_program, pid)),
              std::string::npos)
        << report.substr(0, 600);
    EXPECT_NE(activity().find("watchdog: an earlier service process has not gone; a report was saved as hang-report-"),
              std::string::npos);
    clock.advance(std::chrono::seconds(100));
    beat(pid);
    pass();
    EXPECT_EQ(world.reports(), reports);
}

TEST_F(WatchdogCheck, TheServiceManagersViewIsTracedWhenItChanges) {
    pass();
    pass();
    // A unit that does not run is shown as systemd has it, not as missing.
    const std::string stopped = "load state = loaded, active state = inactive (dead), state = "
                                "stopped, runs = 0, last exit code = (never exited)";
    EXPECT_EQ(count_of(trace(), "the service as systemd sees it: " + stopped + "\n"), 1u) << trace();
    const auto pid = start_service("00:10");
    pass();
    EXPECT_NE(trace().find(fmt::format("the service as systemd sees it: load state = loaded, "
                                       "active state = active (running), state = running, pid = "
                                       "{}, runs = 1, last exit code = (never exited) (before: {})",
                                       pid, stopped)),
              std::string::npos)
        << trace();
    EXPECT_EQ(read_file(world.watch_path("launchd-state")),
              fmt::format("load state = loaded, active state = active (running), state = running, "
                          "pid = {}, runs = 1, last exit code = (never exited)",
                          pid));
    // This platform keeps no crash reports for the watcher: said once, on the first pass.
    EXPECT_EQ(count_of(trace(), "system crash reports: this platform keeps none"), 1u);
}

TEST_F(WatchdogCheck, MarkersExpireAfterSevenDays) {
    std::filesystem::create_directories(world.watch_path());
    const auto now = clock.system_now();
    for (const char* name : {"hang-reported-1", "leftover-seen-2", "hang-reported-3-s1", "other-file"}) {
        write_file(world.watch_path(name), "");
    }
    set_mtime(world.watch_path("hang-reported-1"), now - std::chrono::hours(24 * 7));
    set_mtime(world.watch_path("leftover-seen-2"),
              now - std::chrono::hours(24 * 7) - std::chrono::nanoseconds(1));
    set_mtime(world.watch_path("hang-reported-3-s1"), now - std::chrono::hours(24 * 30));
    set_mtime(world.watch_path("other-file"), now - std::chrono::hours(24 * 30));
    pass();
    EXPECT_TRUE(std::filesystem::exists(world.watch_path("hang-reported-1")));
    EXPECT_FALSE(std::filesystem::exists(world.watch_path("leftover-seen-2")));
    EXPECT_FALSE(std::filesystem::exists(world.watch_path("hang-reported-3-s1")));
    EXPECT_TRUE(std::filesystem::exists(world.watch_path("other-file")));
}

TEST_F(WatchdogCheck, SystemReportsFromAConfiguredFolder) {
    const std::string reports = world.dir / "reports";
    std::filesystem::create_directories(reports);
    const auto now = clock.system_now();
    for (int i = 0; i < 8; ++i) {
        const std::string name = fmt::format("quillon-edge-{}.crash", i);
        write_file(reports + "/" + name, "report " + std::to_string(i));
        set_mtime(reports + "/" + name, now - std::chrono::hours(10 - i));
    }
    write_file(reports + "/quillon-edge-old.crash", "old");
    set_mtime(reports + "/quillon-edge-old.crash", now - std::chrono::hours(24 * 8));
    write_file(reports + "/someone-else.crash", "x");
    WatchEnv e = env();
    e.system_reports_dir = reports;
    ASSERT_TRUE(watchdog_check(world.paths, e));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(std::filesystem::exists(world.paths.public_dir +
                                          fmt::format("/system-report-quillon-edge-{}.crash", i)),
                  i >= 2)
            << i;
    }
    EXPECT_EQ(count_of(trace(), "a report of the operating system was copied to the logs folder"), 6u);
    EXPECT_EQ(count_of(trace(), "system crash reports: this platform keeps none"), 0u);
}

TEST_F(WatchdogCheck, TheSeatUsersSetupLogIsCopiedWhenNewer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t k_user = 4242;
    // Where the app keeps it: its folder under the home's state folder.
    const std::string app_folder = world.dir / "home/.local/state/Quillon Dudo";
    const std::string source = app_folder + "/setup.log";
    const std::string copy = world.paths.public_dir + "/setup.log";
    std::filesystem::create_directories(app_folder);
    for (const std::string& f : {world.dir / "home", world.dir / "home/.local",
                                world.dir / "home/.local/state", app_folder}) {
        ASSERT_EQ(::chown(f.c_str(), k_user, k_user), 0);
    }
    write_file(source, "step 1\n");
    ASSERT_EQ(::chown(source.c_str(), k_user, k_user), 0);

    // Nobody at the seat, or root there: nothing is copied.
    pass();
    write_file(world.dir / "seat0", "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=0\n");
    pass();
    EXPECT_FALSE(std::filesystem::exists(copy));

    write_file(world.dir / "seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=4242\n");
    pass();
    EXPECT_EQ(read_file(copy), "step 1\n");
    // Newer by a few nanoseconds within the same second: copied again.
    const auto t = clock.system_now();
    set_mtime(copy, t);
    write_file(source, "step 2\n");
    set_mtime(source, t + std::chrono::nanoseconds(5));
    pass();
    EXPECT_EQ(read_file(copy), "step 2\n");
    // Not newer: left alone.
    write_file(source, "step 3\n");
    set_mtime(source, t);
    pass();
    EXPECT_EQ(read_file(copy), "step 2\n");

    // A log that is not the user's own, a link in its place, or a link on the way to it inside
    // the home folder, is not copied.
    const std::string secret = world.dir / "secret";
    write_file(secret, "root's secret\n");
    const auto later = t + std::chrono::seconds(5);
    const std::function<void()> plants[] = {
        [&] { ASSERT_EQ(::chown(source.c_str(), 0, 0), 0); },
        [&] {
            std::filesystem::remove(source);
            std::filesystem::create_symlink(secret, source);
            ASSERT_EQ(::lchown(source.c_str(), k_user, k_user), 0);
        },
        [&] {
            // The user's own log, reached through a link the user made in the home folder.
            const std::string elsewhere = world.dir / "elsewhere/Quillon Dudo";
            std::filesystem::create_directories(elsewhere);
            write_file(elsewhere + "/setup.log", "through a link\n");
            ASSERT_EQ(::chown((elsewhere + "/setup.log").c_str(), k_user, k_user), 0);
            set_mtime(elsewhere + "/setup.log", later);
            std::filesystem::remove_all(world.dir / "home/.local/state");
            std::filesystem::create_directory_symlink(world.dir / "elsewhere",
                                                      world.dir / "home/.local/state");
            ASSERT_EQ(::lchown((world.dir / "home/.local/state").c_str(), k_user, k_user), 0);
        },
    };
    for (const auto& plant : plants) {
        if (std::filesystem::exists(source) && !std::filesystem::is_symlink(source)) {
            set_mtime(source, later);
        }
        plant();
        pass();
        EXPECT_EQ(read_file(copy), "step 2\n");
    }
}

TEST_F(WatchdogCheck, AWatchFolderThatIsALinkIsRefused) {
    const std::string elsewhere = world.dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    std::filesystem::create_directory_symlink(elsewhere, world.watch_path());
    auto r = watchdog_check(world.paths, env());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain_text().find("is a link, which the watcher does not follow"),
              std::string::npos)
        << r.error().chain_text();
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(WatchdogCheck, LinksInTheLogsFolderAreNotTrimmedThrough) {
    const std::string big(3 << 20, 'x');
    const std::string outside = world.dir / "root-owned.log";
    write_file(outside, big);
    for (int i = 0; i < 3; ++i) {
        std::filesystem::create_symlink(outside, world.paths.logs_dir + fmt::format("/link{}.log", i));
    }
    std::filesystem::create_hard_link(outside, world.paths.logs_dir + "/hard.log");
    write_file(world.paths.logs_dir + "/own.log", big);
    pass();
    EXPECT_EQ(std::filesystem::file_size(outside), big.size());
    EXPECT_LT(std::filesystem::file_size(world.paths.logs_dir + "/own.log"), 1100000u);
}

TEST_F(WatchdogCheck, APsThatHangsOrPrintsGarbageGivesNoRowsAndNoReport) {
    const auto pid = start_service();
    std::filesystem::remove(world.dir / "ps-table");
    beat(pid);
    clock.advance(std::chrono::seconds(1000));
    // Garbage: no rows, so the service counts as 0 s old and is never judged.
    write_file(world.dir / "ps-table", "\x01\x02 not a table\n-1 -2 -3 -4 -5\n99999999999 1 S 1:00 x\n");
    pass();
    EXPECT_TRUE(world.reports().empty());

    // A ps that never answers is stopped at its 10 s limit (on a clock that runs fast here).
    testing::make_script(world.dir / "bin/ps", "#!/bin/sh\nexec sleep 60\n");
    testing::FakeClock fast;
    fast.set_auto_advance(true);
    const auto t0 = fast.steady_now();
    ASSERT_TRUE(watchdog_check(world.paths, world.env(clock, fast, k_program)));
    // The limit ran out on that clock (the other tools answer at once).
    EXPECT_GE(fast.steady_now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(world.reports().empty());
}

TEST_F(WatchdogCheck, OnlyTheFiveNewestReportsStay) {
    const auto pid = start_service();
    for (int i = 0; i < 7; ++i) {
        write_file(world.paths.public_dir + fmt::format("/hang-report-20200101T00000{}Z.txt", i), "old");
        write_file(world.paths.public_dir + fmt::format("/hang-report-20200101T00000{}Z-system.txt.gz", i), "old");
    }
    beat(pid, records::Stuck{9, "x", 1, {}, false});
    pass();
    const auto reports = world.reports();
    // The new report and the four newest older stamps, each stamp with all its files.
    ASSERT_EQ(reports.size(), 9u);
    EXPECT_EQ(reports[0], "hang-report-20200101T000003Z-system.txt.gz");
    EXPECT_EQ(reports[1], "hang-report-20200101T000003Z.txt");
}

// What root writes into the public folder is that folder's owner's: the service account there
// may move it anywhere on the disk, and must never hold a root-owned file it did not choose.
TEST_F(WatchdogCheck, FilesRootWritesIntoThePublicFolderAreItsOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t k_service = 4243;
    ASSERT_EQ(::chown(world.paths.public_dir.c_str(), k_service, k_service), 0);
    const std::string reports = world.dir / "reports";
    std::filesystem::create_directories(reports);
    write_file(reports + "/quillon-edge-1.crash", "a crash");
    set_mtime(reports + "/quillon-edge-1.crash", clock.system_now() - std::chrono::hours(1));
    const auto pid = start_service();
    beat(pid);
    clock.advance(std::chrono::seconds(100));
    WatchEnv e = env();
    e.system_reports_dir = reports;
    ASSERT_TRUE(watchdog_check(world.paths, e));
    ASSERT_EQ(world.reports().size(), 1u) << trace();
    for (const std::string& name : {world.reports()[0], std::string("system-report-quillon-edge-1.crash")}) {
        struct stat st {};
        ASSERT_EQ(::lstat((world.paths.public_dir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, k_service) << name;
        EXPECT_EQ(st.st_gid, k_service) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
    // Nothing of the writes' own is left beside them.
    for (const auto& entry : std::filesystem::directory_iterator(world.paths.public_dir))
        EXPECT_FALSE(entry.path().string().ends_with("tmp-write")) << entry.path();
}

// A data disk that fills stops the beat as surely as a hang does; the watcher says "disk full"
// once, leaves no report (and no empty file), and judges again once space is back.
TEST_F(WatchdogCheck, ASilenceOnAFullDiskIsSaidAndNotReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const std::string data = world.dir / "data";
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{data};
    for (const char* f : {"public", "logs", "state"}) std::filesystem::create_directories(data + "/" + f);
    const auto pid = start_service();
    beat(pid);
    clock.advance(std::chrono::seconds(100));
    const std::string filler = data + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    ASSERT_LT(free_bytes(world.paths.public_dir).value_or(1 << 30), k_disk_full_below);

    ::testing::internal::CaptureStderr();
    pass();
    pass();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(said, fmt::format("disk full: the service process {} has not written its "
                                         "beat for 112 s because the disk holding {} is full (",
                                         pid, world.paths.public_dir)),
              1u)
        << said;
    EXPECT_EQ(count_of(said, "no hang report is made\n"), 1u) << said;
    EXPECT_TRUE(world.reports().empty());
    for (const auto& entry : std::filesystem::directory_iterator(world.paths.public_dir)) {
        EXPECT_FALSE(entry.is_regular_file() && entry.file_size() == 0) << entry.path();
    }

    // Space is back but the service still does not beat: now that is a hang.
    std::filesystem::remove(filler);
    pass();
    EXPECT_EQ(world.reports().size(), 1u) << trace();
    EXPECT_TRUE(std::filesystem::exists(world.watch_path(fmt::format("hang-reported-{}", pid))));
}

}  // namespace
}  // namespace quil::supervise
