// The entry's own commands run as the real program, as an administrator or an installer would
// run them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/temp_dir.hpp"
#include "platform/accounts.hpp"

// Starts the built program as a child process and checks its exit status, the exact text of both
// output streams, and the files it leaves behind. The EntryProgram fixture gives each test a
// temporary folder with a data folder in it, and the child learns of these only through the
// variables that env() lists, since the test's own environment is not passed on. A test calls
// program(), which builds the argument list and hands it to run(), which spawns, reads and waits.
// Several tests depend on root, because they change owners or start the program as another user.
extern char** environ;

namespace quil {
namespace {

using testing::read_file;
using testing::write_file;

// A status of -1 means that the child never started or did not exit by itself. A real exit code
// lies between 0 and 255, so the two cannot be confused.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file and takes over the descriptor, closing it at the end. A pipe reports end
// of file only when every write end is closed, so the caller must close its own copy first or this
// blocks for good.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Runs the program with the arguments and only the given environment.
Outcome run(std::vector<std::string> args, const std::vector<std::string>& env) {
    // In each pair, index 0 is the end the parent reads and index 1 the end the child writes.
    int out[2];
    int err[2];
    // O_CLOEXEC closes the four original descriptors in the child when it execs. The copies that
    // dup2 puts at 1 and 2 do not carry the flag, so those are the only pipe ends the program
    // sees.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must therefore stay unchanged until the
    // spawn is done.
    for (auto& a : args)
        argv.push_back(a.data());
    // The spawn call finds the end of the list by this null pointer; the same holds for envp
    // below.
    argv.push_back(nullptr);
    // The environment array wants pointers to writable text and env is const, hence a copy.
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // No PATH search is made here, so argv[0] has to be a path to the file. The result is an error
    // number, with 0 for success; errno is not the thing to look at.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    // Both pipes are read before the wait: a child with more output than a pipe holds would block
    // while writing, and waiting for it first would never end. The parent's write ends are already
    // closed, so the end of file comes once the child's copies are gone.
    o.out = drain(out[0]);
    o.err = drain(err[0]);
    // After a failed spawn there is no child to wait for. The pipes then had no writer left, so
    // both reads ended at once with empty text, and status stays at -1.
    if (rc != 0) return o;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so it is reported as -1.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

// The id that fixture_identity() writes and that the expected outputs repeat.
constexpr const char* k_device = "0f3ad6a6-5a77-5c1e-8f1e-5d1f7b2c3d4e";

// GoogleTest builds a new fixture object for each test, so no test sees files that another one
// left. SetUp makes only the state, secrets and public folders; a test that needs models or logs
// makes them itself.
class EntryProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        data = dir / "data";
        std::filesystem::create_directories(data + "/state");
        std::filesystem::create_directories(data + "/secrets");
        std::filesystem::create_directories(data + "/public");
        ::chmod(dir.path().c_str(), 0755);  // so that an unprivileged run can look in
    }
    std::vector<std::string> env() const {
        // The slash binds more tightly than the plus, so dir / "logs" is joined first and then
        // appended to the variable name. The log folder sits beside the data folder, not in it.
        return {"QUIL_DATA_DIR=" + data, "QUIL_LOG_DIR=" + dir / "logs", "PATH=/usr/bin:/bin"};
    }
    // Runs the program with the fixture's environment plus extra_env. The extra variables go after
    // the fixed ones, so use them for names that env() does not already set.
    Outcome program(std::vector<std::string> args, bool unprivileged = false,
                    const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> argv;
        // setpriv switches to user and group 65534, drops the supplementary groups and then execs
        // the rest of the list in its own place, so the status and output that come back are the
        // program's. It can switch users only when the test itself runs as root.
        if (unprivileged) {
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        argv.emplace_back(QUIL_PROGRAM);
        for (auto& a : args)
            argv.push_back(std::move(a));
        auto vars = env();
        vars.insert(vars.end(), extra_env.begin(), extra_env.end());
        return run(std::move(argv), vars);
    }
    void needs_root() {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    }
    // Writes an identity and the key that belongs to it. The two files are tied by key_ref: the
    // identity names "ref-1", and the key file carries that same text in its device_id field, not
    // the id in k_device. Change one and the other has to follow.
    void fixture_identity() {
        write_file(
            data + "/state/identity.json",
            std::string(R"({"v":2,"device_id":")") + k_device +
                R"(","created_at":"2024-01-01T00:00:00+00:00","machine":"m","key_ref":"ref-1"})");
        write_file(
            data + "/secrets/device-seal.key",
            R"({"v":1,"device_id":"ref-1","key":"MX-RXbe8YpxI_nZVh4l-AeKC0-hEX3nyf2XQMaiAgrI","protected":false})");
    }
    // Uses lstat so that a link counts as present even when its target is gone. Any failure of the
    // call counts as absent.
    bool exists(const std::string& p) const {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }

