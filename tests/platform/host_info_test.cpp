// Which mounted volume holds a path, and the free space of this machine's volumes.
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "platform/host_info.hpp"

namespace quil::testing {
namespace {

using platform::volume_for_path;

TEST(VolumeForPath, LongestLeadingMountPointWins) {
    const std::vector<std::string> mounts = {"/", "/data", "/data/models", "/database", "/data/"};
    const struct {
        const char* path;
        std::optional<std::size_t> volume;
    } cases[] = {
        {"/", 0},
        {"/etc/passwd", 0},
        {"/data", 4},                  // "/data" and "/data/" are one point: the later wins
        {"/data/x", 4},
        {"/data/models", 2},           // a volume mounted below another: the deeper one
        {"/data/models/a/b", 2},
        {"/data/modelsX", 4},          // component-wise, not by characters
        {"/database/t", 3},
        {"/databases", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(volume_for_path(mounts, c.path), c.volume) << c.path;
    EXPECT_EQ(volume_for_path({"/data"}, "/other"), std::nullopt);
    EXPECT_EQ(volume_for_path({}, "/"), std::nullopt);
    // Of two mounts on one point, the later in the list covers the earlier.
    EXPECT_EQ(volume_for_path({"/", "/tmp", "/tmp"}, "/tmp/x"), 2u);
}

TEST(HostInfo, FreeSpaceOfAFolderNotMadeYetIsItsParentsVolume) {
    TempDir dir;
    const auto& host = platform::system_host_info();
    const auto existing = host.free_bytes_at(dir.path());
    ASSERT_TRUE(existing);
    EXPECT_TRUE(host.free_bytes_at(dir / "models"));
    EXPECT_FALSE(host.free_bytes_at(dir / "missing/models"));
    EXPECT_TRUE(host.host_name());
}

}  // namespace
}  // namespace quil::testing
