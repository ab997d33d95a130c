/*
 * These tests check stop handling in two ways: real signals sent to a helper process, and
 * StopSignal with its receivers inside the test process. In the helper tests, lines read from its
 * output fix the order of steps, closing its input lets it go on, and its trace file is read after
 * it has ended. The in-process tests put a waiter on a thread and use a fake clock, so timed waits
 * take no real time.
 */
#include "service/stop_signal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "helper_process.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Text after the last newline counts as a line too: "a x\nb" with needle "b" gives {"b"}. Empty
// text gives no lines.
std::vector<std::string> lines_containing(const std::string& text, std::string_view needle) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
        start = nl + 1;
    }
    return out;
}

TEST(StopSignal, FirstSignalStopsEveryWaiterAndTheSecondChangesNothing) {
    const std::pair<int, std::string> signals[] = {
        {SIGTERM, "a stop request (SIGTERM, from the service manager)"},
        {SIGINT, "an interrupt (Ctrl-C)"},
    };
    for (const auto& [number, what] : signals) {
        testing::TempDir dir;
        const std::string trace = dir / "trace.log";
        testing::HelperProcess helper({"stop-signal", trace});
        ASSERT_TRUE(helper.started());
        // Must come before the kill: by default either signal ends a process that has not yet put
        // a handler in place.
        ASSERT_EQ(helper.read_line(), "ready");
        ASSERT_EQ(::kill(helper.pid(), number), 0);
        // Waiting for this line keeps the two signals apart. Two pending signals of the same
        // number can merge into one delivery, and the second would then go untested.
        EXPECT_EQ(helper.read_line(), "woken 1");
        ASSERT_EQ(::kill(helper.pid(), number), 0);
        // Sent while the helper still runs: it goes on only now.
        helper.close_input();
        const int status = helper.wait();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);

        const std::string text = testing::read_file(trace);
        const auto arrived = lines_containing(text, " arrived; open steps: ");
        // Two signals were sent, so a single line shows that the second one was not reported
        // again.
        ASSERT_EQ(arrived.size(), 1u) << text;
        // The parentheses in the wording are escaped, since a regex would take them as a group:
        // "(Ctrl-C)" becomes "\(Ctrl-C\)".
        EXPECT_TRUE(std::regex_search(
            arrived[0], std::regex(R"(\[service \d+ -\] )" +
                                   std::regex_replace(what, std::regex(R"([()])"), R"(\$&)") +
                                   R"re( arrived; open steps: \["hardware: detect \(0 s\)"\]$)re")))
            << arrived[0];
        EXPECT_EQ(lines_containing(text, "still running after the stop").size(), 1u);
    }
}

// A reader that went away (a closed log pipe, a dropped peer) must show up as a failed write,
// never end the service by SIGPIPE before it can stop cleanly.
TEST(StopSignal, WriteWithoutAReaderDoesNotEndTheService) {
    testing::TempDir dir;
    const std::string trace = dir / "trace.log";
    testing::HelperProcess helper({"stop-signal", trace});
    ASSERT_TRUE(helper.started());
    ASSERT_EQ(helper.read_line(), "ready");
    // Closed after "ready" is read and before the signal, so the helper's "woken" line finds no
    // reader.
    helper.close_output();
    ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
    helper.close_input();
    const int status = helper.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lines_containing(testing::read_file(trace), "still running after the stop").size(),
              1u);
}

TEST(StopSignal, OpenStepsList) {
    EXPECT_EQ(open_steps_text({}), "[]");
    // Quotes and backslashes inside a step each get a backslash in front, so the list stays
    // readable as quoted strings.
    EXPECT_EQ(open_steps_text({"hardware: detect (12 s)", "model \"q\\x\" (0 s)"}),
              "[\"hardware: detect (12 s)\", \"model \\\"q\\\\x\\\" (0 s)\"]");
}

TEST(StopSignal, ValueAndWaits) {
    StopSignal signal;
    const StopReceiver a = signal.receiver();
    // A copied receiver follows the same signal: b waits while a is asked for the value.
    const StopReceiver b = a;
    EXPECT_FALSE(a.stop_requested());
    std::thread waiter([&] { b.wait(); });
    signal.send();
    waiter.join();
    EXPECT_TRUE(a.stop_requested());
    EXPECT_TRUE(b.token().stop_requested());
    signal.send();  // a second send changes nothing
    EXPECT_TRUE(a.stop_requested());
}

TEST(StopSignal, VanishedSenderCountsAsAStopForWaiters) {
    std::optional<StopSignal> signal(std::in_place);
    const StopReceiver stop = signal->receiver();
    FakeClock clock;
    std::thread waiter([&] { EXPECT_EQ(await_stop_or_15s(stop, clock), WaitOutcome::Stop); });
    // The sender may go only once the waiter is blocked; otherwise the test could pass without a
    // wake-up.
    clock.await_waiters(1);
    signal.reset();
    waiter.join();
    stop.wait();  // returns at once
    EXPECT_TRUE(stop.sender_gone());
    // Waiters wake as for a stop, but no stop was sent, so the two states stay distinct.
    EXPECT_FALSE(stop.stop_requested());
}

TEST(StopSignal, TimerLengths) {
    struct Case {
        Clock::Duration remaining;
        Clock::Duration waited;
    };
    // The wait is the remaining time held between 0 and 15 s: 40 s is cut to 15 s, 4 s stays, and
    // -2 s becomes 0 s.
    const Case cases[] = {{40s, 15s}, {15s, 15s}, {4s, 4s}, {-2s, 0s}};
    for (const auto& c : cases) {
        StopSignal signal;
        FakeClock clock;
        clock.set_auto_advance(true);
        const auto t0 = clock.steady_now();
        EXPECT_EQ(await_stop_or_remaining(c.remaining, signal.receiver(), clock),
                  WaitOutcome::Timer);
        EXPECT_EQ(clock.steady_now() - t0, c.waited) << c.remaining.count();
    }
    // A stop ends the wait at once, on a clock that never moves.
    StopSignal signal;
    FakeClock still;
    std::thread waiter([&] {
        EXPECT_EQ(await_stop_or_remaining(40s, signal.receiver(), still), WaitOutcome::Stop);
    });
    still.await_waiters(1);
    signal.send();
    waiter.join();
}

TEST(StopSignal, RuntimeTickSlotIsFilledOnce) {
    auto first = std::make_shared<std::atomic<std::uint64_t>>(0);
    const bool placed = place_runtime_tick(first);
    EXPECT_FALSE(place_runtime_tick(std::make_shared<std::atomic<std::uint64_t>>(5)));
    // The slot belongs to the whole process and may have been filled earlier, so identity is
    // checked only if this test filled it.
    if (placed) {
        EXPECT_EQ(runtime_tick(), first);
    }
    EXPECT_NE(runtime_tick(), nullptr);
}

}  // namespace
}  // namespace quil
