#include "platform/locked_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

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

// Released one-page buffers are kept for the next ones: a page handed out again must hold no
// trace of the secret it held, over the whole page, and still be locked.
TEST(LockedBuffer, APageHandedOutAgainIsZeroAndLocked) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    LockedBuffer first(page);
    std::memset(first.data(), 0x5a, page);
    const bool was_locked = first.locked();
    const unsigned char* where = first.data();
    first.release();

    LockedBuffer again(page);
    if (was_locked) {
        EXPECT_EQ(again.data(), where) << "the released page was not kept";
    }
    EXPECT_EQ(again.locked(), was_locked);
    for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(again.data()[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace quil::platform
