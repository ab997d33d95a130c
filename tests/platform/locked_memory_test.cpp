#include "platform/locked_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quil::platform {
namespace {

TEST(LockedBuffer, HoldsExactlyItsBytesAndMovesOut) {
    LockedBuffer a = LockedBuffer::copy_of(std::string_view("secret"));
    EXPECT_EQ(a.view(), "secret");
    EXPECT_EQ(a.size(), 6u);
    LockedBuffer b = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.view(), "secret");
    b.release();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(LockedBuffer(0).view(), "");
}

TEST(LockedBuffer, ReleasingOneKeepsItsNeighbourLocked) {
    if (geteuid() != 0) GTEST_SKIP() << "an unprivileged lock may be refused by the limit";
    LockedBuffer a = LockedBuffer::copy_of(std::string_view("first"));
    LockedBuffer b = LockedBuffer::copy_of(std::string_view("second"));
    ASSERT_TRUE(a.locked());
    ASSERT_TRUE(b.locked());
    // Each buffer has pages of its own, so the release of one cannot unlock the other.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(a.data()) / page,
              reinterpret_cast<std::uintptr_t>(b.data()) / page);
    a.release();
    EXPECT_EQ(b.view(), "second");
}

}  // namespace
}  // namespace quil::platform
