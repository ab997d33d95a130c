/*
 * Runs the identity step of a service start over a temporary folder, with fake accounts, machine
 * id, clock and log, and checks what one start leaves for the next. Every call of start() stands
 * for one process start: what carries over lies in the files under the state and secrets folders,
 * while the tests change the fakes or those files in between. ask() plants a reset request that
 * the next managed start uses up. The usual order is start, change one input, start again, then
 * compare ids, key files, record and log.
 */
#include "sealing/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_platform_uuid.hpp"
#include "fakes/temp_dir.hpp"
#include "recording_log.hpp"
#include "records/key_file.hpp"
#include "sealing/identity_records.hpp"
#include "sealing/rfc3339.hpp"

namespace quil::sealing {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// SetUp only names the state and secrets folders and does not make them. A test that writes into
// one before the first start has to make it itself, and one that wants a failure can put a plain
// file in its place.
class DeviceIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        accounts.euid = 1000;  // as the service runs: the device key lives in its file
        paths.state_dir = dir / "state";
        paths.secrets_dir = dir / "secrets";
        // Has to come after secrets_dir is set, since the folder is derived from it, and before
        // the first env(), which dereferences the pointer.
        keychain = platform::file_keychain(keychain_folder(paths.secrets_dir), accounts);
        clock.set_system(*parse_rfc3339("2024-05-06T12:00:00Z"));
    }
    // Built anew for each start, so whatever a test changed in the fakes since the last one is
    // seen by the next.
    IdentityEnv env() { return {uuid, *keychain, accounts, clock, log}; }
    // A failed start is reported with its error chain but does not end the test, which goes on
    // with an empty Identity. Tests that expect a failure call load_or_create_identity themselves.
    Identity start(Starter starter = Starter::ServiceManager) {
        auto identity = load_or_create_identity(paths, starter, env());
        EXPECT_TRUE(identity) << identity.error().error.chain_text();
        return identity ? std::move(*identity) : Identity{};
    }
    // Dereferences unchecked, so it may only be called once a start or the test has stored a
    // readable record.
    IdentityFile record() { return *read_identity_record(paths.state_dir); }
    std::string identity_path() const { return paths.state_dir + "/identity.json"; }
    std::string request_path() const { return paths.state_dir + "/identity-reset.json"; }
    // Writes the request as raw text instead of through request_identity_reset, so that a test can
    // name a wrong device. The "at" value is no time at all, and such requests are still obeyed:
    // the hour between conflict resets is measured from the identity record, not from the request.
    void ask(std::string_view reason, std::string_view device_id) {
        write_file(request_path(), R"({"reason":")" + std::string(reason) + R"(","device_id":")" +
                                       std::string(device_id) + R"(","at":"x"})");
    }
    // access() follows links, so a dangling link counts as absent. Where a link is planted, its
    // target must also be checked, or a false answer here would not show which of the two was
    // removed.
    bool exists(const std::string& p) const { return ::access(p.c_str(), F_OK) == 0; }

    // Declared first and so destroyed last, after the keychain, whose folder is derived from a
    // path below this one.
    testing::TempDir dir;
    Paths paths;
    testing::FakeAccounts accounts;
    testing::FakePlatformUuid uuid;
    testing::FakeClock clock;
    testing::RecordingLog log;
    // Declared after accounts, which it is built with, so it is destroyed before them.
    std::unique_ptr<platform::Keychain> keychain;
};

