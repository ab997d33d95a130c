// The launchctl-shaped adapter over a systemctl stand-in that keeps each unit's state in a file.
#include <gtest/gtest.h>

#include <filesystem>

#include "supervise/launchctl_adapter.hpp"
#include "supervise/service_control.hpp"
#include "watch_world.hpp"

namespace quil::supervise {
namespace {

using testing::read_file;
using testing::write_file;

// Runs launchctl command lines through run_launchctl_adapter and checks the exit code, the text
// and the systemctl calls that come out. The fixture writes a shell script in place of systemctl
// and points env at it, so no real service is touched. State lives in files under the scratch
// folder: a call sees what the call before it left, and a test can plant a unit's state, a start
// limit or a failing kill before it asks. The steps inside a test therefore depend on their order.
class Adapter : public ::testing::Test {
  protected:
    Adapter() {
        // The adapter takes this folder's existence as the sign that systemd runs; without it each
        // verb here would end with 69, as the last test shows. The units folder must exist too,
        // since the script's redirection cannot create it.
        std::filesystem::create_directories(dir / "run-systemd");
        std::filesystem::create_directories(dir / "units");
        // systemctl: "show" prints the unit's file "units/UNIT" (inactive when missing);
        // start/restart make it active with pid 4321 unless the start limit was hit (the file
        // "start-limit", which reset-failed removes), stop makes it inactive; every call is
        // logged.
        testing::make_script(
            dir / "systemctl",
            "#!/bin/sh\necho \"$*\" >> '" + dir / "calls" + "'\n"
            "u='" + dir / "units/" + "'\n"
            "case \"$1\" in\n"
            "show) if [ -e \"$u$2\" ]; then cat \"$u$2\"; else\n"
            "      printf 'LoadState=loaded\\nActiveState=inactive\\nSubState=dead\\nMainPID=0\\n'; fi ;;\n"
            "reset-failed) rm -f '" + dir / "start-limit" + "' ;;\n"
            "start|restart) if [ -e '" + dir / "start-limit" + "' ]; then\n"
            "      echo \"Job for $2 failed. See 'systemctl status $2' (start-limit-hit).\" >&2; exit 1; fi\n"
            "      printf 'LoadState=loaded\\nActiveState=active\\nSubState=running\\n"
            "MainPID=4321\\nNRestarts=2\\nExecMainCode=0\\nExecMainStatus=0\\nResult=success\\n"
            "FragmentPath=/lib/systemd/system/%s\\n' \"$2\" > \"$u$2\" ;;\n"
            "stop) rm -f \"$u$2\" ;;\n"
            "kill) if [ -e '" + dir / "kill-fails" + "' ]; then echo 'Failed to kill unit' >&2; exit 1; fi ;;\n"
            "esac\n");
        env.systemctl = dir / "systemctl";
        env.systemd_runtime_dir = dir / "run-systemd";
    }
    // The log grows over the whole test, so a match shows that a call was made at some point, not
    // when.
    std::string calls() const { return read_file(dir / "calls"); }

