/*
 * Checks where the operator key is loaded from: first the protected file, then an older item in
 * the keychain, which root moves into the file and others only read. Fake accounts decide who is
 * asking and a fake keychain holds the copies or plays a failure. Trouble with the item store is
 * not an error to the caller: it is logged and no key is returned. The last problem logged is
 * remembered outside the fixture, so each test begins by clearing it.
 */
#include "sealing/operator_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_keychain.hpp"
#include "fakes/temp_dir.hpp"
#include "recording_log.hpp"

namespace quil::sealing {
namespace {

using testing::FakeAccounts;
using testing::FakeKeychain;
using testing::read_file;
using testing::RecordingLog;
using testing::TempDir;
using testing::write_file;

const std::string k_moved = "operator key: moved from the item store into the protected file";
// Only the beginning of the message; the tests add the cause to it.
const std::string k_unreadable =
    "operator key: an item in the item store exists but cannot be read: ";

class OperatorKey : public ::testing::Test {
  protected:
    // Without this, a problem remembered from an earlier test in the same process could keep the
    // same one from being logged here.
    void SetUp() override { store_keychain_problem(std::nullopt); }
    std::string secrets() const { return dir / "secrets"; }
    OperatorKeyEnv env() { return {keychain, accounts, log}; }
    // Joins "no key" and a failed load into nullopt, but a failed load also fails the test. Tests
    // that expect an error call load_operator_key directly.
    std::optional<std::string> load() {
        auto key = load_operator_key(secrets(), env());
        EXPECT_TRUE(key) << key.error().chain_text();
        if (!key || !*key) return std::nullopt;
        return std::string((*key)->view());
    }

    TempDir dir;
    FakeKeychain keychain;
    FakeAccounts accounts;
    RecordingLog log;
};

TEST_F(OperatorKey, FileIsTrimmedAndBlankFileFallsThrough) {
    ::mkdir(secrets().c_str(), 0700);
    write_file(secrets() + "/operator.key", "\t key-123 \n  ");
    EXPECT_EQ(load(), "key-123");

    // U+3000 is the wide space used in East Asian text, so trimming has to know Unicode white
    // space and not just ASCII for this file to count as blank.
    write_file(secrets() + "/operator.key", " \n\u3000\n");
    EXPECT_EQ(load(), std::nullopt);
    keychain.put("ai.quillon.dudo", "operator-key", "legacy");
    // As a user other than root, so that the item is read and not moved into the file.
    accounts.euid = 1000;
    EXPECT_EQ(load(), "legacy") << "an empty file lets the legacy item through";
}

TEST_F(OperatorKey, NoFileNoItemIsNone) {
    EXPECT_EQ(load(), std::nullopt);
}

TEST_F(OperatorKey, UnreadableOrNotTextFileIsAnError) {
    ::mkdir(secrets().c_str(), 0700);
    write_file(dir / "elsewhere", "not-the-key");
    // The target is readable text, so the link itself is the reason for the refusal. The result is
    // an error, not a fall back to the keychain.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (secrets() + "/operator.key").c_str()), 0);
    auto linked = load_operator_key(secrets(), env());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().chain().front(), "cannot read " + secrets() + "/operator.key");

