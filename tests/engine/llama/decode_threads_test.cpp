// The thread count of a llama.cpp decode: the cores other programs leave free, measured over
// stretches of the machine's CPU time, and the decodes that show the threads were kept waiting.
#include "engine/llama/decode_threads.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fakes/fake_clock.hpp"
#include "fakes/fake_guard_sensors.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;

TEST(DecodeThreads, ABusyMachineGetsOneThreadAnIdleOneTheLimit) {
    struct Case {
        int limit;
        std::optional<double> free;
        int threads;
    };
    const Case cases[] = {
        {4, 8.0, 4},           // idle: every thread the context has
        {4, 3.4, 2},           // half a core kept for everything else
        {4, 1.4, 1},           //
        {4, 0.0, 1},           // busy
        {4, std::nullopt, 1},  // not known (yet): the safe count
        {4, NAN, 1},
        {1, 8.0, 1},
    };
    const auto now = Clock::SteadyTime() + 1h;
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeThreads(c.limit).choose(now, c.free), c.threads)
            << c.limit << " " << c.free.value_or(-1);
    }
}

TEST(DecodeThreads, ThreadsKeptWaitingHoldTheContextToOneThreadForLongerEachTime) {
    DecodeThreads threads(4);
    auto now = Clock::SteadyTime() + 1h;
    // Four threads that had a processor a third of the time, over 3 ms.
    ASSERT_TRUE(threads.observe(4, 0.003, 0.004, now));
    EXPECT_EQ(threads.last_hold(), 1s);
    EXPECT_EQ(threads.choose(now + 999ms, 8.0), 1);
    EXPECT_EQ(threads.choose(now + 1s, 8.0), 4);

    // Again and again: the hold doubles, up to about a minute.
    std::vector<Clock::Duration> holds;
    for (int i = 0; i < 8; ++i) {
        now += 2min;
        ASSERT_TRUE(threads.observe(4, 0.01, 0.01, now));
        holds.push_back(threads.last_hold());
    }
    EXPECT_EQ(holds, (std::vector<Clock::Duration>{2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s}));

    // Decodes whose threads were fed set it back to a second.
    now += 2min;
    EXPECT_FALSE(threads.observe(4, 0.01, 0.039, now));
    ASSERT_TRUE(threads.observe(4, 0.01, 0.0, now));
    EXPECT_EQ(threads.last_hold(), 1s);
}

TEST(DecodeThreads, ShortDecodesAreJudgedTogetherAndOneThreadIsNeverJudged) {
    DecodeThreads threads(2);
    const auto now = Clock::SteadyTime() + 1h;
    // A single thread can not be kept waiting by its own kind.
    EXPECT_FALSE(threads.observe(1, 1.0, 0.0, now));
    // 0.6 ms decodes, fed half the time: nothing is said until they add up to 2 ms.
    EXPECT_FALSE(threads.observe(2, 0.0006, 0.0006, now));
    EXPECT_FALSE(threads.observe(2, 0.0006, 0.0006, now));
    EXPECT_FALSE(threads.observe(2, 0.0006, 0.0006, now));
    EXPECT_TRUE(threads.observe(2, 0.0006, 0.0006, now));
}

class CpuRoomTest : public ::testing::Test {
  protected:
    CpuRoomTest() {
        auto sensors = std::make_unique<testing::FakeGuardSensors>();
        m_sensors = sensors.get();
        m_sensors->cpu = platform::CpuTimes{1000.0, 500.0};
        m_sensors->own_cpu = 10.0;
        m_room = std::make_unique<CpuRoom>(std::move(sensors), m_clock, 8);
    }

    // 8 cores for `d`: others busy for `others` core-seconds, this process for `own`.
    void pass(Clock::Duration d, double others, double own) {
        const double total = 8 * std::chrono::duration<double>(d).count();
        m_sensors->cpu->total_s += total;
        m_sensors->cpu->idle_s += total - others - own;
        *m_sensors->own_cpu += own;
        m_clock.advance(d);
    }

    testing::FakeClock m_clock;
    testing::FakeGuardSensors* m_sensors = nullptr;
    std::unique_ptr<CpuRoom> m_room;
};

TEST_F(CpuRoomTest, CountsWhatOthersLeftIdleOverTheLastStretchWithThisProcessesOwnTimeAsFree) {
    EXPECT_FALSE(m_room->free_cores());  // the first reading only starts a stretch
    pass(50ms, 0.0, 0.0);
    EXPECT_FALSE(m_room->free_cores());  // too short a stretch to say
    pass(50ms, 0.2, 0.2);
    ASSERT_TRUE(m_room->free_cores());
    EXPECT_NEAR(*m_room->free_cores(), 6.0, 1e-9);  // 8 cores less the 2 others kept busy

    // This process's own threads busy on every core: all of it is free for them.
    pass(1s, 0.0, 8.0);
    EXPECT_NEAR(*m_room->free_cores(), 8.0, 1e-9);
    // A hog on every core.
    pass(1s, 8.0, 0.0);
    EXPECT_NEAR(*m_room->free_cores(), 0.0, 1e-9);
}

TEST_F(CpuRoomTest, ALoadThatBeganAfterTheStretchCountsAtOnce) {
    (void)m_room->free_cores();
    pass(10s, 0.0, 0.0);  // a quiet stretch
    m_sensors->runnable = 6;  // the asking thread and five others, this instant
    ASSERT_TRUE(m_room->free_cores());
    EXPECT_NEAR(*m_room->free_cores(), 3.0, 1e-9);
    // The instant's count is read again only after a while.
    m_sensors->runnable = 1;
    m_clock.advance(5ms);
    EXPECT_NEAR(*m_room->free_cores(), 3.0, 1e-9);
    m_clock.advance(5ms);
    EXPECT_NEAR(*m_room->free_cores(), 8.0, 1e-9);
    m_sensors->runnable = 30;
    m_clock.advance(10ms);
    EXPECT_NEAR(*m_room->free_cores(), 0.0, 1e-9);
}

TEST_F(CpuRoomTest, UnreadableFiguresGiveNothingUntilANewStretch) {
    (void)m_room->free_cores();
    pass(200ms, 0.0, 0.0);
    ASSERT_TRUE(m_room->free_cores());
    m_sensors->cpu.reset();
    m_clock.advance(200ms);
    EXPECT_FALSE(m_room->free_cores());
    m_sensors->cpu = platform::CpuTimes{5000.0, 4000.0};
    EXPECT_FALSE(m_room->free_cores());  // starts the new stretch
    pass(200ms, 0.0, 0.0);
    EXPECT_TRUE(m_room->free_cores());
}

}  // namespace
}  // namespace quil::engine
