/*
 * Runs the operator commands for reset, keys, uninstall cleanup, folder repair and the watchdog
 * against a temporary installation. Each command gets an EntryEnv that points at the fixture's
 * paths, fakes and service callbacks, and its printed text is collected in one string. Tests
 * prepare files, replace a callback or change euid, run a command, then compare the result, the
 * exact output and what is left on disk. One separate test checks directly which folders may be
 * removed.
 */
#include "sealing/entry_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_keychain.hpp"
#include "fakes/temp_dir.hpp"
#include "sealing/base64url.hpp"
#include "sealing/rfc3339.hpp"
#include "test_support.hpp"

namespace quil::sealing {
namespace {

using testing::read_file;
using testing::write_file;

// The receiver key of RFC 9180's P-256 test vector, as the file store keeps it.
constexpr const char* k_fixture_key = "MX-RXbe8YpxI_nZVh4l-AeKC0-hEX3nyf2XQMaiAgrI";
// The id expected for the key above; it changes if the way an id is derived from the public key
// changes.
constexpr const char* k_fixture_key_id = "54e5b7a479cbf5a45020cbb57cb1262c";
constexpr const char* k_fixture_public =
    "BKvH5JpMazVm130DBK3cbtDphRL_zPUF5qjj6yXGhRNvhTFIVEh23nbA8u-ZzcOgXM9d7Xhgx8AhI4-eIHPSNWw";
// Differs from the key reference on purpose: output and requests must show this id, while the key
// is looked up by the reference.
constexpr const char* k_device = "0f3ad6a6-5a77-5c1e-8f1e-5d1f7b2c3d4e";

// Paths, fakes and callbacks are members because env() hands them to the commands; a test changes
// them before it calls env().
class EntryCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string data = dir / "data";
        paths.config_file = data + "/config.toml";
        paths.secrets_dir = data + "/secrets";
        paths.state_dir = data + "/state";
        paths.models_dir = data + "/models";
        paths.logs_dir = dir / "logs";
        paths.runtime_dir = dir / "runtime";
        paths.public_dir = data + "/public";
        // The configuration file itself is not made. Its parent folder comes into being with the
        // others, so a test can write the file directly.
        for (const auto* d : {&paths.secrets_dir, &paths.state_dir, &paths.models_dir,
                              &paths.logs_dir, &paths.runtime_dir, &paths.public_dir}) {
            std::filesystem::create_directories(*d);
        }
        clock.set_system(*parse_rfc3339("2024-05-06T12:00:00Z"));
        // Comparing addresses proves that the command passes on the very Paths object it was given
        // and not a copy. The list is read when the callback runs, so a test can set it after
        // SetUp.
        services.reset_runtime_state = [this](const Paths& p) {
            EXPECT_EQ(&p, &paths);
            return removed;
        };
        services.restart_service = []() -> VoidResult { return {}; };
        services.hand_back_folders = [](const Paths&) { return HandedBack{}; };
        // Fails by default, so a watchdog test that expects success has to install its own
        // callback.
        services.watchdog_check = [](const Paths&) -> VoidResult {
            return fail(error_from_static("no watchdog here"));
        };
    }
    // Built anew for each command. Output is appended, so a test that runs several commands clears
    // the string in between when it compares the whole text.
    EntryEnv env() {
        return {paths,    [this](std::string_view t) { out += t; }, services, accounts, clock,
                &keychain};
    }
    // Writes the two files that must agree: the key_ref in identity.json is the device_id in the
    // key file. The device's own id appears only in the first.
    void fixture_identity(std::string_view key_ref = "ref-1") {
        write_file(paths.state_dir + "/identity.json",
                   std::string(R"({"v":2,"device_id":")") + k_device +
                       R"(","created_at":"2024-01-01T00:00:00+00:00","machine":"m","key_ref":")" +
                       std::string(key_ref) + R"("})");
        write_file(paths.secrets_dir + "/device-seal.key",
                   R"({"v":1,"device_id":")" + std::string(key_ref) + R"(","key":")" +
                       k_fixture_key + R"(","protected":false})");
    }
    // lstat counts a dangling link as present, so a link left behind by a cleanup is noticed even
    // when its target is gone.
    bool exists(const std::string& p) const {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }

    testing::TempDir dir;
    Paths paths;
    testing::FakeAccounts accounts;
    testing::FakeClock clock;
    testing::FakeKeychain keychain;
    EntryServices services;
    std::vector<std::string> removed;  // what the runtime state reset reports
    std::string out;
};