    ::unlink((secrets() + "/operator.key").c_str());
    // The byte 0xff never occurs in UTF-8, so the file is not text.
    write_file(secrets() + "/operator.key", "k\xff");
    EXPECT_FALSE(load_operator_key(secrets(), env()));
}

TEST_F(OperatorKey, NotRootReadsLegacyItemAndLeavesIt) {
    accounts.euid = 1000;
    keychain.put("ai.quillon.dudo", "operator-key", "  legacy-key\n");
    EXPECT_EQ(load(), "legacy-key");
    EXPECT_EQ(::access((secrets() + "/operator.key").c_str(), F_OK), -1);
    EXPECT_EQ(keychain.items.size(), 1u);
    EXPECT_TRUE(log.messages("trace").empty());
}

TEST_F(OperatorKey, RootMovesLegacyItemAndDeletesDuplicates) {
    // Eight copies are just as many as one clean-up deletes, so none is left.
    keychain.put("ai.quillon.dudo", "operator-key", "legacy-key", 8);
    EXPECT_EQ(load(), "legacy-key");
    EXPECT_EQ(read_file(secrets() + "/operator.key"), "legacy-key");
    struct stat st {};
    ASSERT_EQ(::stat((secrets() + "/operator.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(keychain.items.empty());
    EXPECT_EQ(log.messages("trace"), std::vector<std::string>{k_moved});
    // From now on the file answers.
    keychain.put("ai.quillon.dudo", "operator-key", "other");
    EXPECT_EQ(load(), "legacy-key");
}

// Ten copies less the eight deletions leave two. The limit makes the loop end even if the store
// goes on reporting items.
TEST_F(OperatorKey, DeletionStopsAfterEightCopies) {
    keychain.put("ai.quillon.dudo", "operator-key", "k", 10);
    delete_legacy_keychain_key(keychain);
    EXPECT_EQ(keychain.removals, 8);
    EXPECT_EQ(keychain.items.begin()->second.second, 2);
}

TEST_F(OperatorKey, FailedMoveStillReturnsKeyAndKeepsItem) {
    keychain.put("ai.quillon.dudo", "operator-key", "legacy-key");
    // A protected folder that cannot be made, not even by root, makes the write fail.
    auto key = load_operator_key("/proc/self/quil-secrets", env());
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->view(), "legacy-key");
    // The item may go only after the file is written: here the write failed, so deleting it would
    // lose the only stored copy of the key.
    EXPECT_EQ(keychain.items.size(), 1u);
    EXPECT_TRUE(log.messages("trace").empty());
}

TEST_F(OperatorKey, SameProblemIsLoggedOnce) {
    keychain.open_failure = platform::KeychainFailure{13, "Permission denied"};
    EXPECT_EQ(load(), std::nullopt);
    // The second load meets the same problem, so the log still holds one entry.
    EXPECT_EQ(load(), std::nullopt);
    const std::string open_problem =
        k_unreadable + "cannot open the item store (Permission denied)";
    EXPECT_EQ(log.messages("trace"), std::vector<std::string>{open_problem});

    // Other problems follow, each with a text unlike the last one remembered, and so each is
    // logged.
    keychain.open_failure.reset();
    keychain.find_failure = platform::KeychainFailure{5, "Input/output error"};
    EXPECT_EQ(load(), std::nullopt);
    keychain.find_failure.reset();
    // 0xc3 opens a two-byte UTF-8 character, and "(" cannot be its second byte.
    keychain.put("ai.quillon.dudo", "operator-key", "\xc3(");
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_EQ(
        log.messages("trace"),
        (std::vector<std::string>{open_problem, k_unreadable + "error 5 (Input/output error)",
                                  k_unreadable + "the stored item is not text"}));

    // No item clears the memory, so the next problem is logged again.
    keychain.items.clear();
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_EQ(read_keychain_problem(), std::nullopt);
    keychain.open_failure = platform::KeychainFailure{13, "Permission denied"};
    EXPECT_EQ(load(), std::nullopt);
    // Three different problems, then the first one again after the memory was cleared, make four.
    EXPECT_EQ(log.messages("trace").size(), 4u);
}

TEST_F(OperatorKey, WriteAndRemove) {
    keychain.put("ai.quillon.dudo", "operator-key", "old");
    ASSERT_TRUE(write_operator_key(secrets(), "new-key", env()));
    EXPECT_EQ(read_file(secrets() + "/operator.key"), "new-key");
    // The old item goes when a key is written, or it would come back into use once the file was
    // removed.
    EXPECT_TRUE(keychain.items.empty());
    EXPECT_EQ(load(), "new-key");

    keychain.put("ai.quillon.dudo", "operator-key", "old");
    // Both places are cleared, since a load without the file would otherwise find the item again.
    remove_operator_key(secrets(), env());
    EXPECT_EQ(::access((secrets() + "/operator.key").c_str(), F_OK), -1);
    EXPECT_TRUE(keychain.items.empty());
    remove_operator_key(secrets(), env());  // nothing left: still quiet
}

TEST_F(OperatorKey, StoreForTheSettings) {
    // The store gets only the log here and the folder at each call, not the fixture's fake
    // accounts or keychain.
    const OperatorKeyStore store = operator_key_store(log);
    auto none = store(secrets());
    ASSERT_TRUE(none);
    // A missing folder is a success without a key, not an error.
    EXPECT_FALSE(*none);
    ::mkdir(secrets().c_str(), 0700);
    write_file(secrets() + "/operator.key", "op-key\n");
    auto key = store(secrets());
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->view(), "op-key");
}

}  // namespace
}  // namespace quil::sealing
