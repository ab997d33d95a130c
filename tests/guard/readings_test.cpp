// CPU shares between passes, the spike window, own GPU time, the GPU sample queue and the
// sample history.
#include "guard/readings.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/fake_guard_sensors.hpp"

namespace quil::guard {
namespace {

using namespace std::chrono_literals;
using testing::FakeGuardSensors;

SteadyTime at(double s) {
    return SteadyTime(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)));
}

TEST(CpuMeter, DeltasBaselineAndBadCounters) {
    FakeGuardSensors s;
    CpuMeter meter;
    s.cpu = platform::CpuTimes{100.0, 60.0};
    s.own_cpu = 5.0;
    EXPECT_FALSE(meter.read(s, {}));  // first pass: no baseline

    s.cpu = platform::CpuTimes{110.0, 64.0};  // 10 s of CPU, 4 idle: 60 % busy
    s.own_cpu = 6.0;                          // 1 s own
    auto r = meter.read(s, {});
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->total, 0.6, 1e-9);
    EXPECT_NEAR(r->own, 0.1, 1e-9);
    EXPECT_NEAR(r->others, 0.5, 1e-9);

    // A child seen in both passes adds its time; one new in this pass adds nothing.
    s.process_cpu = {{41, 2.0}};
    s.cpu = platform::CpuTimes{120.0, 70.0};
    s.own_cpu = 6.0;
    r = meter.read(s, {41});
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->own, 0.0, 1e-9);
    s.process_cpu = {{41, 5.0}, {42, 9.0}};
    s.cpu = platform::CpuTimes{130.0, 75.0};
    r = meter.read(s, {41, 42});
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->own, 0.3, 1e-9);
    // A child that ended (no longer readable) adds nothing; own above total leaves others at 0.
    s.process_cpu = {};
    s.cpu = platform::CpuTimes{140.0, 75.0};
    s.own_cpu = 18.0;
    r = meter.read(s, {41, 42});
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->own, 1.0);
    EXPECT_DOUBLE_EQ(r->others, 0.0);

    // Counters going backwards: no reading, no division by zero; equal counters too.
    s.cpu = platform::CpuTimes{50.0, 10.0};
    EXPECT_FALSE(meter.read(s, {}));
    EXPECT_FALSE(meter.read(s, {}));
    // A failed read invalidates the baseline: the next pass has nothing either.
    s.cpu.reset();
    EXPECT_FALSE(meter.read(s, {}));
    s.cpu = platform::CpuTimes{60.0, 15.0};
    EXPECT_FALSE(meter.read(s, {}));
    s.cpu = platform::CpuTimes{70.0, 20.0};
    EXPECT_TRUE(meter.read(s, {}));
    // Own time failing counts as a failed read; NaN as well.
    s.own_cpu.reset();
    EXPECT_FALSE(meter.read(s, {}));
    s.own_cpu = std::numeric_limits<double>::quiet_NaN();
    s.cpu = platform::CpuTimes{80.0, 20.0};
    EXPECT_FALSE(meter.read(s, {}));
}

