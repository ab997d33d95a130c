// The administrator actions end to end: a stand-in pkexec (approve, cancel, deny, no agent) and
// sudo, the fake service manager, and a daemon program that runs the real `configure` on a
// scratch data folder, so that each action's argument vector meets the real command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "setup_world.hpp"
#include "tray/admin_actions.hpp"

namespace quil::app {
namespace {

using testing::read_file;
using testing::write_file;

constexpr const char* k_key = "quil-key-tray0123456789";

class TrayActions : public ::testing::Test, public testing::SetupWorld {
  protected:
    void SetUp() override {
        const std::string real = platform::executable_folder() + "/../bin/quillon-dudo";
        daemon = world.dir / "prefix/bin/quillon-edge";
        std::filesystem::create_directories(world.dir / "prefix/bin");
        // Every call is logged; `configure` is the real one (its --restart done through the fake
        // service manager); the exit status of the others comes from the file "daemon-exit".
        executable(daemon,
                   "echo \"$*\" >> '" + world.dir / "daemon-calls" + "'\n"
                   "case \"$1\" in\n"
                   "configure) r=0\n"
                   "  for a do shift; if [ \"$a\" = --restart ]; then r=1; else set -- \"$@\" \"$a\"; fi; done\n"
                   "  QUIL_DATA_DIR='" + world.dir / "data" + "' '" + real + "' \"$@\" || exit $?\n"
                   "  [ $r = 1 ] && exec '" + control.path() + "' restart ai.quillon.dudo.service\n"
                   "  exit 0 ;;\n"
                   "*) [ -e '" + world.dir / "daemon-exit" + "' ] || exit 0\n"
                   "  cat '" + world.dir / "daemon-words" + "' >&2\n"
                   "  exit $(cat '" + world.dir / "daemon-exit" + "') ;;\n"
                   "esac\n");
        admin.tools = penv.tools;
        admin.service_program = daemon;
        admin.env = &env;
        write_file(control_state(), "running\n");
    }
    [[nodiscard]] std::string daemon_calls() const {
        return exists(world.dir / "daemon-calls") ? read_file(world.dir / "daemon-calls") : "";
    }
    [[nodiscard]] std::string control_calls() const {
        return exists(world.dir / "service-control-fake/calls") ? control.calls() : "";
    }
    [[nodiscard]] std::string config() const {
        const std::string p = world.dir / "data/config.toml";
        return exists(p) ? read_file(p) : "";
    }
    static std::string describe(const ActionOutcome& o) {
        if (std::holds_alternative<ActionDone>(o)) return "done";
        if (std::holds_alternative<ActionCancelled>(o)) return "cancelled";
        return "failed: " + std::get<ActionFailed>(o).text;
    }

