/*
 * Checks which folders are accepted as private to root and in what state they are handed back.
 * Each row first builds a small tree of folders, owners and links, then opens one path in it and
 * compares the resolved path or the error. Accepted folders are examined through the returned
 * descriptor and again by path, and refused ones must leave no new folders behind. Rows share one
 * temporary folder and run in order without cleanup, so each needs names of its own.
 */
#include "base/folder_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fakes/temp_dir.hpp"

namespace quil {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t k_other = 4242;

// Uses lstat, so a link is not followed. The mask keeps the sticky and set-id bits along with the
// permissions. A path that cannot be read gives 0, which equals none of the modes expected here.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// chmod follows creation because the process umask may narrow the mode a new folder gets; modes
// such as 0777 and 01777 have to be exact. The owner number is used for the group too.
void folder(const std::string& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

TEST(PrivateFolder, OnlyAFolderNobodyElseCanChangeIsUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    TempDir dir;
    const std::string d = dir.path();
    // Fixes the mode of the common base, so that a refusal comes from what a row arranged beneath
    // it.
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);

    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string open;
        std::string want;  // the resolved path, or the error
        // Left empty, the check is skipped. It is set for the folder of another user, where
        // narrowing the mode before checking the owner would go unnoticed in the error text alone.
        std::string untouched = {};  // a folder whose mode must stay as arranged
        mode_t untouched_mode = 0;
    } cases[] = {
        {"missing, with its parents", [] {}, d + "/a/b/updates", d + "/a/b/updates"},
        {"too wide a mode is narrowed", [&] { folder(d + "/wide", 0777); }, d + "/wide",
         d + "/wide"},
        {"through a sticky folder", [&] { folder(d + "/tmp", 01777); }, d + "/tmp/updates",
         d + "/tmp/updates"},
        {"through root's link",
         [&] {
             // The link's target is relative, so it has to be resolved from the folder that holds
             // the link; the expected path names "real", not "link".
             folder(d + "/real", 0755);
             fs::create_directory_symlink("real", d + "/link");
         },
         d + "/link/updates", d + "/real/updates"},
        {"a link another user made",
         [&] {
             // The target is root's and already 0700, which leaves the owner of the link as the
             // one reason to refuse.
             folder(d + "/kept", 0700);
             fs::create_directory_symlink(d + "/kept", d + "/planted");
             // lchown changes the link itself; chown would follow it and give away "kept" instead.
             ASSERT_EQ(::lchown((d + "/planted").c_str(), k_other, k_other), 0);
         },
         d + "/planted", "error: " + d + "/planted is a link made by user 4242"},
        {"another user's folder",
         [&] { folder(d + "/theirs", 0755, k_other); }, d + "/theirs",
         "error: " + d + "/theirs belongs to user 4242", d + "/theirs", 0755},
        {"inside another user's folder", [&] { folder(d + "/home", 0755, k_other); },
         d + "/home/updates", "error: " + d + "/home belongs to user 4242"},
        {"inside a folder its group can change", [&] { folder(d + "/group", 0775); },
         d + "/group/updates", "error: " + d + "/group can be changed by others (mode 775)"},
        {"another user's folder in a sticky folder",
         [&] {
             // The sticky folder is acceptable to pass through even though all may write to it,
             // but that does not excuse an entry in it that belongs to someone else.
             folder(d + "/shared", 01777);
             folder(d + "/shared/updates", 0700, k_other);
         },
         d + "/shared/updates", "error: " + d + "/shared/updates belongs to user 4242"},
        {"root's link through another user's folder",
         [&] {
             // Both the link and its target are root's. The refusal comes from "user", a folder on
             // the way to the target, so the target's path is checked piece by piece too.
             folder(d + "/user", 0755, k_other);
             folder(d + "/user/inner", 0755);
             fs::create_directory_symlink(d + "/user/inner", d + "/via");
         },
         d + "/via/updates", "error: " + d + "/user belongs to user 4242"},
        {"a file in its place", [&] { testing::write_file(d + "/file", "x"); }, d + "/file",
         "error: " + d + "/file: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto got = open_private_folder(c.open, 0);
        const std::string text = got ? got->path : "error: " + got.error().chain_text();
        EXPECT_EQ(text, c.want) << c.name;
        if (got) {
            struct stat st {};
            // Asks the descriptor rather than the path, so it is the opened folder that is
            // checked. For "wide" the mode must have gone from 0777 to 0700.
            ASSERT_EQ(::fstat(got->fd.get(), &st), 0) << c.name;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_uid, 0u) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
            EXPECT_EQ(mode_of(got->path), 0700u) << c.name;
        }
        if (!c.untouched.empty()) {
            EXPECT_EQ(mode_of(c.untouched), c.untouched_mode) << c.name;
        }
    }
    // Nothing was made where a check failed.
    EXPECT_FALSE(fs::exists(d + "/group/updates"));
    EXPECT_FALSE(fs::exists(d + "/home/updates"));
    // This is where d/via/updates would land once the link is resolved.
    EXPECT_FALSE(fs::exists(d + "/user/inner/updates"));
    // Folders made on the way are root's and closed to writers.
    EXPECT_EQ(mode_of(d + "/a"), 0755u);
    EXPECT_EQ(mode_of(d + "/a/b"), 0755u);
}

}  // namespace
}  // namespace quil
