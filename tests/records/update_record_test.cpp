// update.json: its written form, the store steps on real folders, the choice of automatic
// updates kept across damaged files, and the manifest's artifact map.
#include "records/update_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_accounts.hpp"
#include "fakes/temp_dir.hpp"
#include "record_cases.hpp"

namespace quil::records {
namespace {

using quil::testing::FakeAccounts;
using quil::testing::read_file;
using quil::testing::TempDir;
using quil::testing::write_file;

// Text fields are written as "" and optional ones as null, so no key is ever left out. The
// two-space indent and the missing final newline are compared too.
constexpr const char* k_empty_record = R"({
  "autoUpdate": null,
  "checkedAt": null,
  "outcome": "",
  "detail": "",
  "current": "",
  "latest": null,
  "installedAt": null,
  "installingSince": null
})";

TEST(UpdateRecord, GoldenBytes) {
    EXPECT_EQ(write_update_record(UpdateInfo{}), k_empty_record);
    // The values are given by position, in the same order as the keys below. A field added in the
    // middle of UpdateInfo would shift them, so adjust this list along with the expected text.
    UpdateInfo info{true,    "2025-01-31T08:05:09Z", "installed", "Installed 0.7.6.", "0.7.5",
                    "0.7.6", "2025-01-31T08:06:00Z", std::nullopt};
    EXPECT_EQ(write_update_record(info), R"({
  "autoUpdate": true,
  "checkedAt": "2025-01-31T08:05:09Z",
  "outcome": "installed",
  "detail": "Installed 0.7.6.",
  "current": "0.7.5",
  "latest": "0.7.6",
  "installedAt": "2025-01-31T08:06:00Z",
  "installingSince": null
})");
    testing::expect_round_trip(info);
    // The array form is read too, and its first element is `autoUpdate`, so "x" fails there before
    // the later elements are looked at. Column 4 is the closing quote of "x".
    EXPECT_EQ(testing::read_as<UpdateInfo>(R"(["x",null,"failed"])"),
              "error: invalid type: string \"x\", expected a boolean at line 1 column 4");
    // The message says "struct Record" although the C++ type is UpdateInfo. The wording is pinned
    // here, so renaming the type must not change it.
    EXPECT_EQ(testing::read_as<UpdateInfo>("5"),
              "error: invalid type: integer `5`, expected struct Record at line 1 column 1");
}

// Each instance has a temporary folder and an account set of its own, so a test can use two side
// by side without shared state.
struct UpdateFolder {
    TempDir dir;
    FakeAccounts accounts;  // not root: the owner is left alone
    UpdateFolder() { accounts.euid = 1000; }
    [[nodiscard]] std::string file() const { return dir / "update.json"; }
    // The name older builds wrote through; a file planted there must change nothing.
    [[nodiscard]] std::string temporary() const { return dir / "update.json.tmp-write"; }
    // Whatever a store left beside update.json (no temporary file may stay behind).
    [[nodiscard]] std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename();
            // Matches on part of the name, so a temporary file with any suffix after "tmp-write"
            // counts. The exact old name is left out because tests plant something there
            // themselves and expect it to stay.
            if (name.find("tmp-write") != std::string::npos && e.path() != temporary())
                names.push_back(name);
        }
        return names;
    }
};

TEST(UpdateRecord, SaveCreatesTheFileWithTheChoice) {
    UpdateFolder f;
    save_update_record(f.dir.path(), false, f.accounts);
    // With no file to start from, the result must equal a default record in which only the choice
    // was set.
    UpdateInfo expected;
    expected.auto_update = false;
    EXPECT_EQ(read_file(f.file()), write_update_record(expected));
    struct stat st {};
    ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode must
    // be exactly 0644: everyone may read, only the owner may write.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(f.leftovers().empty());
}

