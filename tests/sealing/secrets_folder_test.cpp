// The protected folder as root and the service account really meet it: root owns the folder and
// every secret in it, the service account's group reads them, and nothing the service account
// could plant is taken by root.
#include "sealing/secrets_folder.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fakes/fake_keychain.hpp"
#include "fakes/temp_dir.hpp"
#include "records/key_file.hpp"
#include "sealing/device_key_store.hpp"
#include "sealing/identity.hpp"
#include "sealing/operator_key.hpp"

namespace quil::sealing {
namespace {

using testing::read_file;
using testing::write_file;

struct stat stat_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Root and the real service account.
class SecretsAsRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        auto a = platform::system_accounts().service_account();
        if (!a) GTEST_SKIP() << "needs the _quillonedge account (scripts/setup.sh creates it)";
        account = *a;
        ::chmod(dir.path().c_str(), 0755);  // the service account may enter
    }

    // Runs `body` in a child process that has become the service account; its exit status.
    int as_service_account(const std::function<int()>& body) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 ||
                ::setuid(account.uid) != 0) {
                ::_exit(125);
            }
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string secrets() const { return dir / "secrets"; }
    std::string file(std::string_view name) const { return secrets() + "/" + std::string(name); }
    const platform::Accounts& accounts() const { return platform::system_accounts(); }
    OperatorKeyEnv key_env() { return {keychain, accounts()}; }

    testing::TempDir dir;
    platform::Account account{};
    testing::FakeKeychain keychain;
};

TEST_F(SecretsAsRoot, RootOwnsTheFolderAndTheServiceAccountOnlyReads) {
    ASSERT_TRUE(write_operator_key(secrets(), "quil-key-stored", key_env()));
    auto st = stat_of(secrets());
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, account.gid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    st = stat_of(file("operator.key"));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, account.gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // After its privilege drop the service still reads the key (the wait for it polls the file)
    // but can neither remove, replace nor add anything.
    const int code = as_service_account([&] {
        const platform::Accounts& mine = platform::system_accounts();
        testing::FakeKeychain none;
        auto key = load_operator_key(secrets(), {none, mine});
        if (!key || !*key || (*key)->view() != "quil-key-stored") return 1;
        if (::unlink(file("operator.key").c_str()) == 0 || errno != EACCES) return 2;
        if (::rename(file("operator.key").c_str(), file("old.key").c_str()) == 0) return 3;
        if (::open(file("planted").c_str(), O_WRONLY | O_CREAT, 0600) >= 0) return 4;
        if (::rmdir(file("keychain").c_str()) == 0) return 5;
        if (::open(file("operator.key").c_str(), O_WRONLY) >= 0) return 6;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(file("operator.key")), "quil-key-stored");
}

TEST_F(SecretsAsRoot, FolderOfAnOlderLayoutIsTakenBackAndWhatWasPlantedIsRefused) {
    // The folder as an older layout left it: the service account's, with its own operator key
    // and device key in it.
    ASSERT_EQ(::mkdir(secrets().c_str(), 0700), 0);
    ASSERT_EQ(::chown(secrets().c_str(), account.uid, account.gid), 0);
    write_file(file("operator.key"), "quil-key-planted");
    write_file(
        file("device-seal.key"),
        R"({"v":1,"device_id":"acct","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE","protected":false})");
    for (const char* name : {"operator.key", "device-seal.key"}) {
        ASSERT_EQ(::chown(file(name).c_str(), account.uid, account.gid), 0);
    }

    auto key = load_operator_key(secrets(), key_env());
    ASSERT_FALSE(key) << "a planted key is never sent to the registry";
    EXPECT_EQ(key.error().chain_text(),
              "cannot read " + file("operator.key") + ": refused: the file belongs to user id " +
                  std::to_string(account.uid) +
                  " with mode 0644; it must belong to root and be writable by nobody else");
    const auto st = stat_of(secrets());
    EXPECT_EQ(st.st_uid, 0u) << "root took its folder back";
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    testing::FakeKeychain closed;
    closed.open_failure = platform::KeychainFailure{13, "Permission denied"};
    auto device_key = load_or_create_device_key(secrets(), "acct", {closed, accounts()});
    ASSERT_FALSE(device_key);
    EXPECT_EQ(device_key.error().chain().front(), "cannot read " + file("device-seal.key"));
    EXPECT_EQ(stat_of(file("device-seal.key")).st_uid, account.uid) << "left as it is";

    // A root file that others may change is refused too.
    ASSERT_EQ(::chown(file("operator.key").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file("operator.key").c_str(), 0666), 0);
    EXPECT_FALSE(load_operator_key(secrets(), key_env()));
    ASSERT_EQ(::chmod(file("operator.key").c_str(), 0640), 0);
    auto taken = load_operator_key(secrets(), key_env());
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->view(), "quil-key-planted");
}