    testing::TempDir dir;
    AdapterEnv env;
};

TEST_F(Adapter, AnswersTheVerbsTheWayLaunchctlDoes) {
    auto a = run_launchctl_adapter({"print", "system/ai.quillon.dudo"}, env);
    // A unit that is loaded but inactive gets the same 113 as one that is not loaded; only the
    // error text tells them apart.
    EXPECT_EQ(a.exit_code, 113);
    EXPECT_EQ(a.err, "Service \"ai.quillon.dudo\" is loaded but not running (inactive, dead)\n");
    // With nothing running to stop, bootout answers 3 instead of reporting success.
    EXPECT_EQ(run_launchctl_adapter({"bootout", "system/ai.quillon.dudo"}, env).exit_code, 3);

    // No plist exists at this path. The adapter takes the unit from the path it is given and
    // starts ai.quillon.dudo.service.
    a = run_launchctl_adapter({"bootstrap", "system", "/Library/LaunchDaemons/ai.quillon.dudo.plist"}, env);
    EXPECT_EQ(a.exit_code, 0) << a.err;
    a = run_launchctl_adapter({"print", "system/ai.quillon.dudo"}, env);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    // The count of runs is the restarts plus the first start, so NRestarts=2 gives 3.
    // ExecMainCode=0 means that the main process has not ended yet, hence "(never exited)".
    EXPECT_EQ(a.out,
              "system/ai.quillon.dudo = {\n\tactive count = 1\n"
              "\tpath = /lib/systemd/system/ai.quillon.dudo.service\n\ttype = LaunchDaemon\n"
              "\tstate = running\n\n\tunit = ai.quillon.dudo.service (loaded, active, running)\n"
              "\tpid = 4321\n\truns = 3\n\tlast exit code = (never exited)\n}\n");
    EXPECT_EQ(print_pid_value(a.out), "4321");
    // A loaded job cannot be loaded twice.
    EXPECT_EQ(run_launchctl_adapter({"bootstrap", "system", "/Library/LaunchDaemons/ai.quillon.dudo.plist"}, env)
                  .exit_code,
              5);

    EXPECT_EQ(run_launchctl_adapter({"kickstart", "-k", "system/ai.quillon.dudo"}, env).exit_code, 0);
    // The script's kill leaves the unit file alone, so the unit still counts as active and the
    // bootout that follows has something to stop.
    EXPECT_EQ(run_launchctl_adapter({"kill", "TERM", "system/ai.quillon.dudo"}, env).exit_code, 0);
    EXPECT_EQ(run_launchctl_adapter({"bootout", "system/ai.quillon.dudo"}, env).exit_code, 0);
    // The watchdog's label leads to a timer unit, not to a service: the log must show a start of
    // ai.quillon.dudo.watchdog.timer.
    EXPECT_EQ(run_launchctl_adapter({"bootstrap", "system", "/Library/LaunchDaemons/ai.quillon.dudo.watchdog.plist"}, env)
                  .exit_code,
              0);
    const std::string c = calls();
    EXPECT_NE(c.find("start ai.quillon.dudo.service\n"), std::string::npos) << c;
    EXPECT_NE(c.find("restart ai.quillon.dudo.service\n"), std::string::npos);
    EXPECT_NE(c.find("kill --kill-whom=main --signal=SIGTERM ai.quillon.dudo.service\n"), std::string::npos);
    EXPECT_NE(c.find("stop ai.quillon.dudo.service\n"), std::string::npos);
    EXPECT_NE(c.find("start ai.quillon.dudo.watchdog.timer\n"), std::string::npos);
}

// What the watcher reads: a unit that is loaded and failed is described as failed, with
// systemd's own states; "Could not find" is kept for a unit that is not loaded.
TEST_F(Adapter, PrintsAStoppedUnitWithSystemdsStates) {
    // The field show is what systemctl prints for the unit, state_lines is a piece the output must
    // contain, and err must match in full.
    struct Case {
        std::string show;
        std::string state_lines;
        std::string err;
    };
    // In the first case NRestarts=5 gives 6 runs, and ExecMainCode=2 makes the status 9 a signal
    // number, not an exit code. The second leaves those fields out: the missing restarts count as
    // 0, giving 1 run, and no exit is reported. Masked is not loaded, so its error is "Could not
    // find".
    const Case cases[] = {
        {"LoadState=loaded\nActiveState=failed\nSubState=failed\nMainPID=0\nNRestarts=5\n"
         "ExecMainCode=2\nExecMainStatus=9\nResult=start-limit-hit\n",
         "\tstate = failed\n\n\tunit = ai.quillon.dudo.service (loaded, failed, failed)\n"
         "\truns = 6\n\tlast terminating signal = 9\n\tlast exit reason = start-limit-hit\n",
         "Service \"ai.quillon.dudo\" is loaded but not running (failed, failed)\n"},
        {"LoadState=masked\nActiveState=inactive\nSubState=dead\nMainPID=0\n",
         "\tstate = not running\n\n\tunit = ai.quillon.dudo.service (masked, inactive, dead)\n"
         "\truns = 1\n\tlast exit code = (never exited)\n",
         "Could not find service \"ai.quillon.dudo\" in domain for system\n"},
    };
    for (const auto& c : cases) {
        write_file(dir / "units/ai.quillon.dudo.service", c.show);
        const auto a = run_launchctl_adapter({"print", "system/ai.quillon.dudo"}, env);
        EXPECT_EQ(a.exit_code, 113) << c.show;
        EXPECT_NE(a.out.find(c.state_lines), std::string::npos) << a.out;
        // MainPID=0 means no process, and it must not come back as a pid of "0".
        EXPECT_EQ(print_pid_value(a.out), std::nullopt);
        EXPECT_EQ(a.err, c.err);
    }
}

// While start-limit exists the script refuses both start and restart, and only reset-failed
// removes it. An exit code of 0 thus proves that the adapter cleared the limit before the start
// that worked.
TEST_F(Adapter, StartsAUnitPastItsStartLimitWhenAsked) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{
             {"bootstrap", "system", "/Library/LaunchDaemons/ai.quillon.dudo.plist"},
             {"kickstart", "system/ai.quillon.dudo"},
             {"kickstart", "-k", "system/ai.quillon.dudo"}}) {
        // Both files are put back to their first state in each round. The round before has cleared
        // the limit, and a unit left active would make bootstrap answer 5 and let the print below
        // pass without a new start.
        write_file(dir / "start-limit", "");
        std::filesystem::remove(dir / "units/ai.quillon.dudo.service");
        const auto a = run_launchctl_adapter(args, env);
        EXPECT_EQ(a.exit_code, 0) << args[0] << ": " << a.err;
        EXPECT_EQ(run_launchctl_adapter({"print", "system/ai.quillon.dudo"}, env).exit_code, 0)
            << args[0];
    }
}

