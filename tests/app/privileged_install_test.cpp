// The privileged part end to end: a stand-in pkexec (approve, cancel, deny, no agent, waiting,
// missing) and sudo, the admin helper's body, a stand-in apt-get unpacking a real Debian package
// into a scratch prefix, the daemon's real `configure` storing the key, and the service
// restarted through the fake service manager.
#include "setup/privileged_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "fakes/other_user.hpp"
#include "helper/admin_helper.hpp"
#include "setup/setup_page.hpp"
#include "setup_world.hpp"

namespace quil::app {
namespace {

using testing::read_file;
using testing::write_file;

using testing::SetupWorld;

// The tests search logs, recorded arguments and the home folder for this exact text, so it has to
// be a string that turns up nowhere else by chance.
constexpr const char* k_key = "quil-key-e2e0123456789";

class PrivilegedInstall : public ::testing::Test, public testing::SetupWorld {
  protected:
    // Copies of the packages that root checked and installed; none stay behind.
    [[nodiscard]] std::vector<std::string> staged() const {
        // A missing run folder makes the iterator throw, so an empty result means the folder was
        // there and held no such copy.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(world.dir / "run")) {
            if (e.path().filename().string().starts_with("quillon-dudo-setup.")) out.push_back(e.path());
        }
        return out;
    }
    // Whether any file under the person's folder holds the text.
    [[nodiscard]] bool home_holds(const std::string& text) const {
        // The walk takes in subfolders but does not descend into linked folders. A link to a
        // regular file is still read, because is_regular_file follows it.
        for (const auto& e : std::filesystem::recursive_directory_iterator(world.dir / "home")) {
            if (e.is_regular_file() && read_file(e.path()).find(text) != std::string::npos) return true;
        }
        return false;
    }
    // A package of the given name and version in the folder, named as Debian names it.
    std::string deb(const std::string& folder, const std::string& name) const {
        // Each package name gets its own tree under the scratch folder, so two packages built in
        // one test cannot pick up each other's files.
        const std::string root = world.dir / ("root-" + name);
        std::filesystem::create_directories(root + "/DEBIAN");
        std::filesystem::create_directories(root + "/bin");
        ::chmod((root + "/DEBIAN").c_str(), 0755);
        // Version and architecture are fixed and agree with the file name built below, so two
        // packages made here count as the same build.
        write_file(root + "/DEBIAN/control", "Package: " + name +
                                                 "\nVersion: 0.7.5\nArchitecture: amd64\n"
                                                 "Maintainer: Quillon <dudo@quillon.invalid>\n"
                                                 "Description: test package\n the package " + name + ".\n");
        // The marker carries the package's name, so finding it in the prefix afterwards tells
        // which package was really unpacked.
        write_file(root + "/bin/" + name + ".marker", name + "\n");
        // Only the node's package carries the program that the later steps run. Overwriting lets a
        // test build the same package twice.
        if (name == "quillon-dudo") {
            std::filesystem::copy_file(world.dir / "pkgroot/bin/quillon-edge", root + "/bin/quillon-edge",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        std::filesystem::create_directories(folder);
        // For quillon-dudo-app this gives folder/quillon-dudo-app_0.7.5_amd64.deb. The owner
        // option records the files as root's, although the tree belongs to whoever runs the tests.
        const std::string out = folder + "/" + name + "_0.7.5_amd64.deb";
        (void)run_shell_capture("/usr/bin/dpkg-deb", {"--root-owner-group", "-b", root, out});
        return out;
    }
    // Folds the outcome into one string, so a single comparison checks both which alternative it
    // holds and, for a failure, the exact sentence. The last line relies on the two checks before
    // it having ruled out the other alternatives.
    [[nodiscard]] static std::string describe(const InstallOutcome& o) {
        if (std::holds_alternative<InstallDone>(o)) return "installed";
        if (std::holds_alternative<InstallCancelled>(o)) return "cancelled";
        return "failed: " + std::get<InstallFailed>(o).text;
    }
};

TEST_F(PrivilegedInstall, ApprovedInstallsStoresTheKeyAndRestartsTheService) {
    // Kept in a variable because the recorded pkexec arguments are compared with this very path at
    // the end.
    const std::string pkg = package();
    const InstallOutcome outcome = run_privileged_install(pkg, k_key, penv);
    // Everything after this reads traces of a finished run, so the test stops here on any other
    // outcome. The streamed message is built only when the assertion fails.
    ASSERT_TRUE(std::holds_alternative<InstallDone>(outcome))
        << std::get<InstallFailed>(outcome).text << "\n" << log();

    const std::string text = log();
    // The step states are worked out from the log text alone, so this also checks that the log's
    // wording is what the reader of it expects.
    const StepStates steps = read_step_states(text);
    EXPECT_TRUE(steps.finished);
    for (auto s : steps.steps) EXPECT_EQ(s, StepState::Done);
    // Fragments of the log in the order the steps must run: state before, package, key, service
    // start, state after. They leave out what varies, such as the text before the closing bracket
    // and the account after "as".
    const std::vector<std::string> in_order = {
        "] no app package beside the node's: the node is installed alone",
        "] before the install: service:  state = stopped ; processes: ",
        "] install package (as ", "apt-get install -y ", "/package-1.deb (DEBIAN_FRONTEND=noninteractive)",
        "] after the package: ", "] store operator key (as ", "] start service (as ",
        "] after the start: service:  state = running pid = 4242 ; processes: none", "] privileged steps done"};
    std::size_t at = 0;
    for (const auto& piece : in_order) {
        // The search resumes at the previous match and never goes back, so a piece that appears
        // only earlier in the log fails. Pieces found on one line, such as the apt-get call and
        // its package, work the same way.
        const auto found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << text;
        at = found;
    }
    // The log is readable by others once it is copied to the public folder, so the key must not be
    // in it.
    EXPECT_EQ(text.find(k_key), std::string::npos);

    // Position 0 means the stored file begins with the key; what follows it, such as a line end,
    // is left open.
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);
    EXPECT_TRUE(SetupWorld::exists(world.dir / "prefix/bin/quillon-edge"));
    EXPECT_EQ(control.state(), "running\n");
    EXPECT_NE(control.calls().find("start ai.quillon.dudo.service"), std::string::npos);
    // Root's checked copy of the package has to be gone after success, just as after a failure.
    EXPECT_TRUE(staged().empty());
    EXPECT_FALSE(SetupWorld::exists(penv.marker_path));
    // The last path is relative, so it looks in the working folder of the test process itself,
    // besides the scratch folder and its work folder.
    EXPECT_FALSE(SetupWorld::exists(world.dir / "pwned") || SetupWorld::exists(world.dir / "work/pwned") || SetupWorld::exists("pwned"));

    struct stat st{};
    ASSERT_EQ(::stat((world.dir / "public/setup.log").c_str(), &st), 0);
    // The mask 07777 keeps the set-user, set-group and sticky bits in the comparison, so 0644 also
    // means that none of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(world.dir / "public/setup.log"), text);

    // pkexec runs the helper with its verb and the package; the key never is an argument.
    const std::string args = read_file(world.dir / "pkexec-args");
    // The whole recorded line is compared, so one extra argument of any kind would fail here.
    EXPECT_EQ(args, penv.helper + " install " + pkg + "\n");
    EXPECT_EQ(args.find(k_key), std::string::npos);
}

// A refusal at the prompt must leave no program, no key and an untouched service, whether the
// person closed the prompt or was turned down. The two differ only in the outcome: a cancel has no
// sentence to show, a denial has one.
TEST_F(PrivilegedInstall, CancelAndDenyChangeNothing) {
    struct Case {
        std::string mode;
        bool cancelled;
        std::string text;
    };
    for (const Case& c : {Case{"cancel", true, ""},
                          Case{"deny", false, "Not authorized: the administrator password was not accepted, "
                                              "or this account may not do this. Try again, or ask an "
                                              "administrator of this computer."}}) {
        mode(c.mode);
        const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
        if (c.cancelled) {
            EXPECT_TRUE(std::holds_alternative<InstallCancelled>(outcome)) << c.mode;
        } else {
            ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome)) << c.mode;
            EXPECT_EQ(std::get<InstallFailed>(outcome).text, c.text);
        }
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
    // Two levels up from the package file, so that "work/" and the file name lead to it from here.
    std::filesystem::current_path(pkg.parent_path().parent_path());
    const std::string relative = "work/" + pkg.filename().string();
    const InstallOutcome outcome = run_privileged_install(relative, k_key, penv);
    // The working folder belongs to the whole process. It is put back before the first assertion,
    // since a failing ASSERT returns at once and would leave later tests in the wrong folder.
    std::filesystem::current_path(before);
    ASSERT_TRUE(std::holds_alternative<InstallDone>(outcome))
        << std::get<InstallFailed>(outcome).text << "\n" << log();
    // The relative name was given, yet the helper received the full path: the name is resolved in
    // the app's own folder before the road to root is taken.
    EXPECT_EQ(read_file(world.dir / "pkexec-args"), penv.helper + " install " + pkg.string() + "\n");
    EXPECT_TRUE(SetupWorld::exists(world.dir / "prefix/bin/quillon-edge"));
}

TEST_F(PrivilegedInstall, AFailingStepEndsTheScriptWithItsSentence) {
    write_file(world.dir / "apt-get-exit", "100\n");
    const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
    EXPECT_EQ(std::get<InstallFailed>(outcome).text,
              "install package failed (exit 100). The setup log is at " + log_path() + ".");
    const StepStates steps = read_step_states(log());
    // The first step is marked failed and the second is still to do, which shows that the script
    // stopped at once and did not go on to the key.
    EXPECT_EQ(steps.steps[0], StepState::Failed);
    EXPECT_EQ(steps.steps[1], StepState::Todo);
    EXPECT_FALSE(SetupWorld::exists(penv.marker_path));  // removed on the way out
    EXPECT_FALSE(SetupWorld::exists(world.dir / "data/secrets/operator.key"));
    // No public copy of the log is left by a run that failed at this step, while the person's own
    // log, named in the sentence, is there to read.
    EXPECT_FALSE(SetupWorld::exists(world.dir / "public/setup.log"));
    // The clean-up has to happen on the failing way out as well.
    EXPECT_TRUE(staged().empty());
}

// The package installs, then the daemon's own configure step turns the key down. The failure must
// name that step, and the log must give the daemon's reason without quoting the key.
TEST_F(PrivilegedInstall, AKeyTheDaemonRefusesFailsAtItsStepAndIsRemoved) {
    const InstallOutcome outcome =
        run_privileged_install(package(), "quil-key-" + std::string(600, 'k'), penv);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
    // Searching backwards from position 0 tests only the beginning, so the rest of the sentence is
    // left open.
    EXPECT_EQ(std::get<InstallFailed>(outcome).text.rfind("store operator key failed (exit 1).", 0), 0u);
    EXPECT_NE(log().find("operator key looks malformed"), std::string::npos);
    // The key is one long run of the same letter, so eight of them in a row would reveal even a
    // cut-off piece of it in the log.
    EXPECT_EQ(log().find("kkkkkkkk"), std::string::npos);
    // The service start comes after the key step, so a refused key must leave the service stopped.
    EXPECT_EQ(control.state(), "stopped\n");
}

// Every way the road to root ends, and what the window then says (the failure text) and the
// setup log records. sudo is taken only where it runs the helper without a password.
TEST_F(PrivilegedInstall, EachRoadToRootAndWhatTheWindowSays) {
    const std::string no_agent =
        "No polkit authentication agent is running, so no password prompt can open. Log in to a "
        "desktop session that starts one (most do), or start one such as lxpolkit, and try again.";
    const std::string no_pkexec =
        "pkexec is not installed, so no administrator password can be asked for. Install it as "
        "root (apt-get install pkexec) and try again.";
    struct Case {
        std::string label;
        std::string pkexec_mode;  // "missing": no pkexec at all
        bool sudo_without_password;
        std::string forced;        // QUIL_SETUP_AUTH
        std::string outcome;       // describe()
        std::string log_line;
    };
    // Passwordless sudo is on offer in the cancelled and denied rows too, yet must stay unused: a
    // person's no is final. It steps in only where pkexec could not ask at all (no agent, or no
    // pkexec), or where the setting asks for it outright, as in the row that would otherwise be
    // denied.
    const std::vector<Case> cases = {
        {"approved", "approve", false, "", "installed", "] privileged steps done"},
        {"cancelled", "cancel", true, "", "cancelled", ""},
        {"denied", "deny", true, "",
         "failed: Not authorized: the administrator password was not accepted, or this account may "
         "not do this. Try again, or ask an administrator of this computer.",
         "(pkexec said: This incident has been reported.)"},
        {"no agent", "noagent", false, "", "failed: " + no_agent,
         "administrator rights not obtained: no polkit authentication agent is running, so no "
         "password prompt can open. Log in to a desktop session that starts one (most do), or "
         "start one such as lxpolkit, and try again. (pkexec said: Error executing command as "
         "another user: No authentication agent found.)"},
        {"no agent, sudo without a password", "noagent", true, "", "installed",
         "pkexec could not ask for the password; sudo -n runs the setup"},
        {"no pkexec", "missing", false, "", "failed: " + no_pkexec,
         "administrator rights not obtained: pkexec is not installed"},
        {"no pkexec, sudo without a password", "missing", true, "", "installed",
         "pkexec could not ask for the password; sudo -n runs the setup"},
        {"sudo asked for", "deny", true, "sudo", "installed", "authorization through sudo -n (forced)"},
        {"only the exact word asks for sudo", "cancel", true, "SUDO", "cancelled", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // All rows share one scratch world, so each starts by undoing the last: service stopped,
        // no log, nothing installed and no record of sudo. A record left over from an earlier row
        // would make the sudo check below see a call that never happened.
        write_file(control_state(), "stopped\n");
        ::unlink(log_path().c_str());
        std::filesystem::remove_all(world.dir / "prefix");
        ::unlink((world.dir / "sudo-args").c_str());
        penv.tools.set(platform::Tool::Pkexec,
                       world.dir / (c.pkexec_mode == "missing" ? "bin/no-pkexec" : "bin/pkexec"));
        if (c.pkexec_mode != "missing") mode(c.pkexec_mode);
        write_file(world.dir / "sudo-list", c.sudo_without_password ? "nopasswd\n" : "password\n");
        // Set for every row, the empty value included, so that a forced choice does not carry over
        // into the next one.
        env.set("QUIL_SETUP_AUTH", c.forced);
        const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
        EXPECT_EQ(describe(outcome), c.outcome) << log();
        if (!c.log_line.empty()) {
            EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
        }
        // The service state and the unpacked program must both agree with the outcome. For the
        // denied row this means "stopped" and no program in the prefix.
        const bool installed = c.outcome == "installed";
        EXPECT_EQ(control.state(), installed ? "running\n" : "stopped\n");
        EXPECT_EQ(SetupWorld::exists(world.dir / "prefix/bin/quillon-edge"), installed);
        // sudo ran the helper only where it could do so without a password.
        EXPECT_EQ(SetupWorld::exists(world.dir / "sudo-args"),
                  installed && (c.pkexec_mode == "missing" || c.pkexec_mode == "noagent" || c.forced == "sudo"));
        // Checked after every road, since a failed or cancelled attempt must not leave the key in
        // the person's folder either.
        EXPECT_FALSE(home_holds(k_key));
    }
}

// The key never lies in a file: while the prompt waits it is only in a pipe, so an app that
// ends then (quit, or SIGTERM at logout, which takes the prompt with it) leaves nothing of it.
TEST_F(PrivilegedInstall, WhileThePromptWaitsTheKeyIsInAPipeOnly) {
    mode("wait");
    // Starts as cancelled because the test expects a failure at the end, so a run that never
    // stored its result would be noticed.
    InstallOutcome outcome = InstallCancelled{};
    // The call does not return while the prompt is open, so it runs on a thread of its own. That
    // thread writes outcome by reference, and the test may read it only after the join.
    std::thread install([&] { outcome = run_privileged_install(package(), k_key, penv); });
    while (!SetupWorld::exists(world.dir / "pkexec-waiting")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Trimmed because the number is used inside a path and then turned into an integer.
    const std::string pid(trim_text(read_file(world.dir / "pkexec-waiting")));
    std::error_code gone;
    // On Linux the link for descriptor 0 reads like "pipe:[12345]" when standard input is a pipe,
    // and like a path when it is a file. The error code form does not throw for a vanished
    // process, which matters while the thread is still running.
    const auto stdin_target = std::filesystem::read_symlink("/proc/" + pid + "/fd/0", gone);
    EXPECT_EQ(stdin_target.string().rfind("pipe:", 0), 0u) << stdin_target;
    EXPECT_FALSE(home_holds(k_key));
    EXPECT_TRUE(key_files().empty());
    // The session ends: the prompt goes, nothing ran as root, nothing of the key is left.
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    // Killing the prompt lets the blocked call return; without that the join would wait on.
    install.join();
    // A prompt that was ended by a signal is a failure and not a cancel, as nobody answered it.
    EXPECT_TRUE(std::holds_alternative<InstallFailed>(outcome)) << describe(outcome);
    EXPECT_FALSE(home_holds(k_key));
    EXPECT_FALSE(SetupWorld::exists(world.dir / "data/secrets/operator.key"));

    // Released, the same road installs with the key from the pipe.
    ::unlink((world.dir / "pkexec-waiting").c_str());
    write_file(world.dir / "release", "");
    EXPECT_EQ(describe(run_privileged_install(package(), k_key, penv)), "installed") << log();
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find(k_key), 0u);
}

TEST_F(PrivilegedInstall, StaleKeyFilesOfOursAreRemoved) {
    // No install has run in this test, so the folder has to be made by hand.
    std::filesystem::create_directories(app_folder());
    // Two names of the expected form, the fixed prefix followed by two numbers, each holding a
    // real key so that the last check has something to find.
    for (const char* name : {"quillon-edge-key-4242-123456789", "quillon-edge-key-1-0"}) {
        write_file(app_folder() + "/" + name, std::string(k_key) + "\n");
    }
    // The name fits but it is a link. The link itself has to go while the file it points to stays.
    ASSERT_EQ(::symlink("/etc/hostname", (app_folder() + "/quillon-edge-key-7-7").c_str()), 0);
    // Neither the notes file, whose name lacks the two numbers, nor the folder below, whose name
    // does fit, may be removed.
    write_file(app_folder() + "/quillon-edge-key-notes.txt", "mine\n");
    std::filesystem::create_directories(app_folder() + "/quillon-edge-key-9-9");
    // The three are the two key files and the link.
    EXPECT_EQ(remove_stale_key_files(app_folder()), 3u);
    EXPECT_TRUE(SetupWorld::exists(app_folder() + "/quillon-edge-key-notes.txt"));
    EXPECT_TRUE(SetupWorld::exists(app_folder() + "/quillon-edge-key-9-9"));
    EXPECT_TRUE(SetupWorld::exists("/etc/hostname"));
    EXPECT_FALSE(home_holds(k_key));
}

// With the app's package of the same build beside the node's, both are installed in one step;
// a package that is not one of ours is refused before the package manager sees it.
TEST_F(PrivilegedInstall, TheAppsPackageComesAlongAndOnlyOurPackagesAreInstalled) {
    const std::string folder = world.dir / "download";
    const std::string node = deb(folder, "quillon-dudo");
    const std::string app = deb(folder, "quillon-dudo-app");
    // The app's package is looked for in the same folder as the node's and must match its build,
    // here 0.7.5 for amd64.
    EXPECT_EQ(app_package_beside(node), app);
    EXPECT_EQ(describe(run_privileged_install(node, k_key, penv)), "installed") << log();
    // Both paths go to the helper in a single call, so one approval covers the two packages.
    EXPECT_EQ(read_file(world.dir / "pkexec-args"), penv.helper + " install " + node + " " + app + "\n");
    EXPECT_NE(log().find("] the app's package is installed with the node's: " + app), std::string::npos);
    // The second staged path follows the first on the same line, so the package manager got both
    // in one command.
    EXPECT_NE(log().find("/package-1.deb " + world.dir / "run/"), std::string::npos) << log();
    EXPECT_TRUE(SetupWorld::exists(world.dir / "prefix/bin/quillon-dudo-app.marker"));

    // The control data inside still says quillon-dudo-evil after the rename, while the file name
    // looks like ours. The refusal therefore has to come from reading the package and not from its
    // name.
    const std::string other = deb(world.dir / "elsewhere", "quillon-dudo-evil");
    const std::string renamed = world.dir / "elsewhere/quillon-dudo_0.7.5_amd64.deb";
    std::filesystem::rename(other, renamed);
    // The app's package built above lies in another folder, so it must not be picked up here.
    EXPECT_EQ(app_package_beside(renamed), std::nullopt);
    EXPECT_EQ(describe(run_privileged_install(renamed, k_key, penv)),
              "failed: the package " + renamed + " is not a package of Quillon Dudo");
    EXPECT_FALSE(SetupWorld::exists(world.dir / "prefix/bin/quillon-dudo-evil.marker"));
    // The refused package must not stay behind as a staged copy either.
    EXPECT_TRUE(staged().empty());
}

// Root's copy of the setup log in the service account's public folder is the account's own file,
// never root's: it was made new, given away through its descriptor, then filled and renamed.
TEST_F(PrivilegedInstall, ThePublicCopyBelongsToTheFoldersOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another owner";
    const std::string pub = world.dir / "public";
    // Owner and group get different numbers, so a mix-up of the two would show in the checks
    // below.
    ASSERT_EQ(::chown(pub.c_str(), 4242, 4243), 0);
    const std::string precious = world.dir / "precious";
    write_file(precious, "root's own\n");
    // A link already stands under the final name. The copy must take its place and leave the file
    // it points to as it was.
    ASSERT_EQ(::symlink(precious.c_str(), (pub + "/setup.log").c_str()), 0);
    ASSERT_TRUE(write_public_setup_log(pub, "[t] privileged steps done\n").has_value());
    struct stat st{};
    // lstat looks at the name itself. With stat, a link still standing there would pass for the
    // regular file it points to.
    ASSERT_EQ(::lstat((pub + "/setup.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4243u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(pub + "/setup.log"), "[t] privileged steps done\n");
    EXPECT_EQ(read_file(precious), "root's own\n");
    // A link in place of the folder itself is not followed.
    const std::string linked = world.dir / "linked-public";
    ASSERT_EQ(::symlink(pub.c_str(), linked.c_str()), 0);
    EXPECT_FALSE(write_public_setup_log(linked, "x\n").has_value());
}

// The helper runs as root, so its arguments are matched against a closed set of verbs and values
// and everything else is refused with a fixed sentence.
TEST(AdminHelper, ArgumentsAreCheckedStrictly) {
    struct Case {
        std::vector<std::string> args;
        std::string refusal;  // empty: accepted, and its arguments read back the same
    };
    // Values are compared as spelled: "04" is refused, and 3 is not among the choices although 16
    // is. A path needs to be absolute, end in .deb and hold neither ".." nor a line break.
    // operator-key accepts no argument, which keeps the key off the command line.
    const std::vector<Case> cases = {
        {{"start"}, ""},
        {{"stop"}, ""},
        {{"reset"}, ""},
        {{"check-updates"}, ""},
        {{"operator-key"}, ""},
        {{"install", "/tmp/quillon-dudo_0.7.5_amd64.deb"}, ""},
        {{"install", "/a/n.deb", "/a/app.deb"}, ""},
        {{"settings", "auto-updates", "on"}, ""},
        {{"settings", "tasks", "16"}, ""},
        {{"settings", "aside", "2"}, ""},
        {{}, "no verb given"},
        {{"sh"}, "unknown verb"},
        {{"START"}, "unknown verb"},
        {{"start", "now"}, "start takes no arguments"},
        {{"operator-key", "quil-key-0123456789abcdef"}, "operator-key takes no arguments"},
        {{"install"}, "install takes one or two packages"},
        {{"install", "a.deb"}, "a package must be named by its absolute path, ending in .deb"},
        {{"install", "/a/b.sh"}, "a package must be named by its absolute path, ending in .deb"},
        {{"install", "/a/../etc/x.deb"}, "a package must be named by its absolute path, ending in .deb"},
        {{"install", "/a/b\n.deb"}, "a package must be named by its absolute path, ending in .deb"},
        {{"install", "/a.deb", "/b.deb", "/c.deb"}, "install takes one or two packages"},
        {{"settings", "tasks", "3"}, "that setting or value is not one of the app's"},
        {{"settings", "tasks", "04"}, "that setting or value is not one of the app's"},
        {{"settings", "aside", "3"}, "that setting or value is not one of the app's"},
        {{"settings", "auto-updates", "yes"}, "that setting or value is not one of the app's"},
        {{"settings", "max-parallel-tasks", "1"}, "that setting or value is not one of the app's"},
        {{"settings", "tasks"}, "settings takes a setting and its value"},
    };
    for (const auto& c : cases) {
        auto r = parse_helper_request(c.args);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.has_value()) << c.args[0] << ": " << r.error().plain_text();
            // Turning the parsed request back into arguments must give the same list, so what the
            // app sends and what the helper understands cannot drift apart.
            EXPECT_EQ(helper_arguments(*r), c.args);
        } else {
            ASSERT_FALSE(r.has_value()) << (c.args.empty() ? "" : c.args[0]);
            EXPECT_EQ(r.error().plain_text(), c.refusal);
        }
    }
    // The enumerator is spelled with an underscore, the action id with a hyphen.
    EXPECT_EQ(helper_action_id(HelperVerb::check_updates), "ai.quillon.dudo.check-updates");
}

TEST_F(PrivilegedInstall, RootNeverWritesThroughALinkInThePersonsFolder) {
    // The log's folder must exist before a link can be planted in it under the log's name.
    std::filesystem::create_directories(world.dir / "home/.local/state/Quillon Dudo");
    const std::string precious = world.dir / "precious";
    write_file(precious, "root's file\n");
    ASSERT_EQ(::symlink(precious.c_str(), log_path().c_str()), 0);
    const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
    EXPECT_NE(std::get<InstallFailed>(outcome).text.find("could not be opened"), std::string::npos);
    EXPECT_EQ(read_file(precious), "root's file\n");
    // The log is opened before anything is installed, so a log that cannot be opened stops the run
    // with nothing changed.
    EXPECT_FALSE(SetupWorld::exists(world.dir / "prefix/bin/quillon-edge"));

    // A link planted as the public copy is replaced, never written through.
    ASSERT_EQ(::unlink(log_path().c_str()), 0);
    // The person's log is an ordinary file again for this second run, so now only the public copy
    // is a planted link and the install has to succeed.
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
    // Mode 0600 is the value to watch: a change of mode that followed the link would turn it into
    // the public copy's 0644.
    ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
    // The other account must be able to pass through the scratch folder to reach the public one
    // inside it.
    ASSERT_EQ(::chmod(world.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(pub.c_str(), k_account, k_account), 0);
    // Steps that take no time, so that many runs fit.
    SetupWorld::executable(world.dir / "bin/quick", "exit 0\n");
    // The three slow steps, package, key and service, are replaced by a program that succeeds at
    // once. The helper's configuration is written after these changes so that it carries them.
    penv.configure_program = world.dir / "bin/quick";
    penv.service_program = world.dir / "bin/quick";
    penv.tools.set(platform::Tool::AptGet, world.dir / "bin/quick");
    write_helper_config();

    // Made on the loop's first pass and not here, so that watching the folder starts under the
    // other account.
    std::optional<testing::NewNames> created;
    // Atomic because the account's loop counts while the test reads. The count also ends the runs
    // below: at least 10 are made, then they stop once 5 swaps are won, and 40 is the limit.
    std::atomic<int> swaps{0};
    testing::OtherUserLoop account(k_account, [&] {
        if (!created) created.emplace(pub);
        for (const auto& name : created->next()) {
            // Only the temporary names that root's copy starts under are of interest. The loop's
            // own ".swap" does not match, so it does not chase its own links.
            if (!name.starts_with(".setup.log.")) continue;
            const std::string link = pub + "/.swap";
            (void)::unlink(link.c_str());
            // symlink cannot replace an existing name, so the link is made aside and then renamed
            // over root's file in one step.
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
        // Content and mode are checked after each run, so a failure names the run in which the
        // link was followed.
        ASSERT_EQ(read_file(precious), "root's own\n") << "run " << i;
        struct stat st {};
        ASSERT_EQ(::stat(precious.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0600u) << "run " << i;
        // What stands as the copy is the account's own: a file it could have made itself.
        if (::lstat((pub + "/setup.log").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // A link left by the account may stand here as well and is passed over; a regular file
            // must not be root's.
            ASSERT_EQ(st.st_uid, k_account) << "run " << i;
        }
    }
    // Without a single swap won, the runs would have shown nothing about the race.
    EXPECT_GT(swaps, 0);
}

TEST_F(PrivilegedInstall, MissingAppFolderFailsBeforeAnyPrompt) {
    // An empty environment gives no home folder, so there is nowhere to make the app's folder.
    env = testing::MapEnvironment{};
    const InstallOutcome outcome = run_privileged_install(package(), k_key, penv);
    ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
    EXPECT_EQ(std::get<InstallFailed>(outcome).text,
              "The key could not be handed to the administrator step: the app's folder in your "
              "profile (~/.local/state/Quillon Dudo) could not be created");
    EXPECT_FALSE(SetupWorld::exists(world.dir / "pkexec-args"));
}

TEST(ResultMarker, Outcomes) {
    // failure is compared only when the text has a marker. An unset failure together with a marker
    // stands for a successful install.
    struct Case {
        std::string text;
        std::optional<std::string> failure;  // none: installed
        bool has_marker = true;
    };
    // With a non-zero code the text before the marker becomes the sentence, its line ends cut off;
    // with nothing before it, a general sentence names the code, here 5. A code that is not a
    // number, or too large like 99999999999, counts as no result. No marker at all gives no
    // outcome, which is not the same as a failure.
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
        // A text without a marker has been checked in full by now, and there is no outcome to look
        // into.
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
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // is added and it is opened again: it's becomes 'it'\''s'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // The doubly quoted configure line survives a quote in the program's path.
    const std::string inner = shell_quote(shell_quote("/o'dd/quillon-edge") + " configure");
    // A real shell strips the outer layer of quoting and printf shows what is left. That must
    // still be quoted once, ready for a second shell to read.
    const std::string out = run_shell_capture("/bin/sh", {"-c", "printf %s " + inner});
    EXPECT_EQ(out, "'/o'\\''dd/quillon-edge' configure");
}

}  // namespace
}  // namespace quil::app
