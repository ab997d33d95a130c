#include "base/folder_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes/failing_listing.hpp"
#include "fakes/temp_dir.hpp"

namespace quil {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t k_other = 4242;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void folder(const std::string& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

TEST(PrivateFolder, OnlyAFolderNobodyElseCanChangeIsUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    TempDir dir;
    const std::string d = dir.path();
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);

    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string open;
        std::string want;  // the resolved path, or the error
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
             folder(d + "/real", 0755);
             fs::create_directory_symlink("real", d + "/link");
         },
         d + "/link/updates", d + "/real/updates"},
        {"a link another user made",
         [&] {
             folder(d + "/kept", 0700);
             fs::create_directory_symlink(d + "/kept", d + "/planted");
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
             folder(d + "/shared", 01777);
             folder(d + "/shared/updates", 0700, k_other);
         },
         d + "/shared/updates", "error: " + d + "/shared/updates belongs to user 4242"},
        {"root's link through another user's folder",
         [&] {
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
    EXPECT_FALSE(fs::exists(d + "/user/inner/updates"));
    // Folders made on the way are root's and closed to writers.
    EXPECT_EQ(mode_of(d + "/a"), 0755u);
    EXPECT_EQ(mode_of(d + "/a/b"), 0755u);
}

UniqueFd open_folder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ListFolder, NamesOnlyWhateverTheDescriptorsPosition) {
    TempDir dir;
    fs::create_directories(dir / "sub/inner");
    testing::write_file(dir / "file", "x");
    fs::create_symlink("nowhere", dir / "link");
    const UniqueFd folder = open_folder(dir.path());
    const std::vector<std::string> want = {"file", "link", "sub"};
    // Twice through one descriptor: a listing that shared the descriptor's position would find
    // nothing the second time.
    for (int pass = 0; pass < 2; ++pass) {
        auto names = list_folder(folder.get());
        ASSERT_TRUE(names) << names.error().chain_text();
        EXPECT_EQ(sorted(*names), want) << pass;
    }
    // A descriptor that only names the folder serves as well, and the count can be capped.
    const UniqueFd path_only(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto names = list_folder(path_only.get());
    ASSERT_TRUE(names);
    EXPECT_EQ(sorted(*names), want);
    EXPECT_EQ(list_folder(folder.get(), 2)->size(), 2u);

    names = list_folder_path(dir / "sub");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"inner"});
    EXPECT_TRUE(list_folder_path(dir / "sub/inner")->empty());

    const UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(list_folder(file.get()).error().os_error(), ENOTDIR);
    EXPECT_EQ(list_folder_path(dir / "missing").error().os_error(), ENOENT);
}

TEST(ListFolder, AListingThatFailsLeavesNothingOpen) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    const UniqueFd folder = open_folder(dir.path());
    const std::size_t before = testing::open_descriptor_count();
    // The system runs out of memory once the descriptor for the listing is open.
    testing::fail_next_listings();
    auto names = list_folder(folder.get());
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().os_error(), ENOMEM);
    EXPECT_EQ(testing::open_descriptor_count(), before);
    names = list_folder(folder.get());
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"file"});
}

TEST(RemoveTree, GoesWholeWithoutFollowingALink) {
    TempDir dir;
    const std::string tree = dir / "tree";
    fs::create_directories(tree + "/a/b/c");
    testing::write_file(tree + "/a/b/c/file", "x");
    testing::write_file(tree + "/top", "x");
    ::mkfifo((tree + "/a/fifo").c_str(), 0600);
    fs::create_directories(dir / "outside");
    testing::write_file(dir / "outside/kept", "keep");
    fs::create_directory_symlink(dir / "outside", tree + "/a/to-folder");
    fs::create_symlink(dir / "outside/kept", tree + "/to-file");
    fs::create_directory_symlink(dir / "outside", dir / "link-to-outside");
    const UniqueFd parent = open_folder(dir.path());

    ASSERT_TRUE(remove_tree_at(parent.get(), "tree", 64));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    // A link named as the tree is removed itself, never what it leads to.
    ASSERT_TRUE(remove_tree_at(parent.get(), "link-to-outside", 64));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-to-outside")));
    EXPECT_EQ(testing::read_file(dir / "outside/kept"), "keep");
    // A plain file is simply removed, and what is missing says so.
    ASSERT_TRUE(remove_tree_at(parent.get(), "outside", 64));
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_EQ(remove_tree_at(parent.get(), "outside", 64).error().os_error(), ENOENT);
    // Only a name in the folder: not the folder itself, its parent, or a path through a link.
    fs::create_directories(dir / "inner/more");
    fs::create_directory_symlink(dir / "inner", dir / "via");
    for (const char* name : {"", ".", "..", "via/more"})
        EXPECT_EQ(remove_tree_at(parent.get(), name, 64).error().os_error(), EINVAL) << name;
    EXPECT_TRUE(fs::exists(dir / "inner/more"));
}

