// The administrator actions end to end: a stand-in pkexec (approve, cancel, deny, no agent,
// missing) and sudo, the admin helper's body, the fake service manager, and a daemon program that
// runs the real `configure` on a scratch data folder, so that each action's verb meets the real
// command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "applog/app_log.hpp"
#include "setup_world.hpp"
#include "tray/admin_actions.hpp"

namespace quil::app {
namespace {

using testing::read_file;
using testing::write_file;

constexpr const char* k_key = "quil-key-tray0123456789";

class TrayActions : public ::testing::Test, public testing::SetupWorld {
  protected:
    // The script written here strips --restart by rotation: the for loop walks the original
    // arguments while each pass drops the first and appends it again unless it is --restart. Given
    // configure --auto-env --restart, r becomes 1 and the real program gets configure --auto-env.
    // If that program fails, its exit status ends the script before the fake restart.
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
        admin.helper = penv.helper;
        admin.env = &env;
        ASSERT_EQ(daemon, penv.service_program);  // the program the helper runs
        write_file(control_state(), "running\n");
    }
    // One line for each call, its arguments joined by spaces. With no log yet it gives an empty
    // string, so a test can compare with "" to show that the daemon was not run.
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
    // Turns the three outcomes into one string, so that a single EXPECT_EQ checks both the kind
    // and the reason, and a mismatch prints the failure's own words.
    static std::string describe(const ActionOutcome& o) {
        if (std::holds_alternative<ActionDone>(o)) return "done";
        if (std::holds_alternative<ActionCancelled>(o)) return "cancelled";
        return "failed: " + std::get<ActionFailed>(o).text;
    }

    std::string daemon;
    AdminEnv admin;
};

TEST_F(TrayActions, ApprovedActionsReachTheServiceAndTheRealCommandLine) {
    // Set-up leaves the service running, so it is stopped first; otherwise the running state below
    // would prove nothing.
    write_file(control_state(), "stopped\n");
    EXPECT_EQ(describe(run_admin_action(AdminAction::Start, 0, admin)), "done");
    EXPECT_EQ(control.state(), "running\n");
    // Has to come before the actions that restart: "restart ai.quillon.dudo.service" contains this
    // text too and would satisfy the search.
    EXPECT_NE(control_calls().find("start ai.quillon.dudo.service\n"), std::string::npos);
    // What pkexec was given: the helper and its verb, the policy's action for the prompt.
    EXPECT_EQ(read_file(world.dir / "pkexec-args"), penv.helper + " start\n");

    EXPECT_EQ(describe(run_admin_action(AdminAction::Stop, 0, admin)), "done");
    EXPECT_EQ(control.state(), "stopped\n");
    EXPECT_NE(control_calls().find("stop ai.quillon.dudo.service\n"), std::string::npos);

    // The value travels through pkexec, the helper and the scripted daemon to the real configure,
    // which writes the 4. The script asks for the restart after that program has exited with 0.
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
    // The value 0 becomes false, and the newline right after it shows that no --restart follows.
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
              "Could not stop the service: not authorized: the administrator password was not accepted, or this "
              "account may not do this. Try again, or ask an administrator of this computer.");
    EXPECT_EQ(control.state(), "running\n");

    // The command itself fails: its own words, trimmed and cut to 160 characters.
    mode("approve");
    // Once this file exists, each verb other than configure prints daemon-words to standard error
    // and exits with the status in it. The 3 does not appear in the notice, which carries the
    // words instead.
    write_file(world.dir / "daemon-exit", "3\n");
    write_file(world.dir / "daemon-words", "\n  the registry refused the reset: device unknown  \n\n");
    const ActionOutcome failed = run_admin_action(AdminAction::Reset, 0, admin);
    EXPECT_EQ(outcome_notice(AdminAction::Reset, failed)->text,
              "Could not reset the service: the registry refused the reset: device unknown");
    // The é takes two bytes in UTF-8, so the cut has to count characters: 100 x, a space, the é
    // and 58 y make 160, whereas 160 bytes would end at 57 y.
    write_file(world.dir / "daemon-words", std::string(100, 'x') + " \u00e9" + std::string(100, 'y'));
    const ActionOutcome long_words = run_admin_action(AdminAction::Check, 0, admin);
    ASSERT_TRUE(std::holds_alternative<ActionFailed>(long_words)) << describe(long_words);
    EXPECT_EQ(std::get<ActionFailed>(long_words).text,
              std::string(100, 'x') + " \u00e9" + std::string(58, 'y'));  // 160 characters

}

