// The privileged part end to end: a stand-in pkexec (approve, cancel, deny), a stand-in apt-get
// unpacking a real Debian package into a scratch prefix, the daemon's real `configure` storing
// the key, and the service restarted through the fake service manager.
#include "setup/privileged_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "fakes/other_user.hpp"
#include "setup/setup_page.hpp"
#include "setup_world.hpp"

namespace quil::app {
namespace {

using testing::read_file;
using testing::write_file;

using testing::SetupWorld;

constexpr const char* k_key = "quil-key-e2e0123456789";

class PrivilegedInstall : public ::testing::Test, public testing::SetupWorld {};

TEST_F(PrivilegedInstall, ApprovedInstallsStoresTheKeyAndRestartsTheService) {
    const std::string pkg = package();
    const InstallOutcome outcome = run_privileged_install(pkg, k_key, penv);
    ASSERT_TRUE(std::holds_alternative<InstallDone>(outcome))
        << std::get<InstallFailed>(outcome).text << "\n" << log();

    const std::string text = log();
    const StepStates steps = read_step_states(text);
    EXPECT_TRUE(steps.finished);
    for (auto s : steps.steps) EXPECT_EQ(s, StepState::Done);
    const std::vector<std::string> in_order = {
        "] before the install: service:  state = stopped ; processes: ",
        "] install package (as ", "apt-get install -y ", pkg + " (DEBIAN_FRONTEND=noninteractive)",
        "] after the package: ", "] store operator key (as ", "] start service (as ",
        "] after the start: service:  state = running pid = 4242 ; processes: none", "] privileged steps done"};
    std::size_t at = 0;
    for (const auto& piece : in_order) {
        const auto found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find(k_key), std::string::npos);

    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);
    EXPECT_TRUE(SetupWorld::exists(world.dir / "prefix/bin/quillon-edge"));
    EXPECT_EQ(control.state(), "running\n");
    EXPECT_NE(control.calls().find("start ai.quillon.dudo.service"), std::string::npos);
    EXPECT_TRUE(key_files().empty());
    EXPECT_FALSE(SetupWorld::exists(penv.marker_path));
    EXPECT_FALSE(SetupWorld::exists(world.dir / "pwned") || SetupWorld::exists(world.dir / "work/pwned") || SetupWorld::exists("pwned"));