TEST_F(EntryCommands, ResetRefusesWithoutAdministratorRights) {
    accounts.euid = 1000;
    write_file(paths.state_dir + "/init-state.json", "{}");
    // The refusal has to come before any work; if the callback is reached at all, the test fails.
    services.reset_runtime_state = [](const Paths&) {
        ADD_FAILURE() << "nothing may be reset";
        return std::vector<std::string>{};
    };
    auto result = run_reset(false, env());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(),
              "reset touches the service's private state — run it as administrator / with sudo");
    EXPECT_TRUE(exists(paths.state_dir + "/init-state.json"));
    EXPECT_EQ(out, "");
}

TEST_F(EntryCommands, ResetSummaries) {
    ASSERT_TRUE(run_reset(false, env()));
    EXPECT_EQ(out, "runtime state reset (nothing to remove)\n");

    out.clear();
    // The names are printed in the order given and repeats are kept, so status.json appears twice.
    removed = {"init-state.json", "status.json", "status.json"};
    ASSERT_TRUE(run_reset(false, env()));
    EXPECT_EQ(out, "runtime state reset (init-state.json, status.json, status.json)\n");
}

TEST_F(EntryCommands, ResetWithRestart) {
    int restarts = 0;
    services.restart_service = [&]() -> VoidResult {
        ++restarts;
        return {};
    };
    ASSERT_TRUE(run_reset(true, env()));
    EXPECT_EQ(out, "runtime state reset (nothing to remove)\nservice restarted\n");
    EXPECT_EQ(restarts, 1);

    out.clear();
    // The reset is done and reported before the restart is tried. When the restart fails, its
    // error is returned and only the first line has been printed.
    services.restart_service = []() -> VoidResult {
        return fail(error_from_static("launchctl bootstrap failed"));
    };
    auto failed = run_reset(true, env());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), "launchctl bootstrap failed");
    EXPECT_EQ(out, "runtime state reset (nothing to remove)\n");
}

TEST_F(EntryCommands, KeysWithoutIdentity) {
    const std::string message =
        "this computer has no device identity yet: the service makes one at its first start "
        "(reading it needs administrator rights)";
    for (const auto action : {KeysAction::Show, KeysAction::Rotate}) {
        auto result = run_keys(action, env());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain_text(), message);
    }
    // A cut-off identity file is an error for showing keys too, and it stays as it was.
    write_file(paths.state_dir + "/identity.json", "{\"v\":2,");
    EXPECT_FALSE(run_keys(KeysAction::Show, env()));
    EXPECT_EQ(read_file(paths.state_dir + "/identity.json"), "{\"v\":2,");
    EXPECT_EQ(out, "");
}

TEST_F(EntryCommands, KeysShowPrintsTheFixture) {
    fixture_identity();
    // As an ordinary account the key comes from the file, which accounts for the storage line and
    // for the note at the end.
    accounts.euid = 1000;
    ASSERT_TRUE(run_keys(KeysAction::Show, env()));
    EXPECT_EQ(out, std::string("device      ") + k_device + "\n" + "key id      " +
                       k_fixture_key_id + "\n" + "storage     file\n" + "public key  " +
                       k_fixture_public + "\n" +
                       "note        no hardware or OS key store available\n");
    const std::string public_key = k_fixture_public;
    // 65 bytes are 520 bits, which need 87 base64url characters. They are the uncompressed form of
    // a P-256 point: the byte 0x04, then 32 bytes each for x and y.
    EXPECT_EQ(public_key.size(), 87u);
    const auto raw = base64url_decode(public_key);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 65u);
    EXPECT_EQ((*raw)[0], 0x04);
}

