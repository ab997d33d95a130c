// The full-disk notice: one line when the disk fills, the status's last error while it is full,
// one line when space is back, and nothing for other write failures.
#include "trace/disk_space.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace quil {
namespace {

struct Said {
    int priority;
    std::string text;
};

TEST(DiskFullNotice, SaysEachEpisodeOnceAndEndsItOnlyWithSpaceBack) {
    std::uint64_t free = 0;
    std::vector<Said> said;
    DiskFullNotice notice([&](const std::string&) { return free; },
                          [&](int priority, const std::string& text) {
                              said.push_back({priority, text});
                          });
    const std::string folder = "/var/lib/quillon-dudo/public";

    // Other failures are not a full disk.
    EXPECT_FALSE(notice.write_failed(folder, "alive", Error::from_os(EACCES)));
    notice.write_succeeded(folder);
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(notice.status_text(), std::nullopt);

    // The first full write opens the episode; the next ones, of any file, add nothing.
    EXPECT_TRUE(notice.write_failed(folder, "alive", Error::from_os(ENOSPC)));
    EXPECT_TRUE(notice.write_failed(folder, "status.json",
                                    Error::from_os(EDQUOT).context("cannot write")));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].priority, 3);
    EXPECT_EQ(said[0].text,
              "disk full: alive could not be written in /var/lib/quillon-dudo/public (No space "
              "left on device, 0 KB free); tasks are still answered, and the node's files are "
              "written again once space is free");
    EXPECT_EQ(notice.status_text(),
              "disk full: the node's files in /var/lib/quillon-dudo/public cannot be written (No "
              "space left on device)");

    // A small file that still fits does not end it while the disk is nearly full.
    free = k_disk_space_back - 1;
    notice.write_succeeded(folder);
    EXPECT_EQ(said.size(), 1u);
    EXPECT_TRUE(notice.status_text().has_value());

    free = 3 << 20;
    notice.write_succeeded(folder);
    notice.write_succeeded(folder);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1].priority, 5);
    EXPECT_EQ(said[1].text,
              "disk space is back in /var/lib/quillon-dudo/public (3072 KB free): the node's "
              "files are written again");
    EXPECT_EQ(notice.status_text(), std::nullopt);

    // The next filling is a new episode.
    EXPECT_TRUE(notice.write_failed(folder, "init-state.json", Error::from_os(ENOSPC)));
    EXPECT_EQ(said.size(), 3u);
}

TEST(FreeBytes, ReadsTheFileSystemOfAFolder) {
    testing::TempDir dir;
    EXPECT_TRUE(free_bytes(dir.path()).has_value());
    EXPECT_EQ(free_bytes(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace quil