TEST_F(DeviceIdentity, FirstStartMintsAndLaterStartsKeepIt) {
    const Identity first = start();
    EXPECT_TRUE(first.new_identity);
    EXPECT_FALSE(first.reset_reason);
    EXPECT_EQ(first.device_id, device_id_from_public_key(first.key.key->public_key()));
    EXPECT_EQ(first.created_at, "2024-05-06T12:00:00+00:00");

    const IdentityFile file = record();
    EXPECT_EQ(file.v, 2u);
    ASSERT_TRUE(file.key_ref);
    // key_ref ties the record to its key: later tests find the same value as the device_id inside
    // device-seal.key.
    EXPECT_EQ(file.key_ref->size(), 32u);
    EXPECT_EQ(file.key_id, first.key.key_id);
    EXPECT_EQ(file.key_storage, "file");
    EXPECT_FALSE(file.conflict_reset_at);
    EXPECT_EQ(file.machine, fingerprint_of_uuid(*uuid.value));
    // Twelve characters are the brace and its newline (2), the indented version entry with its
    // comma (9) and the newline after it (1), so this pins both the indentation and the version
    // coming first.
    EXPECT_EQ(read_file(identity_path()).substr(0, 12), "{\n  \"v\": 2,\n");
    // An unset optional is left out of the text, not written as null.
    EXPECT_EQ(read_file(identity_path()).find("conflict_reset_at"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(identity_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto minted = log.entries().back();
    EXPECT_EQ(minted.message, "minted device identity");
    EXPECT_EQ(minted.field("device_id"), first.device_id);
    EXPECT_EQ(minted.field("key_storage"), "file");

    // A day later, a created_at taken from the clock again would read 2024-05-07 and fail the
    // comparison below.
    clock.advance(24h);
    const Identity second = start();
    EXPECT_FALSE(second.new_identity);
    EXPECT_EQ(second.device_id, first.device_id);
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_EQ(second.key.key_id, first.key.key_id);
}

// An empty device id, a missing machine, text that is not JSON and an empty file all count as
// having no identity, and the start replaces them without an error. A record that cannot be read
// at all is another matter: FailuresNameTheirStep expects that to stop the start.
TEST_F(DeviceIdentity, UnusableRecordsAreMintedAfresh) {
    ::mkdir(paths.state_dir.c_str(), 0700);
    for (const char* text : {R"({"v":2,"device_id":"","created_at":"t","machine":"m"})",
                             R"({"v":2,"device_id":"d","created_at":"t"})", "not json", ""}) {
        // From the second round on this overwrites the record minted in the round before, so a
        // device key already exists and the start must still report a new identity.
        write_file(identity_path(), text);
        const Identity id = start();
        EXPECT_TRUE(id.new_identity) << text;
        EXPECT_FALSE(id.device_id.empty());
    }
}

TEST_F(DeviceIdentity, FailedMachineIdReadKeepsTheIdentity) {
    const Identity first = start();
    // With no machine id to compare, nothing shows that the machine changed. Minting here would
    // cost the device its identity over one failed read.
    uuid.value.reset();
    const Identity again = start();
    EXPECT_FALSE(again.new_identity);
    EXPECT_EQ(again.device_id, first.device_id);

    // Another machine (a copied disk) mints, keeping the old key where it is.
    const std::string old_key = read_file(paths.secrets_dir + "/device-seal.key");
    uuid.value = "0123456789abcdef0123456789abcdef";
    const Identity moved = start();
    EXPECT_TRUE(moved.new_identity);
    EXPECT_EQ(moved.reset_reason, ResetReason::MachineChanged);
    EXPECT_NE(moved.device_id, first.device_id);
    // The key set aside carries its own key id in the file name, which leaves device-seal.key free
    // for the new one.
    EXPECT_EQ(read_file(paths.secrets_dir + "/device-seal." + first.key.key_id + ".key"), old_key)
        << "the old key is kept beside the new one";
    EXPECT_EQ(records::read_key_file(read_file(paths.secrets_dir + "/device-seal.key"))->device_id,
              *record().key_ref);
    EXPECT_EQ(log.messages("warn").back(),
              "machine fingerprint changed (cloned image?) — minting a new identity");
}

// An identity minted while no machine id could be read does not take the first id it sees for a
// change: the second start fills in the record and keeps the identity. From then on the stored
// fingerprint counts, so the third start, with yet another id, mints.
TEST_F(DeviceIdentity, IdentityMintedWithoutMachineIdLearnsItLater) {
    uuid.value.reset();
    const Identity first = start();
    EXPECT_EQ(record().machine, fingerprint_of_uuid(""));
    uuid.value = "0123456789abcdef0123456789abcdef";
    const Identity again = start();
    EXPECT_FALSE(again.new_identity);
    EXPECT_EQ(record().machine, fingerprint_of_uuid("0123456789abcdef0123456789abcdef"));
    uuid.value = "fedcba9876543210fedcba9876543210";
    EXPECT_TRUE(start().new_identity) << "a copy to a third machine is noticed again";
}

// A request holds only for the device id it names, so one left over from an earlier identity
// cannot replace the present one. It is removed even so, or each later start would meet it again.
TEST_F(DeviceIdentity, RequestForAnotherDeviceIsRemovedAndIgnored) {
    const Identity first = start();
    ask("operator_rotation", "someone-else");
    const Identity again = start();
    EXPECT_FALSE(again.new_identity);
    EXPECT_FALSE(exists(request_path()));
    EXPECT_EQ(log.messages("info").back(),
              "a request for a new identity names another device id: ignored");
}

// The clock runs 12:00, 12:30, 15:30. The conflict at 12:00 is granted and its time stored; the
// one at 12:30 is only 30 minutes later and is held; the one at 15:30 is three and a half hours
// after the stored time, so it is granted and stores its own time.
TEST_F(DeviceIdentity, ConflictResetsAreHeldForAnHour) {
    const Identity first = start();
    ask("identity_conflict", first.device_id);
    const Identity second = start();
    EXPECT_TRUE(second.new_identity);
    EXPECT_EQ(second.reset_reason, ResetReason::IdentityConflict);
    EXPECT_EQ(record().conflict_reset_at, "2024-05-06T12:00:00+00:00");
    // Keeping the entries in a local makes begin and end belong to one container, whatever
    // entries() returns.
    const auto warn = log.entries();
    const auto replacing = std::find_if(warn.begin(), warn.end(), [](const auto& e) {
        return e.message == "a new identity was asked for: replacing the key and the id";
    });
    ASSERT_NE(replacing, warn.end());
    EXPECT_EQ(replacing->field("old"), first.device_id);
    EXPECT_EQ(replacing->field("reason"), "identity_conflict");

    clock.advance(30min);
    ask("identity_conflict", second.device_id);
    const Identity third = start();
    EXPECT_FALSE(third.new_identity);
    EXPECT_EQ(third.device_id, second.device_id);
    EXPECT_FALSE(exists(request_path()));
    EXPECT_EQ(log.messages("warn").back(),
              "the registry said this device id is shared again within the hour: keeping the "
              "identity");

    // An operator's rotation is not held, and carries the conflict time over.
    ask("operator_rotation", second.device_id);
    const Identity rotated = start();
    EXPECT_TRUE(rotated.new_identity);
    EXPECT_EQ(rotated.reset_reason, ResetReason::OperatorRotation);
    // If the new record dropped this time, one rotation would let the next conflict reset through
    // inside the hour.
    EXPECT_EQ(record().conflict_reset_at, "2024-05-06T12:00:00+00:00");

    clock.advance(3h);
    ask("identity_conflict", rotated.device_id);
    const Identity later = start();
    EXPECT_TRUE(later.new_identity);
    EXPECT_EQ(record().conflict_reset_at, "2024-05-06T15:30:00+00:00");
}

TEST_F(DeviceIdentity, ConflictTimeInTheFutureHoldsUnparseableDoesNot) {
    const Identity first = start();
    IdentityFile file = record();
    // Twenty minutes ahead of the clock, so the time since the last reset is negative. That counts
    // as within the hour, and the request is held.
    file.conflict_reset_at = "2024-05-06T12:20:00+00:00";
    ASSERT_TRUE(write_identity_file(paths.state_dir, file, accounts));
    ask("identity_conflict", first.device_id);
    EXPECT_FALSE(start().new_identity);

    // A time that cannot be parsed counts as no earlier reset. The same record can be written
    // again because the held request minted nothing and first is still the current identity.
    file.conflict_reset_at = "soon";
    ASSERT_TRUE(write_identity_file(paths.state_dir, file, accounts));
    ask("identity_conflict", first.device_id);
    EXPECT_TRUE(start().new_identity);
}

TEST_F(DeviceIdentity, ResetReplacesTheOldKey) {
    const Identity first = start();
    const std::string old_key = read_file(paths.secrets_dir + "/device-seal.key");
    ask("operator_rotation", first.device_id);
    const Identity rotated = start();
    EXPECT_NE(rotated.key.key_id, first.key.key_id);
    const auto file = records::read_key_file(read_file(paths.secrets_dir + "/device-seal.key"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->device_id, *record().key_ref);
    EXPECT_NE(read_file(paths.secrets_dir + "/device-seal.key"), old_key);
    // Unlike a changed machine, which keeps the old key under its key id, a reset leaves no copy
    // of it.
    EXPECT_FALSE(exists(paths.secrets_dir + "/device-seal." + first.key.key_id + ".key"))
        << "a rotation does away with the old key once the new identity is stored";
    EXPECT_FALSE(exists(request_path()));
}

TEST_F(DeviceIdentity, MalformedOrOddRequestsAreRemovedQuietly) {
    const Identity first = start();
    // Drops the entries of the first mint, so that the checks for an empty log cover only the
    // starts below.
    log.clear();
    // The reason and the device id are both valid, so only the length, over 1100 bytes, can be why
    // this request is ignored.
    const std::string big = R"({"reason":"operator_rotation","device_id":")" + first.device_id +
                            R"(","at":")" + std::string(1100, 'x') + R"("})";
    for (const std::string& text :
         {std::string("garbage"), std::string(R"({"reason":"operator_rotation"})"), big,
          R"({"reason":"bored","device_id":")" + first.device_id + R"(","at":"x"})"}) {
        write_file(request_path(), text);
        EXPECT_FALSE(start().new_identity) << text.substr(0, 40);
        EXPECT_FALSE(exists(request_path()));
    }
    ::mkdir(request_path().c_str(), 0700);
    // A folder stands in the request's place here. Plain unlink does not remove a folder, so the
    // clean-up has to cope with that as well.
    EXPECT_FALSE(start().new_identity);
    EXPECT_FALSE(exists(request_path()));
    EXPECT_TRUE(log.messages("warn").empty());
    EXPECT_TRUE(log.messages("info").empty());

    // A link in its place is removed, not followed.
    write_file(dir / "target", R"({"reason":"operator_rotation","device_id":")" + first.device_id +
                                   R"(","at":"x"})");
    ASSERT_EQ(::symlink((dir / "target").c_str(), request_path().c_str()), 0);
    EXPECT_FALSE(start().new_identity);
    EXPECT_FALSE(exists(request_path()));
    // The target holds a request that would be valid, so following the link would have rotated the
    // identity.
    EXPECT_TRUE(exists(dir / "target"));
}

