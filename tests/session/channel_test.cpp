// The session's bounded channel: closing when the last sender goes or the receiver goes, and a
// sender that waits for room in a coroutine while a thread drains.
#include <gtest/gtest.h>

// clang-format off
#include <utility>
// clang-format on

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <string>
#include <thread>

#include "session/channel.hpp"

namespace quil::session {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ClosesForTheReceiverOnlyWhenEverySenderIsGone) {
    auto [tx, rx] = make_channel<int>(2);
    Sender<int> clone = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(clone.try_send(2));
    EXPECT_FALSE(tx.try_send(3));  // full: dropped
    tx.reset();
    EXPECT_EQ(rx.receive_for(10ms), 1);
    EXPECT_EQ(rx.receive_for(10ms), 2);
    EXPECT_FALSE(rx.receive_for(10ms));  // empty, a sender remains: times out
    EXPECT_TRUE(clone.try_send(4));
    clone.reset();
    EXPECT_EQ(rx.receive_for(10ms), 4);  // what was queued is still delivered
    EXPECT_FALSE(rx.receive_for(1h));    // closed: answers at once
}

TEST(Channel, SendersFailOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>(4);
    rx.close();
    EXPECT_FALSE(tx.try_send("x"));
}

TEST(Channel, AsyncSendWaitsForRoomAndAsyncReceiveForItems) {
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    auto [tx, rx] = make_channel<int>(1);
    auto [back_tx, back_rx] = make_channel<int>(64);
    std::promise<int> sent;
    // The coroutine queues 1..50 into a channel of room 1; a thread drains it.
    boost::asio::co_spawn(
        strand,
        [&, tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
            int n = 0;
            for (int i = 1; i <= 50; ++i)
                n += (co_await tx.async_send(i)) ? 1 : 0;
            sent.set_value(n);
        },
        boost::asio::detached);
    // And a receiving coroutine on the same strand hands what it gets back to the test.
    boost::asio::co_spawn(
        strand,
        [&, back = std::move(back_tx)]() mutable -> boost::asio::awaitable<void> {
            auto [ltx, lrx] = make_channel<int>(1);
            (void)ltx.try_send(7);
            ltx.reset();
            while (auto v = co_await lrx.async_receive())
                (void)back.try_send(*v);
        },
        boost::asio::detached);
    std::jthread runner([&] { io.run(); });
    int sum = 0;
    for (int i = 1; i <= 50; ++i) {
        auto v = rx.receive_for(5s);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, i);
        sum += *v;
    }
    EXPECT_EQ(sent.get_future().get(), 50);
    EXPECT_EQ(back_rx.receive_for(5s), 7);
    EXPECT_FALSE(back_rx.receive_for(5s));  // the coroutine ended with its sender
}

}  // namespace
}  // namespace quil::session
