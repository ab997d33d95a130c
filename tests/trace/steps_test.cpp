/*
 * Checks how open steps, child processes and busy time are tracked, using a clock that moves only
 * when a test advances it, so ages and interval ends are exact. OpenSteps and BusyIntervals are
 * built on that clock and take their times from it as work is noted, after which each test
 * compares a snapshot. ChildList needs no clock.
 */
#include "trace/steps.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_clock.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(OpenSteps, ListsInStartOrderWithAges) {
    FakeClock clock;
    OpenSteps steps(clock);
    steps.add("hardware: detect", 1);
    clock.advance(2500ms);
    steps.add("model m@1: start-up test", 2);
    clock.advance(1s);
    // The first step is 2.5 s + 1 s = 3.5 s old and shows 3 s: ages are cut to whole seconds, not
    // rounded.
    EXPECT_EQ(steps.describe(), (std::vector<std::string>{"hardware: detect (3 s)",
                                                          "model m@1: start-up test (1 s)"}));
    // Ended in the opposite order; unknown and repeated numbers change nothing.
    steps.remove(2);
    steps.remove(99);
    steps.remove(2);
    EXPECT_EQ(steps.describe(), (std::vector<std::string>{"hardware: detect (3 s)"}));
    steps.remove(1);
    EXPECT_TRUE(steps.describe().empty());
}

TEST(OpenSteps, ClockGoingBackShowsZero) {
    FakeClock clock;
    clock.advance(10s);
    OpenSteps steps(clock);
    steps.add("step", 1);
    clock.advance(-5s);
    EXPECT_EQ(steps.describe(), (std::vector<std::string>{"step (0 s)"}));
}

TEST(ChildList, ForgetMovesTheLastIntoTheGap) {
    ChildList list;
    for (pid_t p : {10, 20, 30})
        list.add(p);
    list.remove(40);
    EXPECT_EQ(list.snapshot(), (std::vector<pid_t>{10, 20, 30}));
    // 30, the last entry, takes the place of 10, so removal does not keep the order.
    list.remove(10);
    EXPECT_EQ(list.snapshot(), (std::vector<pid_t>{30, 20}));
}

TEST(BusyIntervals, OverlappingWorkIsOneInterval) {
    FakeClock clock;
    BusyIntervals busy(clock);
    const auto t0 = clock.steady_now();
    busy.note_work_started();  // A
    clock.advance(1s);
    busy.note_work_started();  // B
    clock.advance(1s);
    busy.end_busy_interval();  // A ends, B still runs
    // One piece of work is still running, so nothing is recorded until the count drops to zero at
    // 3 s.
    EXPECT_TRUE(busy.snapshot().empty());
    clock.advance(1s);
    busy.end_busy_interval();  // B ends
    const auto intervals = busy.snapshot();
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_EQ(intervals[0].start, t0);
    EXPECT_EQ(intervals[0].end, t0 + 3s);
    EXPECT_EQ(busy.active(), 0u);
}

TEST(BusyIntervals, EndWithoutStartAddsNothing) {
    FakeClock clock;
    BusyIntervals busy(clock);
    // The count must stay at zero here rather than wrap below it.
    busy.end_busy_interval();
    busy.end_busy_interval();
    EXPECT_TRUE(busy.snapshot().empty());
    EXPECT_EQ(busy.active(), 0u);
    // Work that starts and ends at the same instant leaves no interval either.
    busy.note_work_started();
    busy.end_busy_interval();
    EXPECT_TRUE(busy.snapshot().empty());
}

TEST(BusyIntervals, KeptForExactlyAnHour) {
    // The interval ends at 1 s and is pruned at 3601 s plus extra: an age of exactly 3600 s stays,
    // 3600.001 s goes.
    for (const auto& [extra, kept] : {std::pair{0ms, true}, std::pair{1ms, false}}) {
        FakeClock clock;
        BusyIntervals busy(clock);
        busy.note_work_started();
        clock.advance(1s);
        busy.end_busy_interval();
        clock.advance(3600s + extra);
        // Pruning happens at the next end.
        busy.end_busy_interval();
        EXPECT_EQ(busy.snapshot().size(), kept ? 1u : 0u) << extra.count();
    }
}

TEST(BusyIntervals, ClockGoingBackStopsThePruning) {
    FakeClock clock;
    clock.advance(10000s);
    BusyIntervals busy(clock);
    busy.note_work_started();
    clock.advance(1s);
    busy.end_busy_interval();
    // It is now 5001 s and the interval ended at 10001 s; an end in the future must not count as
    // expired.
    clock.advance(-5000s);
    busy.end_busy_interval();
    EXPECT_EQ(busy.snapshot().size(), 1u);
}

}  // namespace
}  // namespace quil