TEST_F(SecretsAsRoot, DeviceKeysAreRootsAndTheServiceReadsThem) {
    ASSERT_TRUE(write_operator_key(secrets(), "quil-key-stored", key_env()));
    // The file store, as a start without a usable keychain makes it.
    testing::FakeKeychain closed;
    closed.open_failure = platform::KeychainFailure{13, "Permission denied"};
    auto made = load_or_create_device_key(secrets(), "acct", {closed, accounts()});
    ASSERT_TRUE(made) << made.error().chain_text();
    const auto st = stat_of(file("device-seal.key"));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, account.gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const std::string key_id = made->key_id;
    const int code = as_service_account([&] {
        testing::FakeKeychain none;
        auto again =
            load_or_create_device_key(secrets(), "acct", {none, platform::system_accounts()});
        if (!again || again->key_id != key_id) return 1;
        // Another account's key is not the service's to replace.
        auto other =
            load_or_create_device_key(secrets(), "other", {none, platform::system_accounts()});
        return other ? 2 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(records::read_key_file(read_file(file("device-seal.key")))->device_id, "acct");
}

// A key or identity that cannot be read is never replaced, even where the process could write a
// new one: the device id derives from the key.
TEST_F(SecretsAsRoot, UnreadableKeyOrIdentityFailsTheStepAndStaysAsItIs) {
    const std::string key_text =
        R"({"v":1,"device_id":"acct","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE","protected":false})";
    const std::string identity_text = R"({"v":2,"device_id":"d","created_at":"t","machine":"m"})";
    const std::string state = dir / "state";
    // Folders the service account owns (as a start that never ran as root makes them), each
    // holding a file it may not read (EACCES).
    for (const auto& folder : {secrets(), state}) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), account.uid, account.gid), 0);
    }
    write_file(file("device-seal.key"), key_text);
    write_file(state + "/identity.json", identity_text);
    for (const auto& f : {file("device-seal.key"), state + "/identity.json"}) {
        ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    }

    const int code = as_service_account([&] {
        testing::FakeKeychain none;
        auto key =
            load_or_create_device_key(secrets(), "acct", {none, platform::system_accounts()});
        if (key) return 1;
        if (key.error().chain_text() !=
            "cannot read " + file("device-seal.key") + ": Permission denied (os error 13)") {
            return 2;
        }
        Paths paths;
        paths.state_dir = state;
        paths.secrets_dir = secrets();
        auto identity = load_or_create_identity(paths, Starter::Terminal, {.keychain = none});
        if (identity) return 3;
        if (identity.error().step != "identity") return 4;
        return identity.error().error.chain_text() ==
                       "the device identity could not be loaded or created: cannot read " + state +
                           "/identity.json: Permission denied (os error 13)"
                   ? 0
                   : 5;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(file("device-seal.key")), key_text);
    EXPECT_EQ(read_file(state + "/identity.json"), identity_text);
}

}  // namespace
}  // namespace quil::sealing
