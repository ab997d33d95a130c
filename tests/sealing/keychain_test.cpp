/*
 * Checks the keychain kept as files in a temporary folder, and the reader of the machine id file.
 * The keychain tests work through add, find, update and remove, then look at the folder with stat
 * or change it behind the store's back to see whether it is still accepted. The fake accounts act
 * as root, who may make the store, except in the one test that sets another user.
 */
#include "platform/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_platform_uuid.hpp"
#include "fakes/planted_fifo.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/platform_uuid.hpp"
#include "test_support.hpp"

namespace quil::platform {
namespace {

using testing::FakeAccounts;
using testing::TempDir;

// The zero in the middle and the 255 would be lost or changed by code that treated an item as
// text.
const std::vector<unsigned char> k_data = {1, 2, 3, 0, 255};

TEST(FileKeychain, ItemsAddFindUpdateRemove) {
    TempDir dir;
    FakeAccounts root;
    auto chain = file_keychain(dir / "keychain", root);

    // Root sees a store that was never made as an empty one.
    ASSERT_TRUE(chain->find("svc", "acct"));
    // There are two layers: the result tells whether the store could be read, the optional inside
    // it whether the item exists. A missing item is therefore no error for find, and remove
    // answers false, but update fails because it needs an item to replace.
    EXPECT_FALSE(chain->find("svc", "acct")->has_value());
    EXPECT_EQ(chain->remove("svc", "acct").value(), false);
    EXPECT_FALSE(chain->update("svc", "acct", k_data));

    ASSERT_TRUE(chain->add("svc", "acct", k_data));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "keychain").c_str(), &st), 0);
    // The first add makes the folder, open to its owner alone. The mask 07777 also takes in the
    // set-id and sticky bits, so a stray one would fail the test.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir / "keychain/svc+acct").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto found = chain->find("svc", "acct");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(testing::to_vector((*found)->bytes()), k_data);
    EXPECT_FALSE(chain->add("svc", "acct", k_data)) << "a second add is refused";
    EXPECT_FALSE(chain->find("svc", "other").value().has_value());

    // One byte replaces five, so anything left of the longer content would show in the next find.
    ASSERT_TRUE(chain->update("svc", "acct", std::vector<unsigned char>{9}));
    EXPECT_EQ(testing::to_vector((*chain->find("svc", "acct"))->bytes()),
              std::vector<unsigned char>{9});
    EXPECT_EQ(chain->remove("svc", "acct").value(), true);
    EXPECT_FALSE(chain->find("svc", "acct")->has_value());
}

// Slashes, plus signs and a leading dot are escaped, while later dots stay. ".." becomes "%2E."
// and so no longer names the parent folder. The plus sign joins service and account, so one inside
// a part must be escaped: "a+b" with "c" gives "a%2Bb+c", which no other pair can share.
TEST(FileKeychain, ItemNamesCannotLeaveTheStore) {
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"ai.quillon.dudo.device-seal", "0123abcd"}, "ai.quillon.dudo.device-seal+0123abcd"},
        {{"ai.quillon.dudo", "operator-key"}, "ai.quillon.dudo+operator-key"},
        {{"s", "../../etc/passwd"}, "s+%2E.%2F..%2Fetc%2Fpasswd"},
        {{".", ".."}, "%2E+%2E."},
        {{"a+b", "c"}, "a%2Bb+c"},
        {{"s", ""}, "s+"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(keychain_item_name(in.first, in.second), out);
    }
}

