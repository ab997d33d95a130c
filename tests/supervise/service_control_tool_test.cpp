// service-control over a systemctl stand-in that keeps each unit's state in a file.
#include <gtest/gtest.h>

#include <filesystem>

#include "supervise/service_control_tool.hpp"
#include "supervise/service_control.hpp"
#include "watch_world.hpp"

namespace quil::supervise {
namespace {

using testing::read_file;
using testing::write_file;

// The tool under test runs a real script in place of systemctl, so its arguments, exit statuses
// and error text pass through real processes. Files in `dir` hold the state between calls; a test
// changes what systemctl answers by writing or removing them.
class ControlTool : public ::testing::Test {
  protected:
    ControlTool() {
        // This folder's presence is what tells the tool that systemd runs; the last test points
        // the tool at a folder that does not exist.
        std::filesystem::create_directories(dir / "run-systemd");
        std::filesystem::create_directories(dir / "units");
        // systemctl: "show" prints the unit's file "units/UNIT" (inactive when missing, not
        // found when the file "not-found" exists);
        // start/restart make it active with pid 4321 unless the start limit was hit (the file
        // "start-limit", which reset-failed removes), stop makes it inactive; every call is
        // logged.
        testing::make_script(
            dir / "systemctl",
            "#!/bin/sh\necho \"$*\" >> '" + dir / "calls" + "'\n"
            "u='" + dir / "units/" + "'\n"
            "case \"$1\" in\n"
            "show) if [ -e '" + dir / "not-found" + "' ]; then printf 'LoadState=not-found\\n'; exit 0; fi\n"
            "      if [ -e \"$u$2\" ]; then cat \"$u$2\"; else\n"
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
    // Each line is one call's arguments joined by spaces, in the order the calls came.
    std::string calls() const { return read_file(dir / "calls"); }

    testing::TempDir dir;
    ControlToolEnv env;
};

TEST_F(ControlTool, DrivesTheUnitsInSystemdsWords) {
    auto a = run_service_control_tool({"status", "ai.quillon.dudo.service"}, env);
    // 3 is also what `systemctl status` returns for a unit that is not active.
    EXPECT_EQ(a.exit_code, 3);
    // The script's answer for an inactive unit has no NRestarts and no FragmentPath: the missing
    // count is taken as 0 and shown as one run, the missing path leaves its line out, and
    // MainPID=0 gives no pid line.
    EXPECT_EQ(a.out,
              "ai.quillon.dudo.service\n\tload state = loaded\n\tactive state = inactive (dead)\n"
              "\tstate = stopped\n\truns = 1\n"
              "\tlast exit code = (never exited)\n");
    // Stopping what does not run is done, as with systemctl.
    EXPECT_EQ(run_service_control_tool({"stop", "ai.quillon.dudo.service"}, env).exit_code, 0);
    // Unlike a stop, a signal needs a process to receive it, so for a unit that does not run this
    // is a failure.
    a = run_service_control_tool({"kill", "TERM", "ai.quillon.dudo.service"}, env);
    EXPECT_EQ(a.exit_code, 3);
    EXPECT_EQ(a.err, "ai.quillon.dudo.service does not run\n");

    // The script writes the unit's file on this start, and the status below reads it back through
    // `show`.
    a = run_service_control_tool({"start", "ai.quillon.dudo.service"}, env);
    EXPECT_EQ(a.exit_code, 0) << a.err;
    a = run_service_control_tool({"status", "ai.quillon.dudo.service"}, env);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    // NRestarts=2 counts the starts after the first, hence three runs. ExecMainCode=0 means the
    // main process has not ended yet, which gives "(never exited)".
    EXPECT_EQ(a.out,
              "ai.quillon.dudo.service\n\tload state = loaded\n\tactive state = active (running)\n"
              "\tstate = running\n\tpid = 4321\n"
              "\tunit file = /lib/systemd/system/ai.quillon.dudo.service\n\truns = 3\n"
              "\tlast exit code = (never exited)\n");
    // The reader used by the restart must understand the text this tool prints; a change to the
    // pid line's form has to be made on both sides.
    EXPECT_EQ(status_pid_value(a.out), "4321");
    // Starting what runs is done too.
    EXPECT_EQ(run_service_control_tool({"start", "ai.quillon.dudo.service"}, env).exit_code, 0);

    EXPECT_EQ(run_service_control_tool({"restart", "ai.quillon.dudo.service"}, env).exit_code, 0);
    EXPECT_EQ(run_service_control_tool({"kill", "TERM", "ai.quillon.dudo.service"}, env).exit_code, 0);
    EXPECT_EQ(run_service_control_tool({"stop", "ai.quillon.dudo.service"}, env).exit_code, 0);
    // The watchdog's timer is a unit the tool accepts besides the service.
    EXPECT_EQ(run_service_control_tool({"start", "ai.quillon.dudo.watchdog.timer"}, env).exit_code,
              0);
    const std::string c = calls();
    EXPECT_NE(c.find("start ai.quillon.dudo.service\n"), std::string::npos) << c;
    EXPECT_NE(c.find("restart ai.quillon.dudo.service\n"), std::string::npos);
    // The signal's short name gets its SIG prefix, and `--kill-whom=main` sends it to the unit's
    // main process rather than to all of its processes.
    EXPECT_NE(c.find("kill --kill-whom=main --signal=SIGTERM ai.quillon.dudo.service\n"), std::string::npos);
    EXPECT_NE(c.find("stop ai.quillon.dudo.service\n"), std::string::npos);
    EXPECT_NE(c.find("start ai.quillon.dudo.watchdog.timer\n"), std::string::npos);
}

TEST_F(ControlTool, ShowsAFailedUnitAsFailed) {
    // ExecMainCode=2 is CLD_KILLED, so ExecMainStatus=9 is a signal number here and not an exit
    // code.
    write_file(dir / "units/ai.quillon.dudo.service",
               "LoadState=loaded\nActiveState=failed\nSubState=failed\nMainPID=0\nNRestarts=5\n"
               "ExecMainCode=2\nExecMainStatus=9\nResult=start-limit-hit\n"
               "FragmentPath=/lib/systemd/system/ai.quillon.dudo.service\n");
    const auto a = run_service_control_tool({"status", "ai.quillon.dudo.service"}, env);
    EXPECT_EQ(a.exit_code, 3);
    // Five restarts make six runs. A Result other than success adds the exit reason line, and the
    // signal line takes the place of the last exit code.
    EXPECT_EQ(a.out,
              "ai.quillon.dudo.service\n\tload state = loaded\n\tactive state = failed (failed)\n"
              "\tstate = failed\n\tunit file = /lib/systemd/system/ai.quillon.dudo.service\n"
              "\truns = 6\n\tlast terminating signal = 9\n\tlast exit reason = start-limit-hit\n");
}

TEST_F(ControlTool, StartsAUnitPastItsStartLimitWhenAsked) {
    // Both verbs have to clear the limit, since each can be the first to meet it.
    for (const std::string verb : {"start", "restart"}) {
        // Written anew in each pass, because a successful pass has removed it through
        // reset-failed.
        write_file(dir / "start-limit", "");
        // The pass before left the unit active; without its file the script reports it inactive
        // again, so this pass really has something to start.
        std::filesystem::remove(dir / "units/ai.quillon.dudo.service");
        const auto a = run_service_control_tool({verb, "ai.quillon.dudo.service"}, env);
        // The script refuses a start while the limit file exists, so success shows that
        // reset-failed ran first.
        EXPECT_EQ(a.exit_code, 0) << verb << ": " << a.err;
        EXPECT_EQ(run_service_control_tool({"status", "ai.quillon.dudo.service"}, env).exit_code, 0)
            << verb;
    }
}

// What cannot pass by trying again has its own exit status, in plain words and no Mac's.
TEST_F(ControlTool, RefusesWhatItDoesNotKnowAndSaysWhatCannotChange) {
    // A foreign unit, a path, a name without its suffix, an unknown signal, two unknown verbs and
    // no arguments at all: each is refused as wrong usage.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"status", "sshd.service"},
                                               {"start", "/etc/systemd/system/evil.service"},
                                               {"kill", "TERM", "ai.quillon.dudo"},
                                               {"kill", "NOPE", "ai.quillon.dudo.service"},
                                               {"print", "ai.quillon.dudo.service"},
                                               {"remove", "ai.quillon.dudo.service"},
                                               {}}) {
        const auto a = run_service_control_tool(args, env);
        // 64 is EX_USAGE of sysexits.h. It counts as lasting because the same call would be
        // refused again.
        EXPECT_EQ(a.exit_code, 64) << args.size();
        EXPECT_TRUE(is_lasting_control_failure(a.exit_code));
    }
    // Checked before the cases below add calls of their own: the refused path did not reach
    // systemctl as a start.
    EXPECT_TRUE(calls().find("start") == std::string::npos);