TEST(RemoveTree, StopsAtTheDepthBoundAndRemovesTheRest) {
    TempDir dir;
    // tree (0) / d1 (1) / d2 (2) / d3 (3): with a bound of 3, d3 is not entered.
    fs::create_directories(dir / "tree/d1/d2/d3");
    testing::write_file(dir / "tree/d1/d2/d3/deep", "x");
    testing::write_file(dir / "tree/d1/d2/shallow", "x");
    testing::write_file(dir / "tree/beside", "x");
    const UniqueFd parent = open_folder(dir.path());
    const auto r = remove_tree_at(parent.get(), "tree", 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), ELOOP);
    EXPECT_TRUE(fs::exists(dir / "tree/d1/d2/d3/deep"));
    EXPECT_FALSE(fs::exists(dir / "tree/d1/d2/shallow"));
    EXPECT_FALSE(fs::exists(dir / "tree/beside"));
    ASSERT_TRUE(remove_tree_at(parent.get(), "tree", 4));
    EXPECT_FALSE(fs::exists(dir / "tree"));
}

TEST(RemoveTree, AListingThatFailsLeavesTheFolderAndNothingOpen) {
    TempDir dir;
    fs::create_directories(dir / "tree/sub");
    testing::write_file(dir / "tree/sub/file", "x");
    const UniqueFd parent = open_folder(dir.path());
    const std::size_t before = testing::open_descriptor_count();
    testing::fail_next_listings();
    const auto r = remove_tree_at(parent.get(), "tree", 64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), ENOMEM);
    EXPECT_EQ(testing::open_descriptor_count(), before);
    EXPECT_TRUE(fs::exists(dir / "tree/sub/file"));
}

