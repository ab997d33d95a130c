/*
 * Checks how a device key is found, made, kept and deleted, using a temporary folder, a keychain
 * backed by files and a pretended user id. The euid held in accounts picks the route: with 0 the
 * keychain is tried first and the key file is the fallback, with 1000 the file is used. Tests
 * change that euid or plant files between calls, then compare key ids, notes and the bytes on
 * disk. Later steps of a test often rely on what an earlier load left behind, so their order
 * matters.
 */
#include "sealing/device_key_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_keychain.hpp"
#include "fakes/temp_dir.hpp"
#include "records/key_file.hpp"
#include "sealing/base64url.hpp"
#include "sealing/identity_records.hpp"
#include "test_support.hpp"

namespace quil::sealing {
namespace {

using testing::FakeAccounts;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string k_no_store = "no hardware or OS key store available";

class DeviceKeyStore : public ::testing::Test {
  protected:
    // The keychain is built here and not at its declaration because its folder is derived from
    // secrets(), which lies inside the temporary folder.
    void SetUp() override {
        keychain = platform::file_keychain(keychain_folder(secrets()), accounts);
    }
    std::string secrets() const { return dir / "secrets"; }
    std::string key_path() const { return secrets() + "/device-seal.key"; }
    // The accounts object is handed over at each call, so a test can load as one user, change euid
    // and load again on the same folder.
    Result<DeviceKeyRecord> load(std::string_view account = "acct",
                                 KeyCreation creation = KeyCreation::Allowed) {
        return load_or_create_device_key(secrets(), account, {*keychain, accounts}, creation);
    }
    void as_service_account() { accounts.euid = 1000; }
    // Plants a key file by hand, so that key texts the store would not write itself can be tried.
    // The mkdir result is ignored because the folder already exists on repeated calls.
    void put_key_file(std::string_view account, std::string_view key_text) {
        ::mkdir(secrets().c_str(), 0700);
        write_file(key_path(), R"({"v":1,"device_id":")" + std::string(account) + R"(","key":")" +
                                   std::string(key_text) + R"(","protected":false})");
    }

    TempDir dir;
    FakeAccounts accounts;
    // Declared after dir and accounts, so it is destroyed before both of them.
    std::unique_ptr<platform::Keychain> keychain;
};

TEST_F(DeviceKeyStore, ServiceAccountUsesTheFile) {
    as_service_account();
    auto first = load();
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_EQ(first->storage, KeyStorage::File);
    EXPECT_EQ(first->notes, std::vector<std::string>{k_no_store});
    EXPECT_EQ(first->key_id, key_id_of(first->key->public_key()));

    struct stat st {};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so an extra one
    // of those fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const auto file = records::read_key_file(read_file(key_path()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->device_id, "acct");
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    // The text before the key is 33 characters long, so the tail begins at 33 + 43 = 76. Changing
    // the field order or adding a space breaks these offsets.
    EXPECT_EQ(file->key.size(), 43u);
    EXPECT_EQ(read_file(key_path()).substr(0, 33), R"({"v":1,"device_id":"acct","key":")");
    EXPECT_EQ(read_file(key_path()).substr(76), R"(","protected":false})");

    // The second load must read the stored key back; a freshly made one would have another id.
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key_id, first->key_id);
}

TEST_F(DeviceKeyStore, RootMakesAKeychainItemAndLeavesTheFileAlone) {
    auto first = load();
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_EQ(first->storage, KeyStorage::OsKeystore);
    EXPECT_TRUE(first->notes.empty());
    // With a working keychain the key must not also be written to disk.
    EXPECT_EQ(::access(key_path().c_str(), F_OK), -1);
    auto item = keychain->find("ai.quillon.dudo.device-seal", "acct");
    ASSERT_TRUE(item && *item);
    // The item holds the raw 32 bytes, whereas the file holds them as base64url text.
    EXPECT_EQ((*item)->size(), 32u);

    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key_id, first->key_id);
    EXPECT_EQ(again->storage, KeyStorage::OsKeystore);
}