    testing::TempDir dir;
    std::string data;
};

// The steps build on each other: first no identity at all, then the fixture's identity shown, then
// a rotation asked for on that same identity.
TEST_F(EntryProgram, KeysShowAndRotate) {
    const auto none = program({"keys", "show"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err,
              "error: this computer has no device identity yet: the service makes one at its first "
              "start (reading it needs administrator rights)\n");

    fixture_identity();
    const auto shown = program({"keys", "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    const std::string expected_key_lines =
        std::string("device      ") + k_device + "\n" +
        "key id      54e5b7a479cbf5a45020cbb57cb1262c\n"
        "storage     file\n"
        "public key  "
        "BKvH5JpMazVm130DBK3cbtDphRL_zPUF5qjj6yXGhRNvhTFIVEh23nbA8u-ZzcOgXM9d7Xhgx8AhI4-"
        "eIHPSNWw\n";
    // The note depends on who runs the test: root gets the message about the OS key store, another
    // user the one about no store being available.
    const std::string note = ::geteuid() == 0 ? "the OS key store holds no key for this device"
                                              : "no hardware or OS key store available";
    EXPECT_EQ(shown.out, expected_key_lines + "note        " + note + "\n");
    EXPECT_FALSE(exists(data + "/secrets/keychain/ai.quillon.dudo.device-seal+ref-1"))
        << "showing the key makes none";

    // Rotating makes no key here. It leaves a request file, and the message says that the service
    // acts on it at its next start.
    const auto rotated = program({"keys", "rotate"});
    EXPECT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_EQ(rotated.out, std::string("device ") + k_device +
                               ": a new key and a new device id are made when the service starts "
                               "next — restart the service (quillon-edge service restart)\n");
    // The time in the request differs on each run, so only the text around it is compared: the
    // head up to the opening quote of "at", and the last 8 characters, which are the 6 of the UTC
    // offset, the closing quote and the brace.
    const std::string request = read_file(data + "/state/identity-reset.json");
    const std::string head =
        std::string(R"({"reason":"operator_rotation","device_id":")") + k_device + R"(","at":")";
    EXPECT_EQ(request.substr(0, head.size()), head);
    EXPECT_EQ(request.substr(request.size() - 8), R"(+00:00"})");
    struct stat st {};
    ASSERT_EQ(::stat((data + "/state/identity-reset.json").c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so this demands exactly read
    // and write for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The refused run comes first, while the files are still there to prove that it removed nothing.
TEST_F(EntryProgram, ResetNeedsRightsAndReportsWhatItRemoved) {
    needs_root();
    write_file(data + "/state/init-state.json", "{}");
    write_file(data + "/state/status.json", "{}");
    write_file(data + "/public/status.json", "{}");

    const auto refused = program({"reset"}, true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "error: reset touches the service's private state — run it as administrator / with "
              "sudo\n");
    EXPECT_TRUE(exists(data + "/state/init-state.json"));
    EXPECT_TRUE(exists(data + "/public/status.json"));

    const auto done = program({"reset"});
    EXPECT_EQ(done.status, 0) << done.err;
    // status.json is named twice because one copy lay in state and the other in public; the line
    // gives file names without folders.
    EXPECT_EQ(done.out, "runtime state reset (init-state.json, status.json, status.json)\n");
    EXPECT_FALSE(exists(data + "/state/init-state.json"));

    // With nothing left to remove, the reset still prints its line, with a different text in the
    // brackets.
    const auto again = program({"reset"});
    EXPECT_EQ(again.out, "runtime state reset (nothing to remove)\n");
}

// The second pass meets folders that are already gone and must be just as silent and successful as
// the first, so that a repeated uninstall does no harm. The public folder outlives both passes.
TEST_F(EntryProgram, UninstallCleanupTwice) {
    fixture_identity();
    write_file(data + "/secrets/operator.key", "key");
    write_file(data + "/config.toml", "environment = \"production\"\n");
    std::filesystem::create_directories(data + "/models/m");
    std::filesystem::create_directories(dir / "logs");
    for (int i = 0; i < 2; ++i) {
        const auto cleaned = program({"uninstall-cleanup"});
        EXPECT_EQ(cleaned.status, 0) << cleaned.err;
        EXPECT_EQ(cleaned.out, "");
        EXPECT_EQ(cleaned.err, "");
        for (const std::string gone : {"/secrets", "/state", "/models", "/config.toml"}) {
            EXPECT_FALSE(exists(data + gone)) << gone;
        }
        EXPECT_FALSE(exists(dir / "logs"));
        EXPECT_TRUE(exists(data + "/public"));
    }
}

TEST_F(EntryProgram, UninstallCleanupKeepsFoldersThatHoldTheInstall) {
    // A models folder overridden to a folder that holds the runtime and public folders.
    std::filesystem::create_directories(dir / "runtime");
    write_file(dir / "precious", "p");
    // The models folder is now the whole temporary folder, so deleting it would take the runtime
    // folder, the data folder and "precious" along. The state folder must still go, which shows
    // that the one folder is passed over and the cleanup continues with the others.
    const auto cleaned =
        program({"uninstall-cleanup"}, false,
                {"QUIL_MODELS_DIR=" + dir.path(), "QUIL_RUNTIME_DIR=" + dir / "runtime"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_TRUE(exists(dir / "precious"));
    EXPECT_TRUE(exists(dir / "runtime"));
    EXPECT_FALSE(exists(data + "/state"));
}

TEST_F(EntryProgram, RepairFolders) {
    needs_root();
    const auto unprivileged = program({"repair-folders"}, true);
    // Lacking the rights is not a failure for this command: it says so and exits with 0, unlike
    // reset, which exits with 1.
    EXPECT_EQ(unprivileged.status, 0);
    EXPECT_EQ(unprivileged.out, "folders: not checked (this needs administrator rights)\n");

    const auto account = platform::system_accounts().service_account();
    if (!account) GTEST_SKIP() << "needs the _quillonedge account (scripts/setup.sh creates it)";
    std::filesystem::create_directories(data + "/models");
    write_file(data + "/state/left-by-root.json", "{}");
    write_file(dir / "outside", "x");
    // The link sits in a folder to be repaired but leads out of it. A change of owner that
    // followed it would hand "outside" to the service account.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (data + "/state/planted").c_str()), 0);
    write_file(dir / "other", "y");
    // Both names stand for one and the same file, so changing the owner through models/hard would
    // change "other" as well.
    ASSERT_EQ(::link((dir / "other").c_str(), (data + "/models/hard").c_str()), 0);

    const auto repaired = program({"repair-folders"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.out,
              "folders: 3 item(s) of the administrator account or of no account handed back to "
              "the service account, 1 left as they are\n");
    struct stat st {};
    ASSERT_EQ(::stat((data + "/state/left-by-root.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account->uid);
    ASSERT_EQ(::stat((dir / "outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a planted link is not followed";
    ASSERT_EQ(::stat((dir / "other").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a hard-linked file is not handed over";
}

TEST_F(EntryProgram, RepairFoldersLeavesTheFoldersAsTheServiceMakesThem) {
    needs_root();
    const auto account = platform::system_accounts().service_account();
    if (!account) GTEST_SKIP() << "needs the _quillonedge account (scripts/setup.sh creates it)";
    // What an earlier version may have left: a data folder of the service account's, in it a
    // state folder open to all, no public folder, a protected folder that the account owned, and
    // in the place of the models folder a link (which the account could have planted) to a
    // folder elsewhere.
    ASSERT_EQ(::chown(data.c_str(), account->uid, account->gid), 0);
    // Group write on the data folder is what makes the link below suspect: someone other than root
    // could have put it there, and the expected message gives that as its reason.
    ASSERT_EQ(::chmod(data.c_str(), 0775), 0);
    ASSERT_EQ(::chmod((data + "/state").c_str(), 0777), 0);
    // With the folder gone, the repair has to create it, not just correct its mode and owner.
    std::filesystem::remove_all(data + "/public");
    ASSERT_EQ(::chown((data + "/secrets").c_str(), account->uid, account->gid), 0);
    ASSERT_EQ(::chmod((data + "/secrets").c_str(), 0777), 0);
    std::filesystem::create_directories(dir / "elsewhere");
    ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0755), 0);
    // SetUp makes no models folder, so the name is free for the link.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (data + "/models").c_str()), 0);

    const auto repaired = program({"repair-folders"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    // Only this one message is searched for, since the run may print other lines as well.
    EXPECT_NE(repaired.out.find("folders: removed a link at " + data + "/models (" + data +
                                " was writable by others, so it may have been planted)\n"),
              std::string::npos)
        << repaired.out;

    struct Want {
        std::string path;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // The data folder and secrets go back to root, so the service account can neither swap entries
    // in the data folder nor write in secrets, which it may still read through its group (0750).
    // The last row is the link's old target, whose mode and owner must be untouched.
    for (const Want& want : {Want{data, 0755, 0, 0},
                             Want{data + "/state", 0700, account->uid, account->gid},
                             Want{data + "/models", 0700, account->uid, account->gid},
                             Want{data + "/public", 0755, account->uid, account->gid},
                             Want{data + "/secrets", 0750, 0, account->gid},
                             Want{dir / "elsewhere", 0755, 0, 0}}) {
        struct stat st {};
        // lstat looks at the entry itself, so a models link left in place would fail the folder
        // check below even though its target is a folder.
        ASSERT_EQ(::lstat(want.path.c_str(), &st), 0) << want.path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << want.path;
        EXPECT_EQ(st.st_mode & 07777, want.mode) << want.path;
        EXPECT_EQ(st.st_uid, want.uid) << want.path;
        EXPECT_EQ(st.st_gid, want.gid) << want.path;
    }
}

}  // namespace
}  // namespace quil