    std::string daemon;
    AdminEnv admin;
};

TEST_F(TrayActions, ApprovedActionsReachTheServiceAndTheRealCommandLine) {
    write_file(control_state(), "stopped\n");
    EXPECT_EQ(describe(run_admin_action(AdminAction::Start, 0, admin)), "done");
    EXPECT_EQ(control.state(), "running\n");
    EXPECT_NE(control_calls().find("start ai.quillon.dudo.service\n"), std::string::npos);
    // What pkexec was given: the runner, then the argument vector; nothing of it is user text.
    EXPECT_EQ(read_file(world.dir / "pkexec-args").rfind("/bin/sh -c ", 0), 0u);

    EXPECT_EQ(describe(run_admin_action(AdminAction::Stop, 0, admin)), "done");
    EXPECT_EQ(control.state(), "stopped\n");
    EXPECT_NE(control_calls().find("stop ai.quillon.dudo.service\n"), std::string::npos);

    EXPECT_EQ(describe(run_admin_action(AdminAction::Tasks, 4, admin)), "done");
    EXPECT_NE(config().find("max_parallel_tasks = 4"), std::string::npos) << config();
    EXPECT_NE(control_calls().find("restart ai.quillon.dudo.service"), std::string::npos);

    EXPECT_EQ(describe(run_admin_action(AdminAction::Aside, 2, admin)), "done");
    EXPECT_NE(config().find("cpu_others_max_fraction = 0.15"), std::string::npos) << config();
    EXPECT_NE(config().find("gpu_busy_max_fraction = 0.4"), std::string::npos) << config();
    // Level 0 gives the lines back to the service's defaults.
    EXPECT_EQ(describe(run_admin_action(AdminAction::Aside, 0, admin)), "done");
    EXPECT_EQ(config().find("cpu_others_max_fraction"), std::string::npos) << config();

    EXPECT_EQ(describe(run_admin_action(AdminAction::Updates, 0, admin)), "done");
    EXPECT_EQ(describe(run_admin_action(AdminAction::Reset, 0, admin)), "done");
    EXPECT_EQ(describe(run_admin_action(AdminAction::Check, 0, admin)), "done");
    const std::string calls = daemon_calls();
    EXPECT_NE(calls.find("configure --auto-update false\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("reset --restart\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("update apply --force\n"), std::string::npos) << calls;
}

TEST_F(TrayActions, CancelledDeniedAndFailedSayWhy) {
    mode("cancel");
    const ActionOutcome cancelled = run_admin_action(AdminAction::Stop, 0, admin);
    EXPECT_EQ(describe(cancelled), "cancelled");
    EXPECT_EQ(outcome_notice(AdminAction::Stop, cancelled)->text, "Cancelled. Nothing was changed.");
    EXPECT_EQ(control.state(), "running\n");
    EXPECT_EQ(control_calls(), "");

    mode("deny");
    const ActionOutcome denied = run_admin_action(AdminAction::Stop, 0, admin);
    EXPECT_EQ(outcome_notice(AdminAction::Stop, denied)->text,
              "Could not stop: The system did not accept that administrator name and password.");
    EXPECT_EQ(control.state(), "running\n");

    // The command itself fails: its own words, trimmed and cut to 160 characters.
    mode("approve");
    write_file(world.dir / "daemon-exit", "3\n");
    write_file(world.dir / "daemon-words", "\n  the registry refused the reset: device unknown  \n\n");
    const ActionOutcome failed = run_admin_action(AdminAction::Reset, 0, admin);
    EXPECT_EQ(outcome_notice(AdminAction::Reset, failed)->text,
              "Could not reset: the registry refused the reset: device unknown");
    write_file(world.dir / "daemon-words", std::string(100, 'x') + " \u00e9" + std::string(100, 'y'));
    const ActionOutcome long_words = run_admin_action(AdminAction::Check, 0, admin);
    ASSERT_TRUE(std::holds_alternative<ActionFailed>(long_words)) << describe(long_words);
    EXPECT_EQ(std::get<ActionFailed>(long_words).text,
              std::string(100, 'x') + " \u00e9" + std::string(58, 'y'));  // 160 characters

    // No agent to ask through: the sudo road, which here works.
    ::unlink((world.dir / "daemon-exit").c_str());
    mode("noagent");
    EXPECT_EQ(describe(run_admin_action(AdminAction::Check, 0, admin)), "done");

    // No pkexec and sudo wants a password: sudo's own words.
    admin.tools.set(platform::Tool::Pkexec, world.dir / "bin/no-pkexec");
    const std::string sudo = world.dir / "bin/sudo-password";
    executable(sudo, "echo 'sudo: a password is required' >&2\nexit 1\n");
    admin.tools.set(platform::Tool::Sudo, sudo);
    EXPECT_EQ(describe(run_admin_action(AdminAction::Stop, 0, admin)),
              "failed: sudo: a password is required");
}

TEST_F(TrayActions, KeyChangeHandsTheKeyOnStandardInputAndLeavesNoFile) {
    const ActionOutcome done = store_operator_key(k_key, admin);
    ASSERT_EQ(describe(done), "done") << daemon_calls();
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);
    EXPECT_TRUE(key_files().empty());
    EXPECT_EQ(read_file(world.dir / "pkexec-args").find(k_key), std::string::npos);
    EXPECT_NE(daemon_calls().find("configure --operator-key - --auto-env --restart"), std::string::npos);
    EXPECT_NE(control_calls().find("restart ai.quillon.dudo.service"), std::string::npos);

    mode("cancel");
    const ActionOutcome cancelled = store_operator_key("quil-key-other0123456789", admin);
    EXPECT_EQ(describe(cancelled), "cancelled");
    EXPECT_TRUE(key_files().empty());
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);

