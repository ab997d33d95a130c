// Capacity frames and window summaries, compared as exact texts.
#include "registry/capacity.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "../fakes/fake_clock.hpp"
#include "recording_sink.hpp"

namespace quil::registry {
namespace {

using quil::testing::RecordingSink;

// Collects a pointer to each sample, in order, because build_capacity_window takes pointers. They
// point into the caller's vector, which outlives this call, so nothing is copied and none may be
// kept. Compact layout gives text without blanks, which the expected strings match byte for byte.
std::string window_text(const std::vector<GuardSample>& samples, WindowLength length) {
    std::vector<const GuardSample*> refs;
    for (const auto& s : samples)
        refs.push_back(&s);
    return json::to_text(json::Value(build_capacity_window(refs, length)), json::Layout::Compact);
}

TEST(CapacityFrame, GoldenTexts) {
    // NaN and an empty optional are different inputs: an empty msPerWork drops its key from the
    // frame, while NaN keeps the key and is written as null, since JSON has no NaN.
    const double nan = std::nan("");
    struct Case {
        const char* label;
        // Filled by position: the second value becomes slots, the third msPerWork, then slowdown,
        // heat, running and pause. Reordering the struct's fields would silently change what these
        // rows mean. An empty slowdown list leaves its key out, just as an empty pause does.
        CapacitySnapshot snapshot;
        std::string expected;
    } cases[] = {
        {"serving, nothing measured",
         {1, 4, std::nullopt, {}, HeatLevel::Normal, 0, std::nullopt},
         R"({"type":"capacity","v":1,"slots":4,"heat":"normal","running":0})"},
        {"measured, whole floats keep a fraction",
         {1, 3, 12.0, {{1, 1.0}, {2, 1.35}, {4, nan}}, HeatLevel::Warm, 2, std::nullopt},
         R"({"type":"capacity","v":1,"slots":3,"msPerWork":12.0,"slowdown":[[1,1.0],[2,1.35],[4,null]],"heat":"warm","running":2})"},
        {"unknown time per work written as null",
         {1, 1, nan, {}, HeatLevel::Normal, 0, std::nullopt},
         R"({"type":"capacity","v":1,"slots":1,"msPerWork":null,"heat":"normal","running":0})"},
        {"guard pause",
         {1, 0, std::nullopt, {}, HeatLevel::Hot, 1, CapacityPause{"fan", 0.93, 0.9, false}},
         R"({"type":"capacity","v":1,"slots":0,"heat":"hot","running":1,"pause":{"reason":"fan","value":0.93,"line":0.9,"settling":false}})"},
        {"run-loop pause",
         {1,
          0,
          std::nullopt,
          {},
          HeatLevel::Hot,
          0,
          CapacityPause{"outside schedule", std::nullopt, std::nullopt, false}},
         R"({"type":"capacity","v":1,"slots":0,"heat":"hot","running":0,"pause":{"reason":"outside schedule","settling":false}})"},
    };
    for (const auto& c : cases) {
        // Comparing whole texts also fixes the order of the keys and the number format, such as
        // 12.0 rather than 12.
        EXPECT_EQ(build_capacity_frame(c.snapshot), c.expected) << c.label;
    }
}

TEST(CapacityWindow, GoldenTexts) {
    // Readings left unset here are skipped, not counted as zero. Only a and b have a GPU
    // temperature, so its average is (61.25 + 62.25) / 2 = 61.75, written 61.8, and its maximum
    // 62.25 is written 62.3.
    GuardSample a;
    a.cpu_total = 0.5;
    a.gpu_temp_c = 61.25;
    a.gpu_throttle = false;
    a.mem_free = 0.4;
    GuardSample b;
    b.cpu_total = 0.7;
    b.gpu_temp_c = 62.25;
    b.gpu_throttle = false;
    b.mem_free = 0.2;
    // One of the three samples reports pressure, which gives memPressureS 1. The throttle flag is
    // known but false in a and b, so gpuThrottleS appears as 0 instead of being left out.
    b.mem_pressure = true;
    GuardSample c;
    // Above the full share on purpose. The average uses the raw value, (0.5 + 0.7 + 1.2) / 3 =
    // 0.8, while the maximum is capped at 1.0; capping each sample first would average to 0.733.
    c.cpu_total = 1.2;
    c.cpu_others = std::nan("");  // not counted
    c.mem_pressure = false;

    GuardSample gpu;
    gpu.gpu_others = 0.12345;
    gpu.gpu_busy = 0.5;
    gpu.gpu_power_w = 12.04;
    gpu.gpu_power_limit_w = 30.0;
    gpu.gpu_margin_c = 8.25;
    // Same rule as for the CPU share: (1.5 + 0.0) / 2 gives the average 0.75, and the maximum is
    // capped to 1.0.
    gpu.fan = 1.5;
    // A negative half rounds away from zero, so -3.05 becomes -3.1.
    gpu.cpu_temp_c = -3.05;
    gpu.mem_warning = true;
    GuardSample gpu2 = gpu;
    // The margin is reported by its lowest value: of 8.25 and 4.45 the window keeps 4.45, written
    // 4.5.
    gpu2.gpu_margin_c = 4.45;
    // The window still reports 30.0 from the first sample, neither this later limit nor an average
    // of the two.
    gpu2.gpu_power_limit_w = 28.0;
    gpu2.fan = 0.0;

    struct Case {
        const char* label;
        std::vector<GuardSample> samples;
        // Seconds, then nanoseconds. Half a second rounds up, so {2, 500000000} gives 3. At
        // UINT64_MAX the rounding has no room to add one and must stay there instead of wrapping
        // to 0.
        WindowLength length;
        std::string expected;
    } cases[] = {
        {"empty window", {}, {3, 0}, R"({"windowS":3,"samples":0})"},
        {"2.5 s rounds up", {}, {2, 500000000}, R"({"windowS":3,"samples":0})"},
        {"0.4 s rounds down", {}, {0, 400000000}, R"({"windowS":0,"samples":0})"},
        {"huge window saturates",
         {},
         {UINT64_MAX, 999999999},
         R"({"windowS":18446744073709551615,"samples":0})"},
        {"cpu, temperature, memory and flags",
         {a, b, c},
         {3, 0},
         R"({"windowS":3,"samples":3,"cpuTotalAvg":0.8,"cpuTotalMax":1.0,"gpuTempCAvg":61.8,"gpuTempCMax":62.3,"gpuThrottleS":0,"memFreeAvg":0.3,"memFreeMin":0.2,"memPressureS":1})"},
        {"gpu groups, minimum and maximum",
         {gpu, gpu2},
         {10, 0},
         R"({"windowS":10,"samples":2,"cpuTempCAvg":-3.1,"cpuTempCMax":-3.1,"gpuOthersAvg":0.123,"gpuOthersMax":0.123,"gpuBusyMax":0.5,"gpuPowerWAvg":12.0,"gpuPowerWMax":12.0,"fanAvg":0.75,"fanMax":1.0,"gpuMarginCMin":4.5,"gpuPowerLimitW":30.0,"memWarningS":2})"},
    };
    for (const auto& tc : cases) {
        // The flag totals count samples, not window length: two samples with mem_warning in a 10 s
        // window give memWarningS 2.
        EXPECT_EQ(window_text(tc.samples, tc.length), tc.expected) << tc.label;
    }
}

// A shared state the test steers.
class FakeSource final : public CapacitySource {
  public:
    CapacitySnapshot snapshot{1, 2, std::nullopt, {}, HeatLevel::Normal, 0, std::nullopt};
    bool metrics = true;
    // Empty stands for a guard without limits, for which the frame falls back to a 3 s window.
    std::optional<double> spike;
    // Holds the start time of each window requested, so a test can check both how often metrics
    // were built and how far back they reach.
    std::vector<Clock::SteadyTime> windows_asked;