TEST_F(EntryCommands, KeysShowFromTheKeychainHasNoNotes) {
    fixture_identity();
    const auto scalar = *base64url_decode(k_fixture_key);
    // The keychain takes the raw scalar bytes, so the text form is decoded first. Both stores now
    // hold the same key, and the storage line shows which one was used.
    keychain.put("ai.quillon.dudo.device-seal", "ref-1", std::string(scalar.begin(), scalar.end()));
    ASSERT_TRUE(run_keys(KeysAction::Show, env()));
    // Four lines are device, key id, storage and public key; a note would make a fifth.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
    EXPECT_NE(out.find("storage     os_keystore\n"), std::string::npos);
}

TEST_F(EntryCommands, KeysShowNeverReplacesADamagedKey) {
    fixture_identity();
    const std::string damaged = R"({"v":1,"device_id":"ref-1","key":)";
    write_file(paths.secrets_dir + "/device-seal.key", damaged);
    auto shown = run_keys(KeysAction::Show, env());
    ASSERT_FALSE(shown);
    EXPECT_EQ(read_file(paths.secrets_dir + "/device-seal.key"), damaged);
    // Runs with the default account, for which the keychain is in play, so a key made there by
    // mistake would show up.
    EXPECT_TRUE(keychain.items.empty()) << "no key is made in the keychain either";
    EXPECT_EQ(out, "");

    ::unlink((paths.secrets_dir + "/device-seal.key").c_str());
    EXPECT_FALSE(run_keys(KeysAction::Show, env()));
    EXPECT_FALSE(exists(paths.secrets_dir + "/device-seal.key"));
}

TEST_F(EntryCommands, KeysRotateWritesTheRequest) {
    fixture_identity();
    ASSERT_TRUE(run_keys(KeysAction::Rotate, env()));
    EXPECT_EQ(out, std::string("device ") + k_device +
                       ": a new key and a new device id are made when the service starts next — "
                       "restart the service (quillon-edge service restart)\n");
    const std::string request = paths.state_dir + "/identity-reset.json";
    // The request carries the device's id, not the key reference. The time comes from the fake
    // clock: it was set with a Z and is written with +00:00, the same instant.
    EXPECT_EQ(read_file(request), std::string(R"({"reason":"operator_rotation","device_id":")") +
                                      k_device + R"(","at":"2024-05-06T12:00:00+00:00"})");
    struct stat st {};
    ASSERT_EQ(::stat(request.c_str(), &st), 0);
    // Readable and writable by the owner alone, unlike the 0640 of a key file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(EntryCommands, UninstallCleanupTwice) {
    fixture_identity();
    // Two items under different service names, so clearing just the current one would leave the
    // keychain filled.
    keychain.put("ai.quillon.dudo.device-seal", "ref-1", "x");
    keychain.put("ai.quillon.dudo", "operator-key", "legacy");
    write_file(paths.secrets_dir + "/operator.key", "key");
    write_file(paths.models_dir + "/model.onnx", "m");
    // Nested empty folders make sure that the removal goes down through several levels.
    std::filesystem::create_directories(paths.models_dir + "/a/b/c");
    write_file(paths.logs_dir + "/trace.log", "t");
    write_file(paths.config_file, "environment = \"production\"\n");
    write_file(paths.public_dir + "/status.json", "{}");
    // A file of someone else in the data folder. It has to survive, so the cleanup cannot simply
    // remove the whole data folder.
    write_file(dir / "data/work.txt", "w");
    std::string updates = updates_dir(paths);
    std::filesystem::create_directories(updates);
    write_file(updates + "/install.log", "installer output");

    // The second round finds everything already gone and must succeed just the same, so a cleanup
    // can be repeated.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(run_uninstall_cleanup(env())) << run;
        EXPECT_EQ(out, "");
        for (const auto* gone : {&paths.secrets_dir, &paths.state_dir, &paths.models_dir,
                                 &paths.logs_dir, &paths.config_file, &updates}) {
            EXPECT_FALSE(exists(*gone)) << *gone;
        }
        EXPECT_TRUE(keychain.items.empty());
        // The public folder and the runtime folder are deliberately outside the cleanup.
        EXPECT_TRUE(exists(paths.public_dir + "/status.json"));
        EXPECT_TRUE(exists(paths.runtime_dir));
        EXPECT_TRUE(exists(dir / "data/work.txt"));
    }
}