// Where no road can run the helper, the notice and app.log name the cause and what to do; sudo
// runs it only where it needs no password.
TEST_F(TrayActions, WithoutAPromptTheCauseIsNamed) {
    start_app_log(world.dir / "state/app.log");
    const std::string no_agent =
        "no polkit authentication agent is running, so no password prompt can open. Log in to a "
        "desktop session that starts one (most do), or start one such as lxpolkit, and try again.";
    const std::string no_pkexec =
        "pkexec is not installed, so no administrator password can be asked for. Install it as "
        "root (apt-get install pkexec) and try again.";
    struct Case {
        std::string label;
        std::string pkexec;  // a mode, or "missing"
        bool sudo_without_password;
        std::string notice;  // empty: done
    };
    const std::vector<Case> cases = {
        {"no agent", "noagent", false, "Could not check for updates: " + no_agent},
        {"no agent, sudo without a password", "noagent", true, ""},
        {"no pkexec", "missing", false, "Could not check for updates: " + no_pkexec},
        {"no pkexec, sudo without a password", "missing", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AdminEnv arranged = admin;
        arranged.tools.set(platform::Tool::Pkexec,
                           world.dir / (c.pkexec == "missing" ? "bin/no-pkexec" : "bin/pkexec"));
        if (c.pkexec != "missing") mode(c.pkexec);
        write_file(world.dir / "sudo-list", c.sudo_without_password ? "nopasswd\n" : "password\n");
        const ActionOutcome outcome = run_admin_action(AdminAction::Check, 0, arranged);
        if (c.notice.empty()) {
            EXPECT_EQ(describe(outcome), "done");
        } else {
            ASSERT_EQ(outcome_notice(AdminAction::Check, outcome)->text, c.notice);
            const std::string log = read_file(world.dir / "state/app.log");
            // The log gets the cause without the action's prefix, so the prefix is cut from the
            // expected notice before the search.
            EXPECT_NE(log.find(" administrator rights not obtained: " +
                               c.notice.substr(std::string("Could not check for updates: ").size())),
                      std::string::npos)
                << log;
        }
    }
    EXPECT_NE(read_file(world.dir / "state/app.log")
                  .find("(pkexec said: Error executing command as another user: No authentication "
                        "agent found.)"),
              std::string::npos);
}

// Follows the key by what is left behind: in the stored file, in leftover key files and in
// pkexec's arguments, which other accounts on the computer could read from the process list.
TEST_F(TrayActions, KeyChangeHandsTheKeyOnStandardInputAndLeavesNoFile) {
    const ActionOutcome done = store_operator_key(k_key, admin);
    ASSERT_EQ(describe(done), "done") << daemon_calls();
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);
    EXPECT_TRUE(key_files().empty());
    EXPECT_EQ(read_file(world.dir / "pkexec-args").find(k_key), std::string::npos);
    EXPECT_NE(daemon_calls().find("configure --operator-key - --auto-env --restart"), std::string::npos);
    EXPECT_NE(control_calls().find("restart ai.quillon.dudo.service"), std::string::npos);

    mode("cancel");
    // Another key than before, so that the stored file still starting with the first one proves
    // that the cancelled change did not reach it.
    const ActionOutcome cancelled = store_operator_key("quil-key-other0123456789", admin);
    EXPECT_EQ(describe(cancelled), "cancelled");
    EXPECT_TRUE(key_files().empty());
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);
    EXPECT_EQ(read_file(world.dir / "pkexec-args"), penv.helper + " operator-key\n");
}

