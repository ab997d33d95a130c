/*
 * Runs the capped file reader against regular files, links, folders, devices and pipes, and
 * compares the content or the error text with what is expected. One temporary folder holds the
 * ordinary cases, and a table varies the cap, the link following and the link count over the same
 * few paths. Files of /proc and a pipe have checks of their own, since the first report no size
 * and the second could block the reader.
 */
#include "base/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/planted_fifo.hpp"
#include "fakes/temp_dir.hpp"

namespace quil {
namespace {

using testing::TempDir;

// Folds success and failure into one string so that a row needs a single comparison. The prefix
// keeps a file's content from passing for an error message.
std::string outcome(const Result<std::string>& r) {
    return r ? "read: " + *r : "error: " + r.error().chain_text();
}

TEST(ReadFileBytes, ReadsRegularFilesAndRefusesEverythingElse) {
    TempDir dir;
    testing::write_file(dir / "plain", "abc");
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    // This second hard link raises the link count of "plain" to 2. That is why LinkCount::One
    // refuses it, though it is opened by its own name and is no symbolic link.
    ASSERT_EQ(::link((dir / "plain").c_str(), (dir / "second-name").c_str()), 0);
    std::filesystem::create_directory(dir / "folder");
    testing::write_file(dir / "big", std::string(70000, 'x'));

    const struct {
        const char* name;
        std::string path;
        // The cap is inclusive: the three bytes of "plain" are read with a cap of 3 and refused
        // with 2. "big" is 70000 bytes, one more than its cap.
        std::uint64_t cap;
        FollowLinks follow;
        LinkCount links;
        std::string want;
    } rows[] = {
        {"plain", dir / "plain", 3, FollowLinks::Yes, LinkCount::Any, "read: abc"},
        {"over the cap", dir / "plain", 2, FollowLinks::Yes, LinkCount::Any,
         "error: file is larger than 2 bytes"},
        {"over the cap across reads", dir / "big", 69999, FollowLinks::Yes, LinkCount::Any,
         "error: file is larger than 69999 bytes"},
        {"a link followed", dir / "link", 10, FollowLinks::Yes, LinkCount::Any, "read: abc"},
        {"a link refused", dir / "link", 10, FollowLinks::No, LinkCount::Any,
         "error: Too many levels of symbolic links (os error 40)"},
        {"a folder", dir / "folder", 10, FollowLinks::Yes, LinkCount::Any,
         "error: Is a directory (os error 21)"},
        {"a device", "/dev/null", 10, FollowLinks::Yes, LinkCount::Any,
         "error: not a regular file"},
        {"a second name allowed", dir / "plain", 10, FollowLinks::No, LinkCount::Any, "read: abc"},
        {"a second name refused", dir / "plain", 10, FollowLinks::No, LinkCount::One,
         "error: not a plain file with one name"},
        {"a device with one name asked", "/dev/null", 10, FollowLinks::No, LinkCount::One,
         "error: not a plain file with one name"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(outcome(read_file_bytes(r.path, r.cap, r.follow, r.links)), r.want) << r.name;

    // Files of /proc report a size of 0 and are read to their end all the same.
    const auto stat = read_file_bytes("/proc/self/stat", 65536);
    ASSERT_TRUE(stat) << outcome(stat);
    // rfind with position 0 can match only at the start, so this is a prefix test. The process
    // reads its own entry, which begins with its number and the name in brackets.
    EXPECT_EQ(stat->rfind(std::to_string(::getpid()) + " (", 0), 0u);
}

// A pipe planted in a stored file's place is refused at once: nobody writes to it, and a reader
// waiting for a writer would not notice a stop either.
TEST(ReadFileBytes, APipeInAFilesPlaceIsRefusedWithoutWaiting) {
    TempDir dir;
    testing::PlantedFifo fifo(dir / "identity.json");
    // Both modes are tried because refusing links does not by itself keep an open from waiting on
    // a pipe.
    for (const FollowLinks follow : {FollowLinks::Yes, FollowLinks::No}) {
        bool stuck = false;
        const auto r =
            fifo.run([&] { return read_file_bytes(dir / "identity.json", 100, follow); }, stuck);
        EXPECT_FALSE(stuck) << "the read waited for a writer";
        EXPECT_EQ(outcome(r), "error: not a regular file");
    }
}

}  // namespace
}  // namespace quil