TEST_F(DeviceIdentity, TerminalStartLeavesRequestAndRecordAlone) {
    const Identity first = start();
    IdentityFile file = record();
    // Without these two fields the record is one that a managed start completes, so an unchanged
    // file shows that the terminal start wrote nothing.
    file.key_id.reset();
    file.key_storage.reset();
    ASSERT_TRUE(write_identity_file(paths.state_dir, file, accounts));
    const std::string before = read_file(identity_path());
    ask("operator_rotation", first.device_id);

    const Identity from_terminal = start(Starter::Terminal);
    EXPECT_FALSE(from_terminal.new_identity);
    EXPECT_TRUE(exists(request_path()));
    EXPECT_EQ(read_file(identity_path()), before);

    ::unlink(request_path().c_str());
    // The request had to go first: this start would have obeyed it and minted, instead of filling
    // in the two missing fields.
    const Identity managed = start();
    EXPECT_FALSE(managed.new_identity);
    EXPECT_EQ(record().key_id, managed.key.key_id) << "the service records the loaded key";
    EXPECT_EQ(record().key_storage, "file");
}

TEST_F(DeviceIdentity, FailuresNameTheirStep) {
    // A file in the folder's place fails for root too, so the result does not hang on who runs the
    // tests.
    write_file(paths.secrets_dir, "a file where the protected folder should be");
    auto no_key = load_or_create_identity(paths, Starter::ServiceManager, env());
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().step, "device_key");
    EXPECT_EQ(no_key.error().error.chain().front(),
              "the device key could not be loaded or created");

    ::unlink(paths.secrets_dir.c_str());
    write_file(paths.state_dir, "a file where the state folder should be");
    auto no_record = load_or_create_identity(paths, Starter::ServiceManager, env());
    ASSERT_FALSE(no_record);
    EXPECT_EQ(no_record.error().step, "identity");
    const auto chain = no_record.error().error.chain();
    EXPECT_EQ(chain.at(0), "the device identity could not be loaded or created");
    // Opening a path below a plain file fails with "not a directory", not with "no such file", so
    // it must not pass for a first start and lead to a mint.
    EXPECT_EQ(chain.at(1), "cannot read " + identity_path()) << "an unreadable identity is kept";

    // No identity, and a state folder that cannot be made (not even by root).
    paths.state_dir = "/proc/self/quil-state";
    auto no_write = load_or_create_identity(paths, Starter::ServiceManager, env());
    ASSERT_FALSE(no_write);
    EXPECT_EQ(no_write.error().step, "identity");
    EXPECT_EQ(no_write.error().error.chain().at(1),
              "cannot persist identity to /proc/self/quil-state/identity.json");
}

TEST_F(DeviceIdentity, ResetRequestFile) {
    auto none =
        request_identity_reset(paths.state_dir, ResetReason::OperatorRotation, clock, accounts);
    // A request has to name the current device id, so without an identity there is nothing to
    // write.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain_text(),
              "there is no device identity yet: the service makes one at its first start");

    const Identity first = start();
    // The half second shows that the request's time carries milliseconds (01.500), while
    // created_at, taken on a whole second, has no fraction.
    clock.advance(1500ms);
    ASSERT_TRUE(
        request_identity_reset(paths.state_dir, ResetReason::OperatorRotation, clock, accounts));
    EXPECT_EQ(read_file(request_path()), R"({"reason":"operator_rotation","device_id":")" +
                                             first.device_id +
                                             R"(","at":"2024-05-06T12:00:01.500+00:00"})");
    struct stat st {};
    ASSERT_EQ(::stat(request_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // This second reader of the same file gives the key reference as key_account, and must agree
    // with the full record.
    const auto ref = read_identity_file(paths.state_dir);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->key_account, *record().key_ref);
}

}  // namespace
}  // namespace quil::sealing