    CapacitySnapshot refresh_capacity() override { return snapshot; }
    bool metrics_enabled() override { return metrics; }
    std::optional<double> guard_spike_window_s() override { return spike; }
    json::Object metrics_window(Clock::SteadyTime since) override {
        windows_asked.push_back(since);
        json::Object o;
        o.insert("windowS", json::Value::from_u64(3));
        o.insert("samples", json::Value::from_u64(0));
        // Read at the time of the call, so the metrics show the slots of the snapshot the test has
        // just set.
        o.insert("slots", json::Value::from_u64(snapshot.slots));
        return o;
    }
};

TEST(SendCapacityFrame, MetricsOnlyWithAChangeBetweenServingAndPaused) {
    quil::testing::FakeClock clock;
    // Moves away from the clock's origin, so that a window starting 3 s ago has a valid start
    // time.
    clock.advance(std::chrono::seconds(100));
    FakeSource source;
    // Owned by the caller and updated by each send. It is the memory that lets the next call tell
    // a change from a repeat.
    bool paused_last = false;
    RecordingSink sink;

    const std::string serving =
        R"({"type":"capacity","v":1,"slots":2,"heat":"normal","running":0})";
    // Serving before and serving now: the first frame is no change, so it carries no metrics.
    EXPECT_EQ(send_capacity_frame(source, "refresh", paused_last, clock, sink), serving);

    source.snapshot.slots = 0;
    source.snapshot.heat = HeatLevel::Hot;
    source.snapshot.pause = CapacityPause{"fan", 0.93, 0.9, true};
    const std::string paused_plain =
        R"({"type":"capacity","v":1,"slots":0,"heat":"hot","running":0,"pause":{"reason":"fan","value":0.93,"line":0.9,"settling":true}})";
    // Takes off the closing brace and adds the metrics as the last key, followed by a new brace.
    const std::string with_metrics = paused_plain.substr(0, paused_plain.size() - 1) +
                                     R"(,"metrics":{"windowS":3,"samples":0,"slots":0}})";
    EXPECT_EQ(send_capacity_frame(source, "change", paused_last, clock, sink), with_metrics);
    EXPECT_TRUE(paused_last);
    // No guard limits yet: a 3 s window.
    ASSERT_EQ(source.windows_asked.size(), 1u);
    EXPECT_EQ(clock.steady_now() - source.windows_asked[0], std::chrono::seconds(3));
    // Still paused: plain.
    EXPECT_EQ(send_capacity_frame(source, "refresh", paused_last, clock, sink), paused_plain);

    const auto events = sink.events();
    // One event for each frame sent so far, so index 1 is the frame that announced the pause.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].target, "quillon_dudo::session");
    EXPECT_EQ(events[1].message, "capacity frame sent (change)");
    // Field values are kept as rendered: texts carry their quotes, numbers do not. The settling
    // flag becomes a suffix to the pause reason.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"slots", "0"}, {"heat", "\"hot\""}, {"running", "0"}, {"pause", "\"fan (settling)\""}};
    EXPECT_EQ(events[1].fields, fields);

    // Resuming is a change too; the guard's spike window (at least 1 s) sets the window.
    source.snapshot = CapacitySnapshot{1, 2, std::nullopt, {}, HeatLevel::Normal, 0, std::nullopt};
    // Below the 1 s floor, so the window asked for is 1 s long, not a quarter of a second.
    source.spike = 0.25;
    const std::string resumed = send_capacity_frame(source, "change", paused_last, clock, sink);
    EXPECT_NE(resumed.find(R"("metrics":)"), std::string::npos);
    EXPECT_EQ(clock.steady_now() - source.windows_asked.back(), std::chrono::seconds(1));
    EXPECT_FALSE(paused_last);
}

TEST(SendCapacityFrame, DisabledMetricsStillTrackThePauseState) {
    quil::testing::FakeClock clock;
    FakeSource source;
    source.metrics = false;
    bool paused_last = false;
    source.snapshot.pause = CapacityPause{"schedule", std::nullopt, std::nullopt, false};
    EXPECT_EQ(send_capacity_frame(source, "change", paused_last, clock).find("metrics"),
              std::string::npos);
    // The state must be stored even while metrics are off. Otherwise the next frame after enabling
    // them would look like a fresh pause and carry metrics.
    EXPECT_TRUE(paused_last);
    // Enabled later, but nothing changed: still no metrics.
    source.metrics = true;
    EXPECT_EQ(send_capacity_frame(source, "refresh", paused_last, clock).find("metrics"),
              std::string::npos);
    // A window that would start before the clock's origin starts at now.
    source.snapshot.pause.reset();
    (void)send_capacity_frame(source, "change", paused_last, clock);
    // Only the resume asked for a window; the two paused frames before it asked for none.
    ASSERT_EQ(source.windows_asked.size(), 1u);
    // This clock was not advanced, so going back 3 s would pass its origin.
    EXPECT_EQ(source.windows_asked[0], clock.steady_now());
}

}  // namespace
}  // namespace quil::registry