    // The unit has to look active, or the tool would answer "does not run" before systemctl could
    // fail.
    write_file(dir / "units/ai.quillon.dudo.service", "LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=9\n");
    write_file(dir / "kill-fails", "");
    auto failed = run_service_control_tool({"kill", "TERM", "ai.quillon.dudo.service"}, env);
    EXPECT_EQ(failed.exit_code, 1);
    // A plain failure of systemctl may pass, so a caller is free to try again.
    EXPECT_FALSE(is_lasting_control_failure(failed.exit_code));
    EXPECT_EQ(failed.err,
              "systemctl kill --kill-whom=main --signal=SIGTERM ai.quillon.dudo.service failed: "
              "Failed to kill unit\n");

    // A masked unit is told as such, with the way back; starting it cannot help.
    write_file(dir / "units/ai.quillon.dudo.service",
               "LoadState=masked\nActiveState=inactive\nSubState=dead\nMainPID=0\n");
    // Both verbs tell of the mask before anything about the unit's state, though the same file
    // also says inactive.
    for (const std::string verb : {"status", "start"}) {
        const auto masked = run_service_control_tool({verb, "ai.quillon.dudo.service"}, env);
        EXPECT_EQ(masked.exit_code, 4) << verb;
        EXPECT_EQ(masked.err,
                  "ai.quillon.dudo.service is masked: `systemctl unmask ai.quillon.dudo.service` "
                  "makes it usable again\n")
            << verb;
    }