TEST_F(DeviceKeyStore, AnotherAccountsKeyIsKeptBesideTheNewOne) {
    as_service_account();
    auto other = load("other");
    ASSERT_TRUE(other);
    // Taken before the second load, because that load puts the key of "acct" at the same path. The
    // old text must then turn up byte for byte under a name that carries the old key's id.
    const std::string old_text = read_file(key_path());
    auto mine = load("acct");
    ASSERT_TRUE(mine);
    EXPECT_NE(read_file(key_path()), old_text);
    EXPECT_EQ(records::read_key_file(read_file(key_path()))->device_id, "acct");
    const std::string kept = secrets() + "/device-seal." + other->key_id + ".key";
    EXPECT_EQ(read_file(kept), old_text);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A malformed file is not a key: it is replaced without a copy.
    write_file(key_path(), "garbage");
    ASSERT_TRUE(load("third"));
    std::size_t kept_files = 0;
    for (const auto& e : std::filesystem::directory_iterator(secrets()))
        kept_files += e.path().filename().string().rfind("device-seal.", 0) == 0;
    // The key of "acct" is not among them: the garbage overwrote it before the third load, so
    // there was nothing left to copy.
    EXPECT_EQ(kept_files, 2u);  // device-seal.key and the kept one

    // Deleting an account's key takes its kept copy and leaves the others.
    delete_device_key(secrets(), "other", {*keychain, accounts});
    EXPECT_EQ(::access(kept.c_str(), F_OK), -1);
    EXPECT_EQ(records::read_key_file(read_file(key_path()))->device_id, "third");
}

TEST_F(DeviceKeyStore, KeyTextForms) {
    as_service_account();
    // 32 bytes encode to 43 characters. Dropping the zero byte in front leaves 31 bytes and 42
    // characters, which must still give the same key id. The padded variants differ only in
    // trailing equals signs, and both one and two are accepted.
    std::vector<unsigned char> scalar(32, 0);
    scalar[1] = 0x42;  // leading zero byte: the 31-byte form is the same number
    scalar[31] = 0x07;
    const auto expected = DeviceKey::from_scalar(scalar);
    ASSERT_TRUE(expected);
    const std::string expected_id = key_id_of((*expected)->public_key());
    const std::string full = base64url_encode(scalar);
    const std::string short_form = base64url_encode(std::span(scalar).subspan(1));

    for (const std::string& text : {full, full + "=", full + "==", short_form}) {
        put_key_file("acct", text);
        auto key = load();
        ASSERT_TRUE(key) << text;
        EXPECT_EQ(key->key_id, expected_id) << text;
        EXPECT_EQ(key->storage, KeyStorage::File);
    }
    // These texts decode, but to 23 and 33 bytes, neither of which is taken as a scalar. Unlike
    // text that does not decode, this ends in an error even though creation is allowed, and the
    // file keeps its content.
    for (const std::size_t size : {23u, 33u}) {
        const std::string text = base64url_encode(std::vector<unsigned char>(size, 0x11));
        put_key_file("acct", text);
        const std::string before = read_file(key_path());
        auto key = load();
        ASSERT_FALSE(key) << size;
        EXPECT_EQ(key.error().chain_text(), "invalid secret scalar");
        EXPECT_EQ(read_file(key_path()), before) << "the file is left alone";
    }
    // A key that does not decode at all counts as no key: a new one replaces it.
    put_key_file("acct", "+/+/");
    ASSERT_TRUE(load());
    EXPECT_NE(records::read_key_file(read_file(key_path()))->key.view(), "+/+/");
}

TEST_F(DeviceKeyStore, KeychainProblemsFallBackToTheFile) {
    testing::FakeKeychain fake;
    // One byte more than a scalar has. The item exists but cannot be used, so the load still
    // succeeds through the file and reports the reason in a note.
    fake.put("ai.quillon.dudo.device-seal", "acct", std::string(33, '\x11'));
    auto bad_item = load_or_create_device_key(secrets(), "acct", {fake, accounts});
    ASSERT_TRUE(bad_item);
    EXPECT_EQ(bad_item->storage, KeyStorage::File);
    EXPECT_EQ(bad_item->notes,
              std::vector<std::string>{"hardware key store error: invalid secret scalar"});

    testing::FakeKeychain refusing;
    // 28 is ENOSPC. This keychain starts out empty, so a key would have to be written to it; the
    // refusal leads back to the file that the first half of the test made for the same account.
    refusing.write_failure = platform::KeychainFailure{28, "No space left on device"};
    auto refused = load_or_create_device_key(secrets(), "acct", {refusing, accounts});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->storage, KeyStorage::File);
    EXPECT_EQ(refused->notes,
              std::vector<std::string>{"hardware key store error: No space left on device"});
    EXPECT_EQ(refused->key_id, bad_item->key_id) << "the file made a moment ago is used";
}