// One case each for an unknown label, an unknown plist, another domain, an unknown signal, an
// unknown verb and no arguments. All end with 64, and none may get as far as starting a unit.
TEST_F(Adapter, RefusesWhatItDoesNotKnowAndSaysWhenSystemdIsAbsent) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"print", "system/sshd"},
                                               {"bootstrap", "system", "/etc/evil.plist"},
                                               {"kill", "TERM", "user/ai.quillon.dudo"},
                                               {"kill", "NOPE", "system/ai.quillon.dudo"},
                                               {"remove", "ai.quillon.dudo"},
                                               {}}) {
        EXPECT_EQ(run_launchctl_adapter(args, env).exit_code, 64) << args.size();
    }
    EXPECT_TRUE(calls().find("start") == std::string::npos);

    write_file(dir / "units/ai.quillon.dudo.service", "ActiveState=active\nSubState=running\nMainPID=9\n");
    write_file(dir / "kill-fails", "");
    auto failed = run_launchctl_adapter({"kill", "TERM", "system/ai.quillon.dudo"}, env);
    EXPECT_EQ(failed.exit_code, 1);
    // The error carries the whole systemctl command and what it printed, so that the log alone
    // shows which step failed.
    EXPECT_EQ(failed.err,
              "systemctl kill --kill-whom=main --signal=SIGTERM ai.quillon.dudo.service failed: "
              "Failed to kill unit\n");

    // The systemctl script is still in place here, so the 69 comes from the missing folder and not
    // from a tool that could not run.
    env.systemd_runtime_dir = dir / "no-systemd";
    auto absent = run_launchctl_adapter({"print", "system/ai.quillon.dudo"}, env);
    EXPECT_EQ(absent.exit_code, 69);
    EXPECT_EQ(absent.err.rfind("launchctl: systemd is not running on this machine", 0), 0u);
}

}  // namespace
}  // namespace quil::supervise