TEST_F(EntryCommands, UninstallCleanupDoesNotFollowLinks) {
    const std::string outside = dir / "outside";
    std::filesystem::create_directories(outside);
    write_file(outside + "/precious", "p");
    // symlink fails if the name is taken, so the folder made in SetUp has to go first.
    std::filesystem::remove_all(paths.models_dir);
    ASSERT_EQ(::symlink(outside.c_str(), paths.models_dir.c_str()), 0);
    // Covers the second way out: here the logs folder is real and a link lies inside it. The
    // folder must go with the link, while the file behind the link stays.
    ASSERT_EQ(::symlink(outside.c_str(), (paths.logs_dir + "/linked").c_str()), 0);
    ASSERT_TRUE(run_uninstall_cleanup(env()));
    EXPECT_TRUE(exists(outside + "/precious"));
    EXPECT_FALSE(exists(paths.logs_dir));
}

TEST_F(EntryCommands, UninstallCleanupLeavesForeignFiles) {
    // An override naming some other file of the machine as the configuration is not deleted.
    paths.config_file = dir / "hosts";
    write_file(paths.config_file, "127.0.0.1 localhost\n");
    ASSERT_TRUE(run_uninstall_cleanup(env()));
    EXPECT_TRUE(exists(paths.config_file));
}

TEST(RemovableFolder, OnlyTheInstallsOwn) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "data/models");
    std::filesystem::create_directories(dir / "data/runtime");
    ASSERT_EQ(::symlink((dir / "data/models").c_str(), (dir / "link").c_str()), 0);
    // Folders that must outlive a cleanup. A path is refused if it is one of these or contains
    // one, which is why the data folder is refused but data/models beside the runtime folder is
    // not.
    const std::vector<std::string> keep = {dir / "data/runtime", "/root"};
    struct Case {
        std::string path;
        bool removable;
    };
    // Only the first case may be removed. The path with two dots resolves to the root folder, so
    // comparing the plain text would not recognise it.
    const Case cases[] = {
        {dir / "data/models", true},   {"/", false},          {"/usr", false}, {"/tmp", false},
        {"/usr/../", false},           {dir / "data", false},  // holds the runtime folder
        {dir / "data/runtime", false}, {dir / "link", false},  // a link, not a folder
        {dir / "missing", false},      {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(removable_folder(c.path, keep), c.removable) << c.path;
    // Folders of the system and of other programs, as a mistaken override may name them.
    for (const char* system :
         {"/var/log", "/var/lib", "/usr/local", "/usr/local/bin", "/usr/share", "/etc/ssl"}) {
        // A machine may lack some of these; a folder that does not exist is refused as well, so
        // the expectation holds either way.
        EXPECT_FALSE(removable_folder(system, keep)) << system;
    }
}

TEST_F(EntryCommands, RepairFoldersNeedsRightsToCheck) {
    accounts.euid = 1000;
    // Lacking rights is not an error here: the command succeeds and says that nothing was checked.
    ASSERT_TRUE(run_repair_folders(env()));
    EXPECT_EQ(out, "folders: not checked (this needs administrator rights)\n");

    accounts.euid = 0;
    out.clear();
    // The first number is printed as the items handed back, the second as those left as they are.
    services.hand_back_folders = [](const Paths&) { return HandedBack{3, 1}; };
    ASSERT_TRUE(run_repair_folders(env()));
    EXPECT_EQ(out,
              "folders: 3 item(s) of the administrator account or of no account handed back to "
              "the service account, 1 left as they are\n");
}

TEST_F(EntryCommands, WatchdogHandsOver) {
    auto refused = run_watchdog(env());
    ASSERT_FALSE(refused);
    // The callback's error comes through unchanged, with no text added around it.
    EXPECT_EQ(refused.error().chain_text(), "no watchdog here");
    const Paths* seen = nullptr;
    services.watchdog_check = [&](const Paths& p) -> VoidResult {
        seen = &p;
        return {};
    };
    EXPECT_TRUE(run_watchdog(env()));
    // As with the reset, the callback must receive the caller's own Paths object.
    EXPECT_EQ(seen, &paths);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quil::sealing
