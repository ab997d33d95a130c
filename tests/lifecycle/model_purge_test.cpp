// The stale model folder purge on real folders: only stale, unassigned, unpinned folders whose
// name matches their record go, links are never followed, and one purge removes at most 16.
#include "lifecycle/model_purge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "lifecycle/model_files_step.hpp"
#include "records/cached_model.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

// Builds model folders of chosen ages and runs purge_stale_models over them. Ages are measured on
// the fake clock that the purge also reads, so the outcome does not depend on the real date. Tests
// change `settings` before calling purge().
class Purge : public ::testing::Test {
  protected:
    TempDir dir;
    FakeClock clock;
    PurgeSettings settings{.stale_model_grace_days = 1.0, .pinned_models = {}};
    std::int64_t now_s() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   clock.system_now().time_since_epoch())
            .count();
    }

    // Sets the times of a link itself and not of its target, which the link test needs to age a
    // link without touching the file behind it.
    static void set_time(const std::string& path, std::int64_t secs) {
        const timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    // A model folder named for its record, every path in it dated `age` ago.
    std::string folder(const std::string& id, const std::string& version, std::chrono::seconds age,
                       std::string name = "") {
        // Passing a name gives a folder that disagrees with the id and version in its own note.
        if (name.empty()) name = model_dir_name(id, version);
        const std::string path = dir / name;
        fs::create_directories(path);
        records::CachedModelMeta meta;
        meta.model_id = id;
        meta.model_version = version;
        testing::write_file(path + "/.ql-meta.json", records::write_cached_model_meta(meta));
        testing::write_file(path + "/model.onnx", std::string(25'000, 'x'));
        // Dating comes after all writing, because writing stamps the files with real time. The
        // folder is dated last, since adding entries to it renews its own time.
        const auto when = now_s() - age.count();
        set_time(path + "/.ql-meta.json", when);
        set_time(path + "/model.onnx", when);
        set_time(path, when);
        return path;
    }
    std::vector<PurgedModel> purge(const std::vector<records::SlmConfig>& models = {}) {
        return purge_stale_models(dir.path(), models, settings, clock);
    }
};

records::SlmConfig assigned(std::string id, std::string version) {
    records::SlmConfig m;
    m.model_id = std::move(id);
    m.model_version = std::move(version);
    return m;
}

TEST_F(Purge, OnlyStaleUnassignedUnpinnedMatchingFoldersGo) {
    const auto stale = folder("org/old", "1", 2 * 24h);
    const auto fresh = folder("org/fresh", "1", 12h);
    // With a grace of 1 day, an age of exactly 24 h is kept and one second more is removed.
    const auto edge = folder("org/edge", "1", 24h);
    const auto just_over = folder("org/over", "1", 24h + 1s);
    const auto renamed = folder("org/renamed", "1", 5 * 24h, "renamed-by-hand");
    const auto kept = folder("org/assigned", "1", 5 * 24h);
    const auto unversioned = folder("org/unversioned", "1", 5 * 24h);
    const auto pinned = folder("org/pinned", "7", 5 * 24h);
    const auto future = folder("org/future", "1", 5 * 24h);
    // One file dated an hour ahead keeps the whole folder, though everything else in it is five
    // days old.
    set_time(future + "/model.onnx", now_s() + 3600);
    const auto no_meta = dir / "no-meta";
    fs::create_directories(no_meta);
    // Old enough to go, but with no note there is no record to match the folder's name against, so
    // it stays.
    set_time(no_meta, now_s() - 10 * 86400);
    // A pin names only the model id, so it covers version 7 without mentioning it.
    settings.pinned_models = {"org/pinned"};

    // An assignment with an empty version protects the folder of version 1 as well.
    const auto removed = purge({assigned("org/assigned", "1"), assigned("org/unversioned", "")});
    std::vector<std::string> keys;
    for (const auto& r : removed)
        keys.push_back(r.key);
    // Folders are listed in no fixed order, so the keys are sorted before they are compared.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"org/old@1", "org/over@1"}));
    // The model file alone is 25,000 bytes; the note adds some more, hence a lower bound.
    for (const auto& r : removed)
        EXPECT_GE(r.bytes, 25'000u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(just_over));
    for (const auto& p : {fresh, edge, renamed, kept, unversioned, pinned, future, no_meta})
        EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(Purge, NoGracePeriodDoesNothing) {
    const auto stale = folder("org/old", "1", 30 * 24h);
    // No value means that the purge is off, not a grace of zero: even a folder 30 days old stays.
    settings.stale_model_grace_days.reset();
    EXPECT_TRUE(purge().empty());
    EXPECT_TRUE(fs::exists(stale));
}

TEST_F(Purge, StopsAtSixteen) {
    for (int i = 0; i < 20; ++i)
        folder("org/m" + std::to_string(i), "1", 3 * 24h);
    // The limit holds for each call, so of 20 stale folders 16 go now and the other 4 on the next
    // call.
    EXPECT_EQ(purge().size(), 16u);
    EXPECT_EQ(purge().size(), 4u);
}

TEST_F(Purge, LinksAreNeverFollowed) {
    // A folder elsewhere that a link in the models folder names: it matches nothing here.
    TempDir elsewhere;
    // Named for its record and ten days old, so a purge that followed the link would find a folder
    // fit for removal.
    const std::string target = elsewhere / model_dir_name("org/victim", "1");
    fs::create_directories(target);
    records::CachedModelMeta meta;
    meta.model_id = "org/victim";
    meta.model_version = "1";
    testing::write_file(target + "/.ql-meta.json", records::write_cached_model_meta(meta));
    set_time(target + "/.ql-meta.json", now_s() - 10 * 86400);
    set_time(target, now_s() - 10 * 86400);
    fs::create_directory_symlink(target, dir / model_dir_name("org/victim", "1"));

    // A stale folder holding a link to a precious file outside: the link goes, the file stays.
    const auto stale = folder("org/old", "1", 3 * 24h);
    testing::write_file(elsewhere / "precious", "keep me");
    fs::create_symlink(elsewhere / "precious", stale + "/link");
    set_time(stale + "/link", now_s() - 3 * 86400);
    // Adding the link renewed the folder's time, so it is dated back again; otherwise the folder
    // would count as fresh and stay.
    set_time(stale, now_s() - 3 * 86400);

    // A plain file with a folder's name and an unreadable meta file.
    testing::write_file(dir / model_dir_name("org/file", "1"), "not a folder");
    // Its note loses all permissions below, so an account that cannot read it has no record to
    // match.
    const auto unreadable = folder("org/locked", "1", 3 * 24h);
    ::chmod((unreadable + "/.ql-meta.json").c_str(), 0);

    const auto removed = purge();
    EXPECT_TRUE(fs::exists(target + "/.ql-meta.json"));
    EXPECT_TRUE(fs::is_symlink(dir / model_dir_name("org/victim", "1")));
    // Removing the stale folder takes away the link as an entry and leaves the file it points to
    // alone.
    EXPECT_EQ(testing::read_file(elsewhere / "precious"), "keep me");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(dir / model_dir_name("org/file", "1")));
    // Root reads the unreadable file anyway; an ordinary service account would skip the folder.
    if (::geteuid() != 0) {
        EXPECT_TRUE(fs::exists(unreadable));
    }
}

TEST_F(Purge, UnreadableModelsFolderIsQuiet) {
    // A models folder that does not exist gives an empty result and no exception.
    EXPECT_TRUE(purge_stale_models(dir / "missing", {}, settings, clock).empty());
}

}  // namespace
}  // namespace quil::lifecycle