TEST(UpdateRecord, SaveKeepsAReadableRecordAndReplacesADamagedOne) {
    // Only the first content is readable, and an unknown key does not spoil it. The others are
    // damaged by a null text, a second document, a repeated key, a wrong type, no content at all
    // or bytes that are not UTF-8.
    const struct {
        const char* content;
        const char* outcome_after;  // "" when the content was replaced by the empty record
    } cases[] = {
        {R"({"outcome":"available","latest":"0.7.6","foreign":[1,2]})", "available"},
        {R"({"outcome":null})", ""},
        {R"({"outcome":"a"}{"outcome":"b"})", ""},
        {R"({"outcome":"a","outcome":"b"})", ""},
        {R"({"autoUpdate":"yes"})", ""},
        {"", ""},
        {"\xFF\xFE", ""},
    };
    for (const auto& c : cases) {
        UpdateFolder f;
        write_file(f.file(), c.content);
        save_update_record(f.dir.path(), true, f.accounts);
        auto back = read_update_record(read_file(f.file()));
        ASSERT_TRUE(back) << c.content;
        // The new choice must be stored whether the old record was kept or replaced, even where
        // the old `autoUpdate` was itself the damaged part.
        EXPECT_EQ(back->auto_update, true) << c.content;
        EXPECT_EQ(back->outcome, c.outcome_after) << c.content;
        // Keys the record does not know are not carried over.
        EXPECT_EQ(read_file(f.file()).find("foreign"), std::string::npos);
    }
}

TEST(UpdateRecord, ALinkOrFileAtTheOldTemporaryNameChangesNothing) {
    UpdateFolder f;
    const std::string outside = f.dir / "outside.txt";
    write_file(outside, "keep me");
    // A writer that opened this fixed name and followed the link would overwrite outside.txt, so
    // the text in that file shows whether it happened.
    ASSERT_EQ(::symlink(outside.c_str(), f.temporary().c_str()), 0);
    store_update_record(f.dir.path(), "{}", f.accounts);
    EXPECT_EQ(read_file(f.file()), "{}");
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_TRUE(f.leftovers().empty());
    // The link has to go before the next step, or `write_file` would write "stale" through it into
    // outside.txt instead of creating a regular file.
    ASSERT_EQ(::unlink(f.temporary().c_str()), 0);

    write_file(f.temporary(), "stale");
    store_update_record(f.dir.path(), "{\"outcome\":\"x\"}", f.accounts);
    EXPECT_EQ(read_file(f.file()), "{\"outcome\":\"x\"}");
}

TEST(UpdateRecord, FolderInTheWayOrMissingPublicFolderChangesNothing) {
    UpdateFolder f;
    write_file(f.file(), "old");
    // A folder at the old name would block a writer that still used it, so the successful store
    // proves that the name no longer matters.
    std::filesystem::create_directory(f.temporary());
    store_update_record(f.dir.path(), "new", f.accounts);
    EXPECT_EQ(read_file(f.file()), "new");  // each writer has a name of its own
    EXPECT_TRUE(f.leftovers().empty());

    std::filesystem::remove(f.file());
    // A regular file cannot be renamed over a folder, so this store has to give up. It must leave
    // the folder in place and still clear away its own temporary file.
    std::filesystem::create_directory(f.file());  // update.json itself is a folder
    store_update_record(f.dir.path(), "newer", f.accounts);
    EXPECT_TRUE(std::filesystem::is_directory(f.file()));
    EXPECT_TRUE(f.leftovers().empty());

    // The public folder is a precondition of storing: when it is missing, the store must not
    // create it.
    store_update_record(f.dir / "missing", "new", f.accounts);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "missing"));
}

