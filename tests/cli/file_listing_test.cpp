// The recursive file listing: order, links, loops, unreadable parts and a large tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "cli/file_listing.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::testing {
namespace {

using cli::list_files_recursive;

// A failed assertion leaves only this helper, not the calling test, which goes on with the failure
// recorded. An existing file keeps its content, as nothing truncates it.
void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// Makes lists comparable whatever order the folders were read in. Duplicates are kept, so a path
// listed twice still fails a comparison.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FileListing, NothingToList) {
    TempDir dir;
    EXPECT_TRUE(list_files_recursive(dir.path()).empty());
    touch(dir / "file");
    // A starting path that is itself a file gives an empty list, not a list of that one file; a
    // missing path gives the same result without an error.
    EXPECT_TRUE(list_files_recursive(dir / "file").empty());
    EXPECT_TRUE(list_files_recursive(dir / "missing").empty());
}

TEST(FileListing, NestedFilesStandWhereTheirFolderStood) {
    TempDir dir;
    // Each folder gets a sibling file with a similar name, such as a.txt beside a, which could
    // land between the folder's own files if the listing mixed levels.
    for (const char* sub : {"a", "b", "c"}) {
        ::mkdir((dir / sub).c_str(), 0755);
        touch(dir / (std::string(sub) + "/1"));
        touch(dir / (std::string(sub) + "/2"));
        touch(dir / (std::string(sub) + ".txt"));
    }
    ::mkdir((dir / "b/deep").c_str(), 0755);
    touch(dir / "b/deep/x");
    ::mkdir((dir / "empty").c_str(), 0755);

    const auto list = list_files_recursive(dir.path());
    EXPECT_EQ(sorted(list),
              sorted({dir / "a/1", dir / "a/2", dir / "a.txt", dir / "b/1", dir / "b/2",
                      dir / "b/deep/x", dir / "b.txt", dir / "c/1", dir / "c/2", dir / "c.txt"}));
    // Each folder's files are one run in the list, in no particular order.
    for (const char* sub : {"/a/", "/b/", "/c/"}) {
        const auto in = [&](const std::string& p) { return p.find(sub) != std::string::npos; };
        const auto first = std::find_if(list.begin(), list.end(), in);
        // Searching backwards and taking base() gives the position just past the last match, so
        // the range spans everything from first to last match. With a/1, b.txt, a/2 it would
        // include b.txt and the check would fail. The path b/deep/x also contains "/b/", so nested
        // files belong to the outer folder's run.
        const auto last = std::find_if(list.rbegin(), list.rend(), in).base();
        EXPECT_TRUE(std::all_of(first, last, in)) << sub;
    }
}

TEST(FileListing, LinksAreFollowedUnderTheirOwnPath) {
    TempDir dir;
    ::mkdir((dir / "bundle").c_str(), 0755);
    ::mkdir((dir / "elsewhere").c_str(), 0755);
    touch(dir / "elsewhere/weights.bin");
    touch(dir / "vocab.txt");
    ASSERT_EQ(::symlink((dir / "vocab.txt").c_str(), (dir / "bundle/vocab").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "bundle/shared").c_str()), 0);
    // The target is never created, so this link must vanish from the list while its neighbours
    // stay.
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "bundle/dangling").c_str()), 0);
    EXPECT_EQ(sorted(list_files_recursive(dir / "bundle")),
              sorted({dir / "bundle/vocab", dir / "bundle/shared/weights.bin"}));
}

TEST(FileListing, ALinkLoopEndsTheDescent) {
    TempDir dir;
    ::mkdir((dir / "a").c_str(), 0755);
    ::mkdir((dir / "a/b").c_str(), 0755);
    touch(dir / "a/b/file");
    // Seen from a/b, ".." is the listed folder a, and the "." link in a is a again. Both lead back
    // to a folder already on the current path, so neither adds an entry.
    ASSERT_EQ(::symlink("..", (dir / "a/b/up").c_str()), 0);
    ASSERT_EQ(::symlink(".", (dir / "a/self").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "a/b/root").c_str()), 0);
    // Two links to one folder that is not above them: both lead to its files.
    ::mkdir((dir / "shared").c_str(), 0755);
    touch(dir / "shared/s");
    // Both links must yield the file. Remembering every folder ever visited would lose the second
    // one; only folders above the current one may stop the descent.
    ASSERT_EQ(::symlink((dir / "shared").c_str(), (dir / "a/one").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "shared").c_str(), (dir / "a/two").c_str()), 0);
    EXPECT_EQ(sorted(list_files_recursive(dir / "a")),
              sorted({dir / "a/b/file", dir / "a/one/s", dir / "a/two/s",
                      // root leads above the listed folder: entered once, and its way back
                      // down into "a" is the loop that ends it.
                      dir / "a/b/root/shared/s"}));
}

TEST(FileListing, UnreadableFoldersAreLeftOut) {
    // Permission bits do not hold root back, so the closed folder would be readable and the
    // expected list wrong.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    ::mkdir((dir / "closed").c_str(), 0755);
    touch(dir / "closed/hidden");
    touch(dir / "open");
    ::chmod((dir / "closed").c_str(), 0);
    // The closed folder costs only its own files; the rest of the listing goes on.
    EXPECT_EQ(list_files_recursive(dir.path()), std::vector<std::string>{dir / "open"});
    ::chmod((dir / "closed").c_str(), 0755);
}

TEST(FileListing, AHundredThousandFiles) {
    // One folder of 1,000 files reached through 100 links: 100,000 paths to list, without
    // making 100,000 files.
    TempDir dir;
    ::mkdir((dir / "files").c_str(), 0755);
    for (int i = 0; i < 1000; ++i) touch(dir / ("files/f" + std::to_string(i)));
    ::mkdir((dir / "tree").c_str(), 0755);
    // The links d0 to d99 each lead to the same 1000 files, giving 100 × 1000 paths that differ
    // only in the link's name.
    for (int d = 0; d < 100; ++d) {
        ASSERT_EQ(::symlink((dir / "files").c_str(), (dir / ("tree/d" + std::to_string(d))).c_str()),
                  0);
    }
    const auto list = list_files_recursive(dir / "tree");
    ASSERT_EQ(list.size(), 100000u);
    // A set drops repeats, so an equal size proves that no path was listed twice in place of a
    // missing one.
    const std::set<std::string> distinct(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), 100000u);
    EXPECT_TRUE(distinct.count(dir / "tree/d0/f0"));
    EXPECT_TRUE(distinct.count(dir / "tree/d99/f999"));
}

}  // namespace
}  // namespace quil::testing