TEST_F(TrayActions, RootRunsOnlyProgramsThatNoOneElseCouldHaveChanged) {
    // By default the helper and service-control are the installed ones, never ones beside the
    // app.
    EXPECT_EQ(AdminEnv{}.helper, k_installed_admin_helper);
    EXPECT_EQ(AdminEnv{}.tools.path(platform::Tool::ServiceControl),
              platform::k_installed_service_control);
    EXPECT_EQ(PrivilegedEnv{}.tools.path(platform::Tool::ServiceControl),
              platform::k_installed_service_control);
    // Giving a file to another user takes root. The checks of the defaults stand above this line
    // because they hold for any account.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other owners";

    // A copy of the helper in a folder of its own under the test's folder.
    const auto place = [&](const std::string& folder) {
        // copy_file throws when the target exists, so each case needs a folder name of its own.
        // The modes are set explicitly to be independent of the umask: folder and copy start out
        // acceptable, and a refusal then comes from the one thing the case changes.
        std::filesystem::create_directories(world.dir / folder);
        ::chmod((world.dir / folder).c_str(), 0755);
        const std::string to = world.dir / folder + "/admin-helper";
        std::filesystem::copy_file(penv.helper, to);
        ::chmod(to.c_str(), 0755);
        return to;
    };
    struct Case {
        const char* label;
        std::function<void(AdminEnv&)> arrange;
        std::string why;  // after "refusing to run {program} as administrator: "
    } cases[] = {
        {"the helper in a folder of the person's",
         [&](AdminEnv& a) {
             // The copy itself stays root's. Whoever owns the folder can still replace the file in
             // it, so the folder's owner has to count as well.
             a.helper = place("home-bin");
             (void)::chown((world.dir / "home-bin").c_str(), 1000, 1000);
         },
         world.dir / "home-bin belongs to user 1000, not to root"},
        {"the helper in a folder anyone can write",
         [&](AdminEnv& a) {
             // Here the folder is root's but has mode 0777, so any account could rename the helper
             // away and put its own in place.
             a.helper = place("open-bin");
             ::chmod((world.dir / "open-bin").c_str(), 0777);
         },
         world.dir / "open-bin can be changed by anyone"},
        {"the helper itself the person's",
         [&](AdminEnv& a) {
             a.helper = place("their-helper");
             (void)::chown(a.helper.c_str(), 1000, 1000);
         },
         world.dir / "their-helper/admin-helper belongs to user 1000, not to root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AdminEnv arranged = admin;
        c.arrange(arranged);
        const AdminCommand command = admin_command(AdminAction::Stop, 0, arranged);
        ASSERT_EQ(command.programs, std::vector<std::string>{arranged.helper});
        EXPECT_EQ(describe(run_admin_action(AdminAction::Stop, 0, arranged)),
                  "failed: refusing to run " + arranged.helper + " as administrator: " + c.why);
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
    // The shift drops the first argument, so what follows has to start with the helper's path; env
    // then runs it with its configuration. The listing comes first, before exec replaces the
    // shell.
    executable(road, "ls /proc/self/fd > '" + world.dir / "fds" + "'\nshift\n"
                     "exec env QUIL_HELPER_CONFIG='" + world.dir / "helper-config" + "' \"$@\"\n");
    admin.tools.set(platform::Tool::Pkexec, road);

    EXPECT_EQ(describe(run_admin_action(AdminAction::Stop, 0, admin)), "done");
    // A leaked descriptor would add a line: the open file and both pipe ends would make seven
    // instead of four.
    EXPECT_EQ(read_file(world.dir / "fds"), "0\n1\n2\n3\n");
    EXPECT_EQ(describe(store_operator_key(k_key, admin)), "done");
    EXPECT_EQ(read_file(world.dir / "fds"), "0\n1\n2\n3\n");
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);
    ::close(leaked_file);
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);
}

TEST_F(TrayActions, ServiceProbeAndItsCache) {
    // The cached answer lives outside the fixture, so one left by an earlier test is dropped
    // first.
    forget_service_probe();
    EXPECT_EQ(probe_service_state(0, admin.tools), LaunchdState::Running);
    write_file(control_state(), "stopped\n");
    // Within 15 s the cached answer stands; with 0 the tool is asked again.
    EXPECT_EQ(probe_service_state(15, admin.tools), LaunchdState::Running);
    EXPECT_EQ(probe_service_state(0, admin.tools), LaunchdState::NotLoaded);
    write_file(control_state(), "starting\n");
    EXPECT_EQ(probe_service_state(0, admin.tools), LaunchdState::Loaded);
    std::size_t asked = 0;
    // Adding 1 to the position moves the next search past the match just counted; without it the
    // loop would find the same one for ever.
    for (std::size_t at = 0; (at = control_calls().find("status ai.quillon.dudo.service\n", at)) !=
                             std::string::npos;
         ++at)
        ++asked;
    // Four probes were made, and the one that allowed a 15 s old answer did not reach the tool,
    // which leaves three.
    EXPECT_EQ(asked, 3u);

    platform::ToolPaths missing = admin.tools;
    // A tool that cannot be run says nothing about the service, so the answer is Undetermined, not
    // NotLoaded.
    missing.set(platform::Tool::ServiceControl, world.dir / "bin/none");
    EXPECT_EQ(probe_service_state(0, missing), LaunchdState::Undetermined);
    // Drops the last answer, so that no test later in this process gets it from the cache.
    forget_service_probe();
}

}  // namespace
}  // namespace quil::app