TEST(UpdateRecord, OwnerAsRootFollowsThePublicFolder) {
    // Two identities are in play. The fake euid decides which branch the code under test takes,
    // but the `chown` calls are real and need the process itself to be root.
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    UpdateFolder f;
    f.accounts.euid = 0;
    // The user and group ids differ, so a mix-up of the two would show in the checks below.
    ASSERT_EQ(::chown(f.dir.path().c_str(), 4242, 4343), 0);
    store_update_record(f.dir.path(), "{}", f.accounts);
    struct stat st {};
    ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A root-owned public folder keeps the file root's.
    UpdateFolder g;
    // The test runs as root here, so the new folder already belongs to root and no `chown` is
    // needed to set up the case.
    g.accounts.euid = 0;
    store_update_record(g.dir.path(), "{}", g.accounts);
    ASSERT_EQ(::stat(g.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(UpdateRecord, ReadStateNeverFails) {
    UpdateFolder f;
    // A missing file reads as the default record rather than as an error.
    EXPECT_TRUE(read_update_state(f.dir.path()) == UpdateInfo{});
    write_file(f.file(), R"({"autoUpdate":false,"current":"0.7.5"} )");
    UpdateInfo expected;
    expected.auto_update = false;
    expected.current = "0.7.5";
    EXPECT_TRUE(read_update_state(f.dir.path()) == expected);
    // A link planted in the public folder is not followed.
    const std::string elsewhere = f.dir / "elsewhere.json";
    write_file(elsewhere, R"({"outcome":"planted"})");
    // `symlink` fails when its path already exists, so the regular file has to be removed first.
    std::filesystem::remove(f.file());
    ASSERT_EQ(::symlink(elsewhere.c_str(), f.file().c_str()), 0);
    // Following the link would give the outcome "planted". The default record shows that the
    // target was not used.
    EXPECT_TRUE(read_update_state(f.dir.path()) == UpdateInfo{});
}

// Turns either result into one text, so the table below can hold good and bad inputs alike. It
// calls `read_artifact` on a bare reader and does not itself check that the input ends there.
std::string artifacts(std::string_view input) {
    json::Reader r(input);
    auto map = read_artifact(r);
    if (!map) return "error: " + map.error().chain_text();
    return json::to_json_text(*map, json::Layout::Compact);
}

TEST(UpdateRecord, ArtifactMap) {
    // `url` and `sha256` are required, while `size` may be missing or null, so the array form also
    // works with two elements. A fourth element fails at column 19, where it stands. A repeated
    // map key is no error here, unlike a repeated field in update.json: the later "pkg" wins as a
    // whole.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"pkg":{"url":"u","sha256":"s"}})", R"({"pkg":{"url":"u","sha256":"s","size":null}})"},
        {R"({"pkg":{"url":"u","sha256":"s","size":null}})",
         R"({"pkg":{"url":"u","sha256":"s","size":null}})"},
        {R"({"pkg":{"url":"u"}})", "error: missing field `sha256` at line 1 column 18"},
        {R"({"pkg":{"sha256":"s"}})", "error: missing field `url` at line 1 column 21"},
        {R"({"pkg":{"url":"u","sha256":"s","size":-1}})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 40"},
        {R"({"pkg":{"url":"u","sha256":"s","size":1.5}})",
         "error: invalid type: floating point `1.5`, expected u64 at line 1 column 41"},
        {R"({"pkg":["u","s"]})", R"({"pkg":{"url":"u","sha256":"s","size":null}})"},
        {R"({"pkg":["u"]})",
         "error: invalid length 1, expected struct Artifact with 3 elements at line 1 column 12"},
        {R"({"pkg":["u","s",1,2]})", "error: trailing characters at line 1 column 19"},
        {R"({"pkg":{"url":"a","sha256":"1"},"pkg":{"url":"b","sha256":"2","size":7}})",
         R"({"pkg":{"url":"b","sha256":"2","size":7}})"},
        {"{}", "{}"},
        {"[]", "error: invalid type: sequence, expected a map at line 1 column 0"},
        {R"({"pkg":"u"})",
         "error: invalid type: string \"u\", expected struct Artifact at line 1 column 10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(artifacts(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace quil::records