// What a walk met: each entry's path below the walked folder, its depth, and its kind.
struct Met {
    std::string path;
    unsigned depth;
    char kind;  // 'd' folder, 'f' file, 'l' link
    bool operator==(const Met&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Met& m) {
    return out << m.path << "@" << m.depth << m.kind;
}

std::vector<Met> walk(const std::string& root, const WalkRules& rules,
                      const std::function<WalkStep(const WalkEntry&)>& step = {}) {
    std::vector<Met> met;
    const UniqueFd folder = open_folder(root);
    walk_folder(folder.get(), root, rules, [&](const WalkEntry& e) {
        const char kind = S_ISDIR(e.st.st_mode) ? 'd' : S_ISLNK(e.st.st_mode) ? 'l' : 'f';
        met.push_back({e.path.substr(root.size() + 1), e.depth, kind});
        // A folder comes opened, and it is the folder its status describes.
        struct stat opened {};
        EXPECT_EQ(kind == 'd', e.fd >= 0) << e.path;
        if (e.fd >= 0) {
            EXPECT_EQ(::fstat(e.fd, &opened), 0);
            EXPECT_EQ(opened.st_ino, e.st.st_ino) << e.path;
        }
        return step ? step(e) : WalkStep::Enter;
    });
    return met;
}

TEST(WalkFolder, DepthFirstWithinItsRules) {
    TempDir dir;
    const std::string root = dir / "root";
    fs::create_directories(root + "/a/deep");
    testing::write_file(root + "/a/deep/y", "y");
    testing::write_file(root + "/a/x", "x");
    testing::write_file(root + "/c", "c");
    fs::create_directory_symlink("a", root + "/b");
    // Loops: back up to the walked folder, and to the folder itself.
    fs::create_directory_symlink("..", root + "/a/up");
    fs::create_directory_symlink(".", root + "/a/deep/self");

    const auto named = [](std::string_view name, WalkStep step) {
        return [name, step](const WalkEntry& e) { return e.name == name ? step : WalkStep::Enter; };
    };
    const struct {
        const char* name;
        WalkRules rules;
        std::function<WalkStep(const WalkEntry&)> step;
        std::vector<Met> want;
    } cases[] = {
        {"links as themselves",
         {.sorted = true},
         {},
         {{"a", 1, 'd'}, {"a/deep", 2, 'd'}, {"a/deep/self", 3, 'l'}, {"a/deep/y", 3, 'f'},
          {"a/up", 2, 'l'}, {"a/x", 2, 'f'}, {"b", 1, 'l'}, {"c", 1, 'f'}}},
        // Each link to a folder is walked under its own path; one that leads to a folder on
        // the way down is met but not entered.
        {"links followed",
         {.follow_links = true, .sorted = true},
         {},
         {{"a", 1, 'd'}, {"a/deep", 2, 'd'}, {"a/deep/self", 3, 'd'}, {"a/deep/y", 3, 'f'},
          {"a/up", 2, 'd'}, {"a/x", 2, 'f'}, {"b", 1, 'd'}, {"b/deep", 2, 'd'},
          {"b/deep/self", 3, 'd'}, {"b/deep/y", 3, 'f'}, {"b/up", 2, 'd'}, {"b/x", 2, 'f'},
          {"c", 1, 'f'}}},
        {"two folders deep at most",
         {.max_depth = 2, .sorted = true},
         {},
         {{"a", 1, 'd'}, {"a/deep", 2, 'd'}, {"a/up", 2, 'l'}, {"a/x", 2, 'f'}, {"b", 1, 'l'},
          {"c", 1, 'f'}}},
        {"a folder passed over",
         {.sorted = true},
         named("deep", WalkStep::Pass),
         {{"a", 1, 'd'}, {"a/deep", 2, 'd'}, {"a/up", 2, 'l'}, {"a/x", 2, 'f'}, {"b", 1, 'l'},
          {"c", 1, 'f'}}},
        {"stopped", {.sorted = true}, named("y", WalkStep::Stop),
         {{"a", 1, 'd'}, {"a/deep", 2, 'd'}, {"a/deep/self", 3, 'l'}, {"a/deep/y", 3, 'f'}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(walk(root, c.rules, c.step), c.want) << c.name;
    }
    // One name read of each folder: which one is the system's choice, but never a second.
    const auto one_each = walk(root, {.max_names = 1});
    ASSERT_FALSE(one_each.empty());
    for (std::size_t i = 0; i < one_each.size(); ++i)
        EXPECT_EQ(one_each[i].depth, i + 1) << one_each[i];
}

// In a child process with a mount namespace of its own: a file system mounted inside the tree.
// The exit status is the verdict; 77 when no namespace can be made here.
int on_another_device(const std::string& tree) {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("none", (tree + "/mounted").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    testing::write_file(tree + "/mounted/other", "x");
    const std::string root = tree.substr(0, tree.rfind('/'));

    std::vector<std::string> met;
    const UniqueFd folder = open_folder(tree);
    walk_folder(folder.get(), tree, {}, [&](const WalkEntry& e) {
        met.push_back(e.name);
        return WalkStep::Enter;
    });
    if (sorted(met) != std::vector<std::string>{"file", "mounted"}) return 2;
    met.clear();
    walk_folder(folder.get(), tree, {.one_device = false}, [&](const WalkEntry& e) {
        met.push_back(e.name);
        return WalkStep::Enter;
    });
    if (sorted(met) != std::vector<std::string>{"file", "mounted", "other"}) return 3;

    const UniqueFd parent = open_folder(root);
    const auto r = remove_tree_at(parent.get(), "tree", 64);
    if (r || r.error().os_error() != EXDEV) return 4;
    if (!fs::exists(tree + "/mounted/other") || fs::exists(tree + "/file")) return 5;
    return 0;
}

TEST(WalkFolder, NeitherWalkNorRemovalEntersAnotherDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    TempDir dir;
    fs::create_directories(dir / "tree/mounted");
    testing::write_file(dir / "tree/file", "x");
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(on_another_device(dir / "tree"));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quil
