// The one-shot reply channel's callback form: the answer, or none for a sender that went, reaches
// the callback exactly once, on the sender's thread when it comes later and at once when it came
// before, whichever side is first.
#include "protected/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace quil::protected_area {
namespace {

struct Heard {
    std::atomic<int> calls{0};
    std::optional<std::string> value;
    std::thread::id thread;
};

std::function<void(std::optional<std::string>)> recorder(Heard& heard) {
    return [&heard](std::optional<std::string> v) {
        heard.value = std::move(v);
        heard.thread = std::this_thread::get_id();
        ++heard.calls;
    };
}

TEST(OneShotCallback, AnswerOrNoneReachesTheCallbackOnceOnTheRightThread) {
    struct Row {
        const char* name;
        bool callback_first;  // the callback is handed over before the sender acts
        bool answer;          // the sender sends (else it is dropped unanswered)
    };
    const Row rows[] = {
        {"callback, then answer", true, true},
        {"callback, then sender dropped", true, false},
        {"answer, then callback", false, true},
        {"sender dropped, then callback", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Heard heard;
        auto [tx, rx] = one_shot<std::string>();
        std::thread::id sender_thread;
        auto act = [&, tx = std::move(tx)]() mutable {
            sender_thread = std::this_thread::get_id();
            if (row.answer) {
                tx.send("answer");
            } else {
                auto gone = std::move(tx);
            }
        };
        if (row.callback_first) {
            std::move(rx).on_ready(recorder(heard));
            EXPECT_EQ(heard.calls.load(), 0);
            std::thread(std::move(act)).join();
            EXPECT_EQ(heard.thread, sender_thread);
        } else {
            std::thread(std::move(act)).join();
            std::move(rx).on_ready(recorder(heard));
            EXPECT_EQ(heard.thread, std::this_thread::get_id());
        }
        EXPECT_EQ(heard.calls.load(), 1);
        EXPECT_EQ(heard.value, row.answer ? std::optional<std::string>("answer") : std::nullopt);
    }
}

// The sender and the callback's hand-over race from two threads: never lost, never twice.
TEST(OneShotCallback, RacingSenderAndCallbackStillGiveOneCall) {
    for (int i = 0; i < 300; ++i) {
        std::atomic<int> calls{0};
        std::atomic<bool> got{false};
        auto [tx, rx] = one_shot<int>();
        const bool answer = i % 2 == 0;
        std::thread sender([tx = std::move(tx), answer]() mutable {
            if (answer) tx.send(7);
        });
        std::move(rx).on_ready([&](std::optional<int> v) {
            got = v == std::optional<int>(7);
            ++calls;
        });
        sender.join();
        ASSERT_EQ(calls.load(), 1) << i;
        ASSERT_EQ(got.load(), answer) << i;
    }
}

// The blocking forms keep working beside it.
TEST(OneShotCallback, WaitingReceiversAreUnchanged) {
    auto [tx, rx] = one_shot<int>();
    std::thread sender([tx = std::move(tx)]() mutable { tx.send(3); });
    EXPECT_EQ(rx.wait(), 3);
    sender.join();
    auto [tx2, rx2] = one_shot<int>();
    { auto gone = std::move(tx2); }
    bool timed_out = true;
    EXPECT_FALSE(rx2.wait_for(std::chrono::milliseconds(1000), timed_out).has_value());
    EXPECT_FALSE(timed_out);
}

}  // namespace
}  // namespace quil::protected_area
