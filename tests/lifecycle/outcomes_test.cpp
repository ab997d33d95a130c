// The status word with its detail and log lines, the stop-aware wait that keeps the status files
// fresh, and the session command senders that never wait.
#include "lifecycle/outcomes.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_clock.hpp"
#include "fakes/process_trace.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Drives the status word, the interruptible wait and the session command senders, with a fake
// clock so that long waits cost no real time. The recorder hands out a RunStatus whose two
// callbacks add to its own activity list and write count, and the tests read the outcome from
// those fields. The callbacks capture the recorder's address, so it must stay in place and outlive
// the RunStatus; the clock is borrowed by pointer in the same way. The channel test needs no
// recorder and looks only at what can be received.
struct Recorder {
    std::vector<std::string> activity;
    int status_writes = 0;
    RunStatus run(const Clock& clock, std::stop_token stop = {}) {
        RunStatus r;
        r.activity = [this](const std::string& line) { activity.push_back(line); };
        r.write_status_files = [this] { ++status_writes; };
        r.clock = &clock;
        r.stop = std::move(stop);
        return r;
    }
};

TEST(StatusWord, DetailOnlyForTheWordsThatCarryTheLastError) {
    FakeClock clock;
    struct Case {
        const char* word;
        bool detailed;
    };
    for (const auto& c : std::vector<Case>{{"offline", true},
                                           {"auth_failed", true},
                                           {"cooldown", true},
                                           {"refused", true},
                                           {"gave_up", true},
                                           {"registering", false},
                                           {"loading_models", false},
                                           {"connecting", false},
                                           {"ready", false},
                                           {"degraded", false},
                                           {"shutdown", false}}) {
        Recorder rec;
        auto run = rec.run(clock);
        run.word = "registering";
        // The start word must differ from the target, because setting the same word again logs
        // nothing; the registering case therefore starts from offline.
        if (std::string(c.word) == "registering") run.word = "offline";
        const std::string from = run.word;
        run.last_error = "register error: connection refused";
        set_status_word(run, c.word);
        const std::string tail = c.detailed ? " (register error: connection refused)" : "";
        ASSERT_EQ(rec.activity.size(), 1u) << c.word;
        EXPECT_EQ(rec.activity[0], "state: " + std::string(c.word) + tail);
        // The trace is searched by text and is not reset between cases, so the count of 1 relies
        // on each pair of old and new word occurring once in the loop.
        EXPECT_EQ(testing::trace_lines_with("state: " + from + " -> " + c.word + tail).size(), 1u)
            << c.word;
        EXPECT_EQ(run.word, c.word);
        EXPECT_EQ(rec.status_writes, 1);
    }
}

TEST(StatusWord, EmptyLastErrorIsStillADetailAndTheSameWordOnlyRewritesFiles) {
    FakeClock clock;
    Recorder rec;
    auto run = rec.run(clock);
    // An optional holding an empty string still counts as an error, which gives empty brackets;
    // only reset() makes them disappear.
    run.last_error = "";
    set_status_word(run, "gave_up");
    EXPECT_EQ(rec.activity.back(), "state: gave_up ()");
    set_status_word(run, "gave_up");
    EXPECT_EQ(rec.activity.size(), 1u);
    EXPECT_EQ(rec.status_writes, 2);
    run.last_error.reset();
    set_status_word(run, "offline");
    EXPECT_EQ(rec.activity.back(), "state: offline");
}

TEST(SleepUntil, LongWaitRewritesStatusEvery20Seconds) {
    FakeClock clock;
    // Without this the time would stand still and this wait, running on the test's own thread,
    // would not return.
    clock.set_auto_advance(true);
    Recorder rec;
    auto run = rec.run(clock);
    const auto start = clock.steady_now();
    EXPECT_TRUE(sleep_until(65s, run));
    // The 5 s left after the rewrite at 60 s must not be rounded up to another full period of 20
    // s.
    EXPECT_EQ(clock.steady_now() - start, Clock::Duration(65s));
    EXPECT_EQ(rec.status_writes, 3);  // at 20, 40 and 60 s
}

TEST(SleepUntil, ZeroAnswersAtOnce) {
    FakeClock clock;
    Recorder rec;
    std::stop_source source;
    auto run = rec.run(clock, source.get_token());
    // True means the time ran out, false that a stop was asked; with zero time left the stop still
    // wins.
    EXPECT_TRUE(sleep_until(0s, run));
    source.request_stop();
    EXPECT_FALSE(sleep_until(0s, run));
    EXPECT_FALSE(sleep_until(10h, run)) << "a stop already asked counts at once";
}

TEST(SleepUntil, StopWakesTheWaitWithinItsSlice) {
    FakeClock clock;  // time never moves: only the stop can end the wait
    Recorder rec;
    std::stop_source source;
    auto run = rec.run(clock, source.get_token());
    auto waiting = std::async(std::launch::async, [&] { return sleep_until(24h, run); });
    // Holds the stop back until the other thread really waits. Asked earlier, the stop could be
    // caught on entry, which the test before already covers.
    clock.await_waiters(1);
    source.request_stop();
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(rec.status_writes, 0);
}

TEST(SessionCommands, CloseReasonCutAt120CharactersAndFullChannelDrops) {
    SessionCommands channel(2);
    std::string reason;
    // 130 characters of two UTF-8 bytes make 260 bytes. Counting characters leaves 240 bytes,
    // where a cut by bytes would leave 120.
    for (int i = 0; i < 130; ++i)
        reason += "é";
    send_session_close(channel, 4002, reason);
    send_session_text(channel, "paused:on_battery");
    send_session_text(channel, "dropped");
    const auto close = std::get<SessionClose>(*channel.try_receive());
    EXPECT_EQ(close.code, 4002);
    EXPECT_EQ(close.reason.size(), 240u) << "120 two-byte characters";
    EXPECT_EQ(std::get<SessionText>(*channel.try_receive()).text, "paused:on_battery");
    // The close and the first text filled both places, so the third send was discarded rather than
    // kept until there was room.
    EXPECT_FALSE(channel.try_receive());
    channel.close();
    send_session_text(channel, "after close");
    EXPECT_FALSE(channel.try_receive());
}

}  // namespace
}  // namespace quil::lifecycle