TEST_F(DeviceKeyStore, ShowingNeverMakesOrReplacesAKey) {
    auto missing = load("acct", KeyCreation::Never);
    ASSERT_FALSE(missing);
    // The front of the chain is the outermost message; only that one is compared here, not the
    // causes behind it.
    EXPECT_EQ(missing.error().chain().front(), "cannot read " + key_path());
    EXPECT_EQ(::access(key_path().c_str(), F_OK), -1);
    EXPECT_FALSE(keychain->find("ai.quillon.dudo.device-seal", "acct")->has_value());

    ::mkdir(secrets().c_str(), 0700);
    for (const char* damaged : {"{\"v\":1,\"device_id\":\"acct\"", "garbage"}) {
        write_file(key_path(), damaged);
        auto shown = load("acct", KeyCreation::Never);
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error().chain().front(), key_path() + " is not a device key file");
        EXPECT_EQ(read_file(key_path()), damaged);
    }
    as_service_account();
    ASSERT_TRUE(load("other"));
    const std::string other = read_file(key_path());
    // A readable file that belongs to another account is no match either, and it is not moved
    // aside when creation is forbidden.
    EXPECT_FALSE(load("acct", KeyCreation::Never));
    EXPECT_EQ(read_file(key_path()), other);

    auto made = load("acct");
    ASSERT_TRUE(made);
    // The key was made as the service account and so exists only in the file. Shown as root, the
    // keychain is asked first and finds nothing; the file then supplies the same key, with a note
    // and without copying it into the keychain.
    accounts.euid = 0;
    auto shown = load("acct", KeyCreation::Never);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->key_id, made->key_id);
    EXPECT_EQ(shown->notes,
              std::vector<std::string>{"the OS key store holds no key for this device"});
}

// What cannot be read is not replaced: it may be the key the device id derives from.
TEST_F(DeviceKeyStore, WhatCannotBeReadIsNeitherFollowedNorReplaced) {
    as_service_account();
    ASSERT_TRUE(load("acct"));
    const std::string target = dir / "elsewhere.key";
    // Moving the real key away and linking to it gives a path that would lead to a valid key for
    // "acct" if the link were followed.
    ASSERT_EQ(::rename(key_path().c_str(), target.c_str()), 0);
    const std::string original = read_file(target);
    ASSERT_EQ(::symlink(target.c_str(), key_path().c_str()), 0);
    auto linked = load("acct");
    ASSERT_FALSE(linked);
    // Error 40 is ELOOP on Linux, which an open that refuses links returns when it meets one.
    EXPECT_EQ(linked.error().chain_text(),
              "cannot read " + key_path() + ": Too many levels of symbolic links (os error 40)");
    struct stat st {};
    // lstat looks at the link itself; stat would report on the target and hide whether the link is
    // still there.
    ASSERT_EQ(::lstat(key_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left, neither followed nor replaced";
    EXPECT_EQ(read_file(target), original);

    ::unlink(key_path().c_str());
    // unlink took away the link and not its target, so the name is free for a folder. 21 is EISDIR
    // on Linux.
    ASSERT_EQ(::mkdir(key_path().c_str(), 0700), 0);
    auto folder = load("acct");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().chain_text(),
              "cannot read " + key_path() + ": Is a directory (os error 21)");
}

TEST_F(DeviceKeyStore, DeleteRemovesFileAndItem) {
    ASSERT_TRUE(load("acct"));  // root: keychain item
    as_service_account();
    ASSERT_TRUE(load("acct"));  // the file as well
    // Back to root, so that one call has both the keychain item and the file to remove.
    accounts.euid = 0;
    delete_device_key(secrets(), "acct", {*keychain, accounts});
    EXPECT_EQ(::access(key_path().c_str(), F_OK), -1);
    EXPECT_FALSE(keychain->find("ai.quillon.dudo.device-seal", "acct")->has_value());
    // By now there is neither file nor item, and deleting again must get through quietly.
    delete_device_key(secrets(), "acct", {*keychain, accounts});
}

}  // namespace
}  // namespace quil::sealing
