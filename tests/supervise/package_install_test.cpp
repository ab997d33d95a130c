// Installations through the stand-ins for apt-get and dpkg (real processes unpacking a tar
// package into a scratch prefix) and the service-control stand-in: the installer's arguments and
// environment, the record with the installer's reason, the marker, the log, the package removal,
// and putting the service back after a failed installer.
#include "supervise/package_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/hang_deadline.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "base/text.hpp"
#include "install_world.hpp"
#include "records/update_record.hpp"
#include "supervise/debian_installer.hpp"

namespace quil::supervise {
namespace {

using quil::testing::InstallWorld;
using quil::testing::read_file;
using quil::testing::write_file;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so the scratch prefix, the record, the clock and
// the accounts start afresh every time. Only tests that install more than once, or loop over
// cases, carry state from one round to the next.
struct Install : ::testing::Test {
    // The accounts answer with the real effective user id, so they agree with the owner the kernel
    // gives to files made here. The updates folder's owner is later compared with the same id.
    Install() { accounts.euid = ::geteuid(); }
    // Reads the record from disk at each call, so a copy taken before an installation does not
    // show what that installation stored.
    records::UpdateInfo record() const { return records::read_update_state(world.paths.public_dir); }
    // With remove set, the package file is gone afterwards whether the installation succeeded,
    // failed or was refused; without it the file stays, even after a failure. The default version
    // is one step above the running 0.7.5, so a move back has to be asked for by name.
    Result<std::string> install(const std::string& package, bool remove,
                                const std::string& version = "0.7.6") {
        // Built anew for each call, so a tool path that a test changes in world.env between two
        // installations counts for the second one.
        const InstallEnv env{.tools = world.env.tools,
                             .marker_path = world.env.marker_path,
                             .clock = clock,
                             .accounts = accounts};
        return install_package(world.paths, version, package, remove, env);
    }