    struct stat st{};
    ASSERT_EQ(::stat((world.dir / "public/setup.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(world.dir / "public/setup.log"), text);

    // The key and the package travel inside the script, never as arguments of their own.
    const std::string args = read_file(world.dir / "pkexec-args");
    EXPECT_EQ(args.rfind("/bin/sh -c ", 0), 0u);
    EXPECT_EQ(args.find(k_key), std::string::npos);
}

TEST_F(PrivilegedInstall, CancelAndDenyChangeNothing) {
    struct Case {
        std::string mode;
        bool cancelled;
        std::string text;
    };
    for (const Case& c : {Case{"cancel", true, ""},
                          Case{"deny", false, "The system did not accept that administrator name and password."}}) {
        mode(c.mode);
        const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
        if (c.cancelled) {
            EXPECT_TRUE(std::holds_alternative<InstallCancelled>(outcome)) << c.mode;
        } else {
            ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome)) << c.mode;
            EXPECT_EQ(std::get<InstallFailed>(outcome).text, c.text);
        }
        EXPECT_TRUE(key_files().empty());
        EXPECT_FALSE(SetupWorld::exists(world.dir / "prefix/bin/quillon-edge"));
        EXPECT_FALSE(SetupWorld::exists(world.dir / "data/secrets/operator.key"));
        EXPECT_EQ(control.state(), "stopped\n");
    }
}

// The app may be started with a package named relative to its working folder, which is not the
// folder the administrator road starts root's script in.
TEST_F(PrivilegedInstall, APackageNamedRelativeToTheAppsFolderIsFound) {
    const std::filesystem::path pkg = package();
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(pkg.parent_path().parent_path());
    const std::string relative = "work/" + pkg.filename().string();
    const InstallOutcome outcome = run_privileged_install(relative, k_key, penv);
    std::filesystem::current_path(before);
    ASSERT_TRUE(std::holds_alternative<InstallDone>(outcome))
        << std::get<InstallFailed>(outcome).text << "\n" << log();
    EXPECT_NE(log().find(" " + pkg.string() + " (DEBIAN_FRONTEND="), std::string::npos) << log();
    EXPECT_TRUE(SetupWorld::exists(world.dir / "prefix/bin/quillon-edge"));
}

TEST_F(PrivilegedInstall, AFailingStepEndsTheScriptWithItsSentence) {
    write_file(world.dir / "apt-get-exit", "100\n");
    const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
    EXPECT_EQ(std::get<InstallFailed>(outcome).text,
              "install package failed (exit 100). The setup log is at " + log_path() + ".");
    const StepStates steps = read_step_states(log());
    EXPECT_EQ(steps.steps[0], StepState::Failed);
    EXPECT_EQ(steps.steps[1], StepState::Todo);
    EXPECT_FALSE(SetupWorld::exists(penv.marker_path));  // removed on the way out
    EXPECT_FALSE(SetupWorld::exists(world.dir / "data/secrets/operator.key"));
    EXPECT_FALSE(SetupWorld::exists(world.dir / "public/setup.log"));
    EXPECT_TRUE(key_files().empty());
}

TEST_F(PrivilegedInstall, AKeyTheDaemonRefusesFailsAtItsStepAndIsRemoved) {
    const InstallOutcome outcome =
        run_privileged_install(package(), "quil-key-" + std::string(600, 'k'), penv);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
    EXPECT_EQ(std::get<InstallFailed>(outcome).text.rfind("store operator key failed (exit 1).", 0), 0u);
    EXPECT_NE(log().find("operator key looks malformed"), std::string::npos);
    EXPECT_EQ(log().find("kkkkkkkk"), std::string::npos);
    EXPECT_TRUE(key_files().empty());
    EXPECT_EQ(control.state(), "stopped\n");
}

TEST_F(PrivilegedInstall, OtherRoadWhenPkexecIsMissingFailsOrIsSkipped) {
    struct Case {
        std::function<void()> arrange;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {[&] { penv.tools.set(platform::Tool::Pkexec, world.dir / "bin/no-pkexec"); },
         "direct authorization unavailable (pkexec is not installed); using sudo -n"},
        {[&] { mode("noagent"); },
         "direct authorization unavailable (Error executing command as another user: No "
         "authentication agent found.); using sudo -n"},
        {[&] { env.set("QUIL_SETUP_AUTH", "sudo"); }, "authorization through sudo -n (forced)"},
    };
    for (const auto& c : cases) {
        write_file(control_state(), "stopped\n");
        penv.tools.set(platform::Tool::Pkexec, world.dir / "bin/pkexec");
        ::unlink(log_path().c_str());
        c.arrange();
        const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
        EXPECT_TRUE(std::holds_alternative<InstallDone>(outcome)) << c.log_line;
        EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
        EXPECT_EQ(control.state(), "running\n");
    }
    env.set("QUIL_SETUP_AUTH", "SUDO");  // only the exact word forces it
    mode("cancel");
    EXPECT_TRUE(std::holds_alternative<InstallCancelled>(run_privileged_install(package(), k_key, penv)));
}

TEST_F(PrivilegedInstall, RootNeverWritesThroughALinkInThePersonsFolder) {
    std::filesystem::create_directories(world.dir / "home/.local/state/Quillon Dudo");
    const std::string precious = world.dir / "precious";
    write_file(precious, "root's file\n");
    ASSERT_EQ(::symlink(precious.c_str(), log_path().c_str()), 0);
    const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
    EXPECT_NE(std::get<InstallFailed>(outcome).text.find("could not be opened"), std::string::npos);
    EXPECT_EQ(read_file(precious), "root's file\n");
    EXPECT_FALSE(SetupWorld::exists(world.dir / "prefix/bin/quillon-edge"));
    EXPECT_TRUE(key_files().empty());

    // A link planted as the public copy is replaced, never written through.
    ASSERT_EQ(::unlink(log_path().c_str()), 0);
    ASSERT_EQ(::symlink(precious.c_str(), (world.dir / "public/setup.log").c_str()), 0);
    ASSERT_TRUE(std::holds_alternative<InstallDone>(run_privileged_install(package(), k_key, penv)));
    EXPECT_EQ(read_file(precious), "root's file\n");
    EXPECT_EQ(read_file(world.dir / "public/setup.log"), log());
}

// The service account owns the public folder and swaps every copy root starts there for a link
// to a file only root may read, as fast as it can, while the privileged part runs again and
// again: root never writes through the link, nor changes the linked file's mode.
TEST_F(PrivilegedInstall, ThePublicCopyCannotBeSwappedForALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    constexpr uid_t k_account = 4242;
    const std::string pub = world.dir / "public";
    const std::string precious = world.dir / "precious";
    write_file(precious, "root's own\n");
    ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(world.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(pub.c_str(), k_account, k_account), 0);
    // Steps that take no time, so that many runs fit.
    SetupWorld::executable(world.dir / "bin/quick", "exit 0\n");
    penv.configure_program = world.dir / "bin/quick";
    penv.service_program = world.dir / "bin/quick";
    penv.tools.set(platform::Tool::AptGet, world.dir / "bin/quick");

    std::optional<testing::NewNames> created;
    std::atomic<int> swaps{0};
    testing::OtherUserLoop account(k_account, [&] {
        if (!created) created.emplace(pub);
        for (const auto& name : created->next()) {
            if (!name.starts_with(".setup.log.")) continue;
            const std::string link = pub + "/.swap";
            (void)::unlink(link.c_str());
            if (::symlink(precious.c_str(), link.c_str()) == 0 &&
                ::rename(link.c_str(), (pub + "/" + name).c_str()) == 0) {
                ++swaps;
            }
        }
    });
    ASSERT_TRUE(account.switched());
    ASSERT_TRUE(created->ok());
    // Until the account has won the race a few times, within bounds.
    for (int i = 0; i < 40 && (i < 10 || swaps < 5); ++i) {
        const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
        ASSERT_TRUE(std::holds_alternative<InstallDone>(outcome)) << i << "\n" << log();
        ASSERT_EQ(read_file(precious), "root's own\n") << "run " << i;
        struct stat st {};
        ASSERT_EQ(::stat(precious.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0600u) << "run " << i;
    }
    EXPECT_GT(swaps, 0);
}

TEST_F(PrivilegedInstall, MissingAppFolderFailsBeforeAnyPrompt) {
    env = testing::MapEnvironment{};
    const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
    EXPECT_EQ(std::get<InstallFailed>(outcome).text,
              "The key could not be handed to the administrator step: the app's folder in your "
              "profile (~/.local/state/Quillon Dudo) could not be created");
    EXPECT_FALSE(SetupWorld::exists(world.dir / "pkexec-args"));
}

TEST(ResultMarker, Outcomes) {
    struct Case {
        std::string text;
        std::optional<std::string> failure;  // none: installed
        bool has_marker = true;
    };
    const std::vector<Case> cases = {
        {"__QUIL_RC=0", std::nullopt},
        {"noise\n__QUIL_RC=0\n", std::nullopt},
        {"start service failed (exit 3). The setup log is at /l.\r\n\n__QUIL_RC=3\n",
         "start service failed (exit 3). The setup log is at /l."},
        {"__QUIL_RC=5\n", "the installer returned an error (exit 5)"},
        {"__QUIL_RC=x\n", "the privileged part ended without a result"},
        {"__QUIL_RC=99999999999\n", "the privileged part ended without a result"},
        {"no marker at all\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto o = outcome_from_marker(c.text);
        ASSERT_EQ(o.has_value(), c.has_marker) << c.text;
        if (!o) continue;
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<InstallFailed>(*o)) << c.text;
            EXPECT_EQ(std::get<InstallFailed>(*o).text, *c.failure);
        } else {
            EXPECT_TRUE(std::holds_alternative<InstallDone>(*o)) << c.text;
        }
    }
}

TEST(ShellQuote, SingleQuotesInside) {
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // The doubly quoted configure line survives a quote in the program's path.
    const std::string inner = shell_quote(shell_quote("/o'dd/quillon-edge") + " configure");
    const std::string out = run_shell_capture("/bin/sh", {"-c", "printf %s " + inner});
    EXPECT_EQ(out, "'/o'\\''dd/quillon-edge' configure");
}

}  // namespace
}  // namespace quil::app