    // No place for the key file: nothing runs.
    mode("approve");
    write_file(world.dir / "state-file", "");
    env.set("XDG_STATE_HOME", world.dir / "state-file");
    env.set("HOME", world.dir / "state-file");
    const ActionOutcome nowhere = store_operator_key(k_key, admin);
    EXPECT_EQ(describe(nowhere),
              "failed: the key could not be handed to the administrator step: the app's folder in "
              "your profile could not be created");
    EXPECT_EQ(outcome_notice(AdminAction::Setup, nowhere)->text.rfind("Could not setup: ", 0), 0u);
}

TEST_F(TrayActions, RootRunsOnlyProgramsThatNoOneElseCouldHaveChanged) {
    // By default the service manager tool is the installed one, never one beside the app.
    EXPECT_EQ(AdminEnv{}.tools.path(platform::Tool::ServiceControl), platform::k_installed_service_control);
    EXPECT_EQ(PrivilegedEnv{}.tools.path(platform::Tool::ServiceControl),
              platform::k_installed_service_control);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other owners";

    // A copy of a program in a folder of its own under the test's folder.
    const auto place = [&](const std::string& folder, const std::string& from) {
        std::filesystem::create_directories(world.dir / folder);
        ::chmod((world.dir / folder).c_str(), 0755);
        const std::string to =
            world.dir / folder + "/" + std::filesystem::path(from).filename().string();
        std::filesystem::copy_file(from, to);
        ::chmod(to.c_str(), 0755);
        return to;
    };
    struct Case {
        const char* label;
        AdminAction action;
        std::function<void(AdminEnv&)> arrange;
        std::string why;  // after "refusing to run {program} as administrator: "
    } cases[] = {
        {"the tool in a folder of the person's", AdminAction::Start,
         [&](AdminEnv& a) {
             a.tools.set(platform::Tool::ServiceControl, place("home-bin", control.path()));
             (void)::chown((world.dir / "home-bin").c_str(), 1000, 1000);
         },
         world.dir / "home-bin belongs to user 1000, not to root"},
        {"the tool in a folder anyone can write", AdminAction::Stop,
         [&](AdminEnv& a) {
             a.tools.set(platform::Tool::ServiceControl, place("open-bin", control.path()));
             ::chmod((world.dir / "open-bin").c_str(), 0777);
         },
         world.dir / "open-bin can be changed by anyone"},
        {"the tool itself the person's", AdminAction::Stop,
         [&](AdminEnv& a) {
             const std::string tool = place("their-tool", control.path());
             (void)::chown(tool.c_str(), 1000, 1000);
             a.tools.set(platform::Tool::ServiceControl, tool);
         },
         world.dir / "their-tool/service-control belongs to user 1000, not to root"},
        {"the daemon's program the person's", AdminAction::Reset,
         [&](AdminEnv& a) {
             a.service_program = place("their-daemon", daemon);
             (void)::chown(a.service_program.c_str(), 1000, 1000);
         },
         world.dir / "their-daemon/quillon-edge belongs to user 1000, not to root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AdminEnv arranged = admin;
        c.arrange(arranged);
        const AdminCommand command = admin_command(c.action, 0, arranged);
        ASSERT_EQ(command.programs.size(), 1u);
        const ActionOutcome outcome = run_admin_action(c.action, 0, arranged);
        EXPECT_EQ(describe(outcome), "failed: refusing to run " + command.programs[0] +
                                         " as administrator: " + c.why);
    }
    // Refused before any prompt: the administrator was never asked, nothing ran.
    EXPECT_FALSE(exists(world.dir / "pkexec-args"));
    EXPECT_EQ(control_calls(), "");
    EXPECT_EQ(daemon_calls(), "");
}

TEST_F(TrayActions, TheAdministratorStepGetsOnlyItsThreeStreams) {
    // Descriptors the app holds without close-on-exec, as libraries and other threads leave them.
    const int leaked_file = ::open("/dev/urandom", O_RDONLY);
    int leaked_pipe[2] = {-1, -1};
    ASSERT_GE(leaked_file, 0);
    ASSERT_EQ(::pipe(leaked_pipe), 0);
    // The administrator road lists what it was given (ls's own listing handle is the 3).
    const std::string road = world.dir / "bin/pkexec-listing";
    executable(road, "ls /proc/self/fd > '" + world.dir / "fds" + "'\nexec \"$@\"\n");
    admin.tools.set(platform::Tool::Pkexec, road);

    EXPECT_EQ(describe(run_admin_action(AdminAction::Stop, 0, admin)), "done");
    EXPECT_EQ(read_file(world.dir / "fds"), "0\n1\n2\n3\n");
    EXPECT_EQ(describe(store_operator_key(k_key, admin)), "done");
    EXPECT_EQ(read_file(world.dir / "fds"), "0\n1\n2\n3\n");
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);
    ::close(leaked_file);
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);
}

TEST_F(TrayActions, ServiceProbeAndItsCache) {
    forget_service_probe();
    EXPECT_EQ(probe_service_state(0, admin.tools), LaunchdState::Running);
    write_file(control_state(), "stopped\n");
    // Within 15 s the cached answer stands; with 0 the tool is asked again.
    EXPECT_EQ(probe_service_state(15, admin.tools), LaunchdState::Running);
    EXPECT_EQ(probe_service_state(0, admin.tools), LaunchdState::NotLoaded);
    write_file(control_state(), "starting\n");
    EXPECT_EQ(probe_service_state(0, admin.tools), LaunchdState::Loaded);
    std::size_t asked = 0;
    for (std::size_t at = 0; (at = control_calls().find("status ai.quillon.dudo.service\n", at)) !=
                             std::string::npos;
         ++at)
        ++asked;
    EXPECT_EQ(asked, 3u);

    platform::ToolPaths missing = admin.tools;
    missing.set(platform::Tool::ServiceControl, world.dir / "bin/none");
    EXPECT_EQ(probe_service_state(0, missing), LaunchdState::Undetermined);
    forget_service_probe();
}

}  // namespace
}  // namespace quil::app