    // The script looks for this file before the unit's own, so the masked state written above no
    // longer shows.
    write_file(dir / "not-found", "");
    // Even `stop` fails here, while stopping an installed unit that does not run succeeds.
    for (const std::string verb : {"status", "start", "stop", "restart"}) {
        const auto missing = run_service_control_tool({verb, "ai.quillon.dudo.service"}, env);
        EXPECT_EQ(missing.exit_code, 4) << verb;
        EXPECT_EQ(missing.err, "ai.quillon.dudo.service is not installed\n") << verb;
        EXPECT_TRUE(is_lasting_control_failure(missing.exit_code));
    }

    // `not-found` is still in place, so the answer below also shows that a missing systemd is told
    // before a missing unit.
    env.systemd_runtime_dir = dir / "no-systemd";
    auto absent = run_service_control_tool({"status", "ai.quillon.dudo.service"}, env);
    // 69 is EX_UNAVAILABLE of sysexits.h.
    EXPECT_EQ(absent.exit_code, 69);
    EXPECT_TRUE(is_lasting_control_failure(absent.exit_code));
    EXPECT_EQ(absent.err.rfind("systemd is not running on this machine", 0), 0u);
    // These are words of macOS's service manager, which would mislead a reader on a systemd
    // machine.
    for (const auto* word : {"launchctl", "launchd", "Library", "plist", "Bootstrap"}) {
        EXPECT_EQ(absent.err.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace quil::supervise