    InstallWorld world;
    // No test here advances this clock, so a time the installer stamps reads 2023-11-14T22:13:20Z
    // and can be compared as plain text.
    quil::testing::FakeClock clock;
    quil::testing::FakeAccounts accounts;
};

TEST_F(Install, SuccessInstallsTheProgramAndRecordsIt) {
    // Each seeded value differs from what an installation would fill in by itself (0.7.5 and the
    // clock's 2023 time), so an overwritten field shows up below.
    records::UpdateInfo before;
    before.current = "0.7.4";
    before.checked_at = "2020-01-01T00:00:00Z";
    before.outcome = "up_to_date";
    records::store_update_record(world.paths.public_dir, records::write_update_record(before));

    // The second argument becomes the content of the installed program, which is how the tests
    // tell which package was unpacked last.
    const std::string package = world.make_package("new.pkg", "program 0.7.6");
    auto got = install(package, true);
    // Must stop the test on failure: the next line reads the value, which a failed result does not
    // have.
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(*got, "installed 0.7.6");
    EXPECT_EQ(world.installed_program(), "program 0.7.6");
    EXPECT_FALSE(fs::exists(package));
    EXPECT_FALSE(fs::exists(world.env.marker_path));
    EXPECT_EQ(world.control_calls(), "");  // the service is not restarted from here

    const auto r = record();
    EXPECT_EQ(r.outcome, "installed");
    EXPECT_EQ(r.detail, "Installed 0.7.6; the service restarts with it");
    EXPECT_EQ(r.current, "0.7.4");                  // set fields stay as they were
    EXPECT_EQ(r.checked_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(r.installed_at, "2023-11-14T22:13:20Z");
    // A success leaves no latest version in the record, while a failed or refused installation
    // names the version it tried there.
    EXPECT_EQ(r.latest, std::nullopt);
    EXPECT_EQ(r.installing_since, std::nullopt);
    EXPECT_EQ(world.install_log(), InstallWorld::apt_get_lines(package) + "unpacked\n");

    // A kept package stays; the log holds this installation's output only.
    const std::string kept = world.make_package("kept.pkg", "program again");
    ASSERT_TRUE(install(kept, false));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(world.installed_program(), "program again");
    EXPECT_EQ(world.install_log(), InstallWorld::apt_get_lines(kept) + "unpacked\n");
}

TEST_F(Install, AnEmptyRecordGetsTheRunningVersionAndACheckTime) {
    // /bin/true succeeds without output and unpacks nothing, which is enough here because only the
    // record is looked at.
    world.env.tools.set(platform::Tool::AptGet, "/bin/true");
    ASSERT_TRUE(install(world.make_package("p", "x"), false));
    const auto r = record();
    // An empty current field is filled with the version that is running, 0.7.5, and not with the
    // 0.7.6 just installed, since the running program is still the old one until the service
    // restarts.
    EXPECT_EQ(r.current, "0.7.5");
    EXPECT_EQ(r.checked_at, "2023-11-14T22:13:20Z");
}

// After a failed installer the service is asked for its status first. If it runs, nothing else is
// called; if not, the service and then the watchdog timer are started, and the timer's start is
// tried even when the service's start exits with 1. The note in the error tells which of the three
// endings it was.
TEST_F(Install, FailedInstallerPutsTheServiceBackWhenItIsGone) {
    const struct {
        bool running;
        int start_exit;
        const char* note;
        const char* calls;
    } cases[] = {
        {true, 0, "the service was still running", "status ai.quillon.dudo.service\n"},
        {false, 0, "the service was started again",
         "status ai.quillon.dudo.service\n"
         "start ai.quillon.dudo.service\n"
         "start ai.quillon.dudo.watchdog.timer\n"},
        {false, 1, "and the service could not be started again",
         "status ai.quillon.dudo.service\n"
         "start ai.quillon.dudo.service\n"
         "start ai.quillon.dudo.watchdog.timer\n"},
    };
    for (const auto& c : cases) {
        // The cases share one world. Without these two removals the second case would still find
        // the service running, and its expected calls would be preceded by the first case's status
        // line. Removing a file that is not there is no error, so the first round passes too.
        fs::remove(world.dir / "service-control.log");
        fs::remove(world.dir / "running");
        if (c.running) write_file(world.dir / "running", "");
        write_file(world.dir / "start-exit", std::to_string(c.start_exit));
        write_file(world.dir / "installer-exit", "100");
        // The installer's own error line has to come back inside the parentheses after the exit
        // status, so the user sees a reason and not just the number 100.
        write_file(world.dir / "installer-says", "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
        const std::string package = world.make_package("bad.pkg", "program");
        auto got = install(package, true);
        ASSERT_FALSE(got) << c.note;
        const std::string log = world.dir / "data/updates/install.log";
        const std::string text =
            std::string("package installer failed: exit status: 100 (E: Sub-process /usr/bin/dpkg "
                        "returned an error code (1)); ") +
            c.note + " (installer log: " + log + ")";
        EXPECT_EQ(got.error().chain_text(), text);
        EXPECT_EQ(world.control_calls(), c.calls) << c.note;
        EXPECT_FALSE(fs::exists(package));
        EXPECT_FALSE(fs::exists(world.env.marker_path));
        const auto r = record();
        EXPECT_EQ(r.outcome, "failed");
        EXPECT_EQ(r.latest, "0.7.6");
        EXPECT_EQ(r.installing_since, std::nullopt);
        // The record keeps only the first 160 characters of the error. For the first case the text
        // up to the note takes 102, the note 29 and the words before the log path 17, so just 12
        // characters of the path survive; the returned error keeps the whole path.
        EXPECT_EQ(r.detail, "0.7.6 could not be installed: " + text.substr(0, 160));
    }
}

TEST_F(Install, WithoutAptDpkgInstallsAndWithoutEitherTheFailureIsRecorded) {
    // A path with no file behind it stands for a machine without apt-get. The installer then falls
    // back to dpkg instead of failing.
    world.env.tools.set(platform::Tool::AptGet, world.dir / "bin/no-apt-get");
    const std::string package = world.make_package("p.deb", "x");
    ASSERT_TRUE(install(package, false));
    EXPECT_EQ(world.installed_program(), "x");
    // The first line of the log is the dpkg command. The two force options settle questions about
    // changed configuration files without a prompt, which nobody could answer here, and
    // --refuse-downgrade makes dpkg reject an older version.
    EXPECT_EQ(world.install_log().substr(0, world.install_log().find('\n')),
              "dpkg --force-confdef --force-confold --refuse-downgrade -i " + package);

    // With both tools missing, the error names dpkg, the last one tried, with the system's reason
    // for not starting it.
    world.env.tools.set(platform::Tool::Dpkg, world.dir / "bin/no-dpkg");
    auto got = install(package, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(), "cannot run " + (world.dir / "bin/no-dpkg") +
                                            ": No such file or directory (os error 2)");
    EXPECT_EQ(record().outcome, "failed");
    EXPECT_TRUE(fs::exists(package));
    // Neither installation touched the service: the first succeeded, and in the second no
    // installer ever started, so there is nothing to put back.
    EXPECT_EQ(world.control_calls(), "");
}

TEST_F(Install, TheInstallerGetsAFileArgumentAndNoneOfTheCallersSettings) {
    // A relative package path is still a file to apt-get, and the caller's own data folder does
    // not reach the package's scripts.
    ::setenv("QUIL_DATA_DIR", "/somewhere/else", 1);
    // The working folder and the environment belong to the whole process, so both are put back
    // right after the call and before the first ASSERT, which would leave the function early and
    // pass the changes on to later tests.
    const std::string cwd = fs::current_path();
    fs::current_path(world.dir / "work");
    world.make_package("rel.deb", "relative");
    auto got = install("rel.deb", false);
    fs::current_path(cwd);
    ::unsetenv("QUIL_DATA_DIR");
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(world.installed_program(), "relative");
    // apt-get takes a bare rel.deb for the name of a package in its archives; the leading ./ makes
    // it a file.
    EXPECT_EQ(world.install_log(), InstallWorld::apt_get_lines("./rel.deb") + "unpacked\n");
}

TEST_F(Install, ASecondInstallationWaitsForTheLivingFirst) {
    // The marker names a process that still runs (our parent): nothing starts.
    write_file(world.env.marker_path, std::to_string(::getppid()));
    auto got = install(world.make_package("p.pkg", "x"), false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(),
              "another installation is still running (process " + std::to_string(::getppid()) + ")");
    // Unlike other failures, this one writes nothing to the record, which belongs to the
    // installation still under way.
    EXPECT_EQ(record().outcome, "");
    EXPECT_EQ(world.installed_program(), "");

    // A marker left by a process that is gone does not hold the next one back.
    write_file(world.env.marker_path, "999999999");
    // Linux process ids end far below 999999999, so no living process can match the marker.
    ASSERT_TRUE(install(world.make_package("q.pkg", "y"), false));
    EXPECT_EQ(world.installed_program(), "y");
}

TEST_F(Install, TheLogTakesBothStreamsInTheirOrderWhileTheInstallerRuns) {
    // An installer that writes to both streams in turn, then waits until the test lets it go.
    const std::string release = world.dir / "release";
    // The script answers the dry run, recognised by -s as second argument, at once and silently.
    // Otherwise that run would write the lines as well and then block before the real installation
    // began.
    write_file(world.dir / "bin/apt-get",
               "#!/bin/sh\n[ \"$2\" = -s ] && exit 0\necho 'out 1'\necho 'err 2' >&2\necho 'out 3'\n"
               "while [ ! -e '" + release + "' ]; do sleep 0.01; done\necho 'err 4' >&2\n");
    const std::string package = world.make_package("p.pkg", "x");
    // The call blocks until the script ends, so it needs its own thread while the test reads the
    // log and creates the release file.
    auto pending = std::async(std::launch::async, [&] { return install(package, false); });

    // What it wrote is in the log while it runs, so an installation cut short leaves it there.
    (void)quil::testing::eventually(
        [&] { return world.install_log().find("out 3") != std::string::npos; });
    // This must not be an ASSERT: leaving the test before the release file exists would hang,
    // because the future's destructor waits for the installation. The wait above looks for the
    // last line before the pause, so all three lines are there once it succeeds.
    EXPECT_EQ(world.install_log(), "out 1\nerr 2\nout 3\n");
    write_file(release, "");
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(world.install_log(), "out 1\nerr 2\nout 3\nerr 4\n");

    // The log sits in the updates folder, which only root can change.
    struct stat st {};
    // The mask 07777 covers the setuid, setgid and sticky bits too, so the mode has to be exactly
    // 0700.
    ASSERT_EQ(::stat((world.dir / "data/updates").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// apt-get's words for an update that would take the tray app away (its package asks for the node
// of its own version) and move a library back.
constexpr const char* k_harmful_plan =
    "Reading package lists...\nBuilding dependency tree...\nReading state information...\n"
    "The following packages were automatically installed and are no longer required:\n"
    "  libc++1-14 libunwind-14\n"
    "Use 'apt autoremove' to remove them.\n"
    "The following packages will be REMOVED:\n  quillon-dudo-app\n"
    "The following packages will be upgraded:\n  quillon-dudo\n"
    "The following packages will be DOWNGRADED:\n  libfoo9 libbar2:i386\n  libbaz1\n"
    "1 upgraded, 0 newly installed, 3 downgraded, 1 to remove and 117 not upgraded.\n"
    "Remv quillon-dudo-app [0.7.5]\n"
    "Inst libfoo9 [2.0-1] (1.9-3 Debian:12.11/stable [amd64])\n"
    "Inst libbar2:i386 [2.0] (1.0 Debian:12.11/stable [i386])\n"
    "Inst libbaz1 [3] (2 Debian:12.11/stable [amd64])\n"
    "Inst quillon-dudo [0.7.5] (0.7.6 local-deb [amd64])\n"
    "Conf quillon-dudo (0.7.6 local-deb [amd64])\n";

TEST(InstallPlan, ReadsWhatAptGetWouldDo) {
    // The text says some things twice, in a section and in the Remv or Inst lines, yet each
    // package comes out once. The list of packages no longer required is not taken for a removal.
    const InstallPlan plan = read_install_plan(k_harmful_plan);
    EXPECT_EQ(plan.removed, std::vector<std::string>{"quillon-dudo-app"});
    // The names run over two lines of the section, and the architecture is cut off: libbar2:i386
    // becomes libbar2.
    EXPECT_EQ(plan.downgraded, (std::vector<std::string>{"libfoo9", "libbar2", "libbaz1"}));
    // The version is the new one, from the parentheses, not the old one in square brackets:
    // libfoo9 goes from 2.0-1 to 1.9-3 and is listed with 1.9-3. The Conf line adds no second
    // entry.
    EXPECT_EQ(installed_packages_text(plan),
              "libfoo9 1.9-3, libbar2 1.0, libbaz1 2, quillon-dudo 0.7.6");
    // Allowing a move back covers quillon-dudo alone; libraries that would move back are refused
    // all the same.
    EXPECT_EQ(plan_refusal(plan, MoveBack::Allowed),
              "apt-get would remove quillon-dudo-app and move back libfoo9, libbar2 and libbaz1");

    const InstallPlan moving_back = read_install_plan(
        "The following packages will be DOWNGRADED:\n  quillon-dudo\n"
        "Inst quillon-dudo [0.7.5] (0.7.4 local-deb [amd64])\n");
    // No value means the plan may go ahead. The same plan passes or fails depending only on
    // whether the move back was asked for.
    EXPECT_EQ(plan_refusal(moving_back, MoveBack::Allowed), std::nullopt);
    EXPECT_EQ(plan_refusal(moving_back, MoveBack::Refused), "apt-get would move back quillon-dudo");
    // A package that is new to the system has no square brackets in its Inst line. It is still
    // listed with its version and is no ground for refusal.
    const InstallPlan new_package = read_install_plan(
        "Inst libnew1 (1.2 Debian:12.11/stable [amd64])\nInst quillon-dudo [0.7.5] (0.7.6 "
        "local-deb [amd64])\n");
    EXPECT_EQ(plan_refusal(new_package, MoveBack::Refused), std::nullopt);
    EXPECT_EQ(installed_packages_text(new_package), "libnew1 1.2, quillon-dudo 0.7.6");
}

TEST_F(Install, APlanThatRemovesOrMovesBackIsRefusedBeforeDpkgRuns) {
    const std::string log = world.dir / "data/updates/install.log";
    // The version asked for decides about moving back: the last two cases have the same plan, but
    // 0.7.6 is above the running 0.7.5 and is refused, while 0.7.4 is below it and goes through.
    const struct {
        const char* name;
        std::string plan;
        const char* version;
        std::string refusal;  // empty: installed
    } cases[] = {
        {"the app would go", "Remv quillon-dudo-app [0.7.5]\nInst quillon-dudo [0.7.5] (0.7.6 x)\n",
         "0.7.6", "apt-get would remove quillon-dudo-app"},
        {"a library would move back", k_harmful_plan, "0.7.6",
         "apt-get would remove quillon-dudo-app and move back libfoo9, libbar2 and libbaz1"},
        {"the node would move back unasked",
         "The following packages will be DOWNGRADED:\n  quillon-dudo\n", "0.7.6",
         "apt-get would move back quillon-dudo"},
        {"the node moves back to an older version asked for",
         "The following packages will be DOWNGRADED:\n  quillon-dudo\n", "0.7.4", ""},
    };
    for (const auto& c : cases) {
        // Clears what an earlier round may have installed, so that an empty program below proves
        // this round unpacked nothing.
        fs::remove(world.dir / "prefix/bin/quillon-edge");
        write_file(world.dir / "plan-says", c.plan);
        const std::string package = world.make_package("p.deb", c.version);
        auto got = install(package, true, c.version);
        EXPECT_FALSE(fs::exists(package)) << c.name;
        EXPECT_FALSE(fs::exists(world.env.marker_path)) << c.name;
        // What apt-get planned is in the log before anything else.
        EXPECT_EQ(world.install_log().rfind(c.plan, 0), 0u) << c.name;
        if (c.refusal.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().chain_text();
            EXPECT_EQ(world.installed_program(), c.version);
            // The log holds the plan first, then the lines of the real run. This is the one place
            // that expects the command for a move back, hence the extra argument.
            EXPECT_EQ(world.install_log(),
                      c.plan + InstallWorld::apt_get_lines(package, true) + "unpacked\n");
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        const std::string text = c.refusal +
                                 " \xe2\x80\x94 refused before dpkg ran; nothing was changed "
                                 "(installer log: " + log + ")";
        EXPECT_EQ(got.error().chain_text(), text) << c.name;
        EXPECT_EQ(world.installed_program(), "") << c.name;  // the installer never ran
        EXPECT_EQ(world.install_log(), c.plan) << c.name;
        // A refusal comes before the installer could have stopped the service, so not even its
        // status is asked.
        EXPECT_EQ(world.control_calls(), "") << c.name;
        const auto r = record();
        EXPECT_EQ(r.outcome, "failed");
        EXPECT_EQ(r.latest, c.version);
        EXPECT_EQ(r.installing_since, std::nullopt);
        // The dash in the text takes three bytes in UTF-8 and lies within the first 160
        // characters, so a cut by bytes, as substr makes, would end at another place than a cut by
        // characters.
        EXPECT_EQ(r.detail,
                  std::string(c.version) + " could not be installed: " + first_characters(text, 160));
    }
}

TEST_F(Install, TheRecordNamesWhatAptGetInstalled) {
    write_file(world.dir / "plan-says",
               "Inst libnew1 (1.2 Debian:12.11/stable [amd64])\n"
               "Inst quillon-dudo [0.7.5] (0.7.6 local-deb [amd64])\n");
    ASSERT_TRUE(install(world.make_package("p.deb", "x"), true));
    // The packages come from the plan's Inst lines, in their order. Without such lines, as in the
    // first test, the detail has no parentheses.
    EXPECT_EQ(record().detail,
              "Installed 0.7.6 (libnew1 1.2, quillon-dudo 0.7.6); the service restarts with it");

    // A plan apt-get could not make leaves the installation to say why, in its own words.
    write_file(world.dir / "plan-exit", "100");
    write_file(world.dir / "installer-exit", "100");
    write_file(world.dir / "installer-says", "E: Unable to correct problems, you have held broken packages.\n");
    auto got = install(world.make_package("q.deb", "y"), true);
    ASSERT_FALSE(got);
    // Only the start of the reason is searched for, as the service note and the log path follow
    // it.
    EXPECT_NE(got.error().chain_text().find("exit status: 100 (E: Unable to correct problems"),
              std::string::npos)
        << got.error().chain_text();
}

// The order of preference, as the cases show it: the first unmet dependency beats the general E:
// line after it; of several E: lines the last one counts; a dpkg error is joined with the indented
// line that follows it; with no error line, the last line that is not blank is taken without its
// trailing spaces. Empty output gives an empty reason. The result ends at 200 characters, 3 for
// the prefix and 197 of the 300 x.
TEST(InstallerReason, WhatAptGetAndDpkgSayWhenTheyFail) {
    const struct {
        const char* name;
        std::string output;
        std::string reason;
    } cases[] = {
        {"a dependency no archive has",
         "Reading package lists...\nBuilding dependency tree...\nReading state information...\n"
         "Some packages could not be installed. This may mean that you have\n"
         "requested an impossible situation or if you are using the unstable\n"
         "distribution that some required packages have not yet been created\n"
         "or been moved out of Incoming.\n"
         "The following information may help to resolve the situation:\n\n"
         "The following packages have unmet dependencies:\n"
         " quillon-dudo : Depends: libfoo9 but it is not installable\n"
         "                Depends: libbar2 (>= 2) but it is not going to be installed\n"
         "E: Unable to correct problems, you have held broken packages.\n",
         "quillon-dudo : Depends: libfoo9 but it is not installable"},
        {"another package manager holds the lock",
         "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 (apt-get)\n"
         "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another "
         "process using it?\n",
         "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another "
         "process using it?"},
        {"dpkg names the package, then the fault",
         "(Reading database ... 6012 files and directories currently installed.)\n"
         "dpkg: error processing archive /var/lib/quillon-dudo/updates/q.deb (--install):\n"
         " package architecture (arm64) does not match system (amd64)\n"
         "Errors were encountered while processing:\n /var/lib/quillon-dudo/updates/q.deb\n",
         "dpkg: error processing archive /var/lib/quillon-dudo/updates/q.deb (--install): package "
         "architecture (arm64) does not match system (amd64)"},
        {"no error line", "Reading package lists...\nSegmentation fault  \n\n", "Segmentation fault"},
        {"nothing", "", ""},
        {"a long line is cut", "E: " + std::string(300, 'x'), "E: " + std::string(197, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(installer_failure_reason(c.output), c.reason) << c.name;
}

}  // namespace
}  // namespace quil::supervise