TEST(FileKeychain, WritingOneItemLeavesTheOthersAlone) {
    // Each write goes through a temporary file beside the item; no item may share its name.
    TempDir dir;
    FakeAccounts root;
    auto chain = file_keychain(dir / "keychain", root);
    ASSERT_TRUE(chain->add("svc", "acct.tmp-write", k_data));
    ASSERT_TRUE(chain->add("svc", "acct", std::vector<unsigned char>{7}));
    // Both add and update have now written acct, so a temporary file named acct.tmp-write would
    // have replaced or removed the other item.
    ASSERT_TRUE(chain->update("svc", "acct", std::vector<unsigned char>{8}));
    auto other = chain->find("svc", "acct.tmp-write");
    ASSERT_TRUE(other && *other);
    EXPECT_EQ(testing::to_vector((*other)->bytes()), k_data);
    EXPECT_EQ(testing::to_vector((*chain->find("svc", "acct"))->bytes()),
              std::vector<unsigned char>{8});
}

TEST(FileKeychain, UntrustedStoreIsNotOpened) {
    TempDir dir;
    FakeAccounts root;
    auto chain = file_keychain(dir / "keychain", root);
    ASSERT_TRUE(chain->add("svc", "acct", k_data));

    // Group access is enough for the whole store to be refused, and find then fails instead of
    // reporting a missing item.
    ASSERT_EQ(::chmod((dir / "keychain").c_str(), 0770), 0);
    EXPECT_FALSE(chain->open());
    EXPECT_FALSE(chain->find("svc", "acct"));

    // With the mode put right again, the link is the only thing left that can make open() fail.
    ASSERT_EQ(::chmod((dir / "keychain").c_str(), 0700), 0);
    ASSERT_EQ(::rename((dir / "keychain").c_str(), (dir / "real").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "keychain").c_str()), 0);
    EXPECT_FALSE(chain->open()) << "a link in place of the store is not followed";
}

// Root sees a missing store as empty. For another user it is an error, even in find, so that "no
// store" is not mistaken for "no such item".
TEST(FileKeychain, StoreThatDoesNotExistCannotBeOpenedByOthers) {
    TempDir dir;
    FakeAccounts user;
    user.euid = 1000;
    auto chain = file_keychain(dir / "keychain", user);
    EXPECT_FALSE(chain->open());
    EXPECT_FALSE(chain->find("svc", "acct"));
    EXPECT_FALSE(chain->add("svc", "acct", k_data)) << "only root makes the store";
}

// An id is 32 hexadecimal digits: a newline at the end is dropped and capitals become small
// letters. The bad cases are an empty file, a word, 30 digits, and 32 characters that end in "zz".
TEST(MachineIdFile, ReadsTheIdAndRefusesWhatIsNotOne) {
    TempDir dir;
    const std::pair<const char*, const char*> good[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
    };
    for (const auto& [content, id] : good) {
        testing::write_file(dir / "machine-id", content);
        auto read = read_machine_id_file(dir / "machine-id");
        ASSERT_TRUE(read) << content;
        EXPECT_EQ(*read, id);
    }
    for (const char* bad : {"", "uninitialized\n", "3d1219c7c4c5404aaa1f6d2a48adfd",
                            "3d1219c7c4c5404aaa1f6d2a48adfdzz"}) {
        testing::write_file(dir / "machine-id", bad);
        EXPECT_FALSE(read_machine_id_file(dir / "machine-id")) << bad;
    }
    EXPECT_FALSE(read_machine_id_file(dir / "missing"));
}

// A pipe in an item's place is refused, not waited on.
TEST(FileKeychain, APipeInAnItemsPlaceIsRefused) {
    TempDir dir;
    FakeAccounts root;
    auto chain = file_keychain(dir / "keychain", root);
    // Adding another item first makes the store's folder, which the pipe needs to be planted in.
    ASSERT_TRUE(chain->add("svc", "other", k_data));
    testing::PlantedFifo fifo(dir / "keychain/svc+acct");
    bool stuck = false;
    // Opening a pipe for reading normally blocks until a writer comes, so the find runs under a
    // helper that notices when it hangs. The pipe must give an error, not an absent item.
    const auto found = fifo.run([&] { return chain->find("svc", "acct"); }, stuck);
    EXPECT_FALSE(stuck) << "the read waited for a writer";
    EXPECT_FALSE(found);
}

}  // namespace
}  // namespace quil::platform