TEST(SpikeWindow, AveragesOverTheWindow) {
    SpikeWindow window;
    PassReadings r;
    r.cpu_valid = true;
    r.cpu_total = 0.9;
    r.cpu_own = 0.3;
    r.fan = 0.5;
    r.mem_warning = true;
    window.add(at(1), r, 3);
    r.cpu_total = 0.3;
    r.cpu_own = 0.6;  // own above total: counts 0 for others
    r.fan = std::numeric_limits<double>::quiet_NaN();
    r.mem_warning = false;
    r.mem_critical = false;
    window.add(at(2), r, 3);
    PassReadings none;  // no readings at all in this pass
    auto w = window.add(at(3), none, 3);
    EXPECT_NEAR(*w.cpu_total, 0.6, 1e-9);
    EXPECT_NEAR(*w.cpu_own, 0.45, 1e-9);
    EXPECT_NEAR(*w.cpu_others, 0.3, 1e-9);
    EXPECT_NEAR(*w.fan, 0.5, 1e-9);
    EXPECT_FALSE(w.memory_free);
    EXPECT_EQ(w.mem_warning, true);           // any yes in the window
    EXPECT_EQ(w.mem_critical, std::nullopt);  // the newest entry's
    // The first entry is 3 s old at 4 s: it leaves.
    w = window.add(at(4), none, 3);
    EXPECT_NEAR(*w.cpu_total, 0.3, 1e-9);
    EXPECT_EQ(w.mem_warning, false);
    w = window.add(at(6), none, 3);
    EXPECT_FALSE(w.cpu_total);
    EXPECT_FALSE(w.mem_warning);
    // Window lengths outside 1..86400 are clamped; NaN counts as 1.
    w = window.add(at(7), none, std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(w.cpu_total);
}

TEST(OwnGpuShare, OverlapWithTheWindow) {
    BusyView busy;
    busy.intervals = {{at(900), at(990)}};
    EXPECT_NEAR(own_gpu_share(busy, at(1000), 60), 50.0 / 60.0, 1e-9);
    busy.in_progress = true;
    busy.open_start = at(995);
    EXPECT_NEAR(own_gpu_share(busy, at(1000), 60), 55.0 / 60.0, 1e-9);
    busy.intervals = {{at(900), at(1000)}, {at(940), at(1000)}};
    EXPECT_DOUBLE_EQ(own_gpu_share(busy, at(1000), 60), 1.0);
    // Before the clock passes the window, intervals count whole.
    BusyView early;
    early.intervals = {{at(1), at(31)}};
    EXPECT_NEAR(own_gpu_share(early, at(40), 60), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(own_gpu_share(BusyView{}, at(40), 60), 0.0);
}

TEST(TimeSinceOwnWork, TasksAndEngineWork) {
    BusyView busy;
    EXPECT_EQ(time_since_own_work(Duration::max(), busy, at(100)), Duration::max());
    EXPECT_FALSE(time_since_own_work(std::nullopt, busy, at(100)));
    busy.intervals = {{at(50), at(90)}};
    EXPECT_EQ(time_since_own_work(30s, busy, at(100)), Duration(10s));
    EXPECT_EQ(time_since_own_work(4s, busy, at(100)), Duration(4s));
    busy.in_progress = true;
    EXPECT_FALSE(time_since_own_work(30s, busy, at(100)));
}

TEST(GpuOthersQueue, ThreeQuietReadsAfterOwnWork) {
    FakeGuardSensors s;
    s.gpu = 0.4;
    GpuOthersQueue q;
    EXPECT_FALSE(q.read(2900ms, s));  // under 3 whole seconds: not read
    EXPECT_EQ(s.gpu_reads, 0);
    EXPECT_FALSE(q.read(3900ms, s));
    s.gpu = 0.2;
    EXPECT_FALSE(q.read(4900ms, s));
    s.gpu = 0.3;
    EXPECT_EQ(q.read(5900ms, s), 0.2);
    s.gpu = 0.5;
    EXPECT_EQ(q.read(6900ms, s), 0.2);
    // Own work in between (a shorter time since) empties the queue.
    EXPECT_FALSE(q.read(3100ms, s));
    EXPECT_FALSE(q.read(4100ms, s));
    EXPECT_EQ(q.read(5100ms, s), 0.5);
    // A running task empties it too.
    EXPECT_FALSE(q.read(std::nullopt, s));
    EXPECT_FALSE(q.read(10s, s));
    s.gpu.reset();
    EXPECT_FALSE(q.read(11s, s));
}

TEST(SampleHistory, KeepsFifteenMinutes) {
    std::deque<GuardSample> history;
    PassReadings r;
    r.cpu_valid = true;
    r.cpu_total = 0.5;
    r.own_gpu_share = 0.25;
    const auto cpu_only = make_sample(r, at(1), false);
    EXPECT_EQ(cpu_only.cpu_total, 0.5);
    EXPECT_FALSE(cpu_only.own_gpu_share);
    EXPECT_EQ(make_sample(r, at(1), true).own_gpu_share, 0.25);
    EXPECT_FALSE(make_sample(PassReadings{}, at(1), true).cpu_total);

    for (int t = 1; t <= 1000; ++t)
        append_to_history(history, make_sample(r, at(t), false));
    EXPECT_EQ(history.front().time, at(100));
    EXPECT_EQ(history.size(), 901u);
}

}  // namespace
}  // namespace quil::guard
