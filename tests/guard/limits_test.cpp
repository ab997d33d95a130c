// The guard's lines: owner tightening, crossings, calm lines, explanations, percent form.
#include "guard/limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/json/reader.hpp"

namespace quil::guard {
namespace {

// Each test pins one step in the life of a guard line. The owner's numbers are folded into the
// defaults, a JSON record is read into the same limits, window readings are held against them, and
// the results are turned into text. The cause names that come out of the crossing check are the
// same strings the calm check takes in and the explanations are looked up by, so renaming one
// touches all three. A NaN stands for an unusable number, which neither moves a line nor crosses
// one.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

TEST(OwnerLines, OnlyTighten) {
    struct Case {
        // Pointers to members let one row name both the owner's field and the limit it should
        // move, so a single loop covers maxima and the memory minimum alike.
        std::optional<double> OwnerLines::*field;
        std::optional<double> owner;
        double GuardLimits::*limit;
        double want;
    };
    // For a maximum, tighter means lower: 0.6 replaces the fan's 0.8, while 0.95 leaves it. For
    // free memory tighter means higher: 0.2 replaces 0.1, while 0.05 leaves it. An owner's 0.6 for
    // free memory is refused although it is stricter, so that field has an upper bound too.
    const Case cases[] = {
        {&OwnerLines::fan_max_fraction, 0.6, &GuardLimits::fan_max_fraction, 0.6},
        {&OwnerLines::fan_max_fraction, 0.95, &GuardLimits::fan_max_fraction, 0.8},
        {&OwnerLines::fan_max_fraction, 1.5, &GuardLimits::fan_max_fraction, 0.8},
        {&OwnerLines::fan_max_fraction, 0.0, &GuardLimits::fan_max_fraction, 0.8},
        {&OwnerLines::fan_max_fraction, -0.2, &GuardLimits::fan_max_fraction, 0.8},
        {&OwnerLines::fan_max_fraction, k_nan, &GuardLimits::fan_max_fraction, 0.8},
        {&OwnerLines::fan_max_fraction, std::nullopt, &GuardLimits::fan_max_fraction, 0.8},
        {&OwnerLines::cpu_total_max_fraction, 1.0, &GuardLimits::cpu_total_max_fraction, 0.9},
        {&OwnerLines::cpu_others_max_fraction, 0.3, &GuardLimits::cpu_others_max_fraction, 0.3},
        {&OwnerLines::gpu_others_max_fraction, 0.1, &GuardLimits::gpu_others_max_fraction, 0.1},
        {&OwnerLines::gpu_busy_max_fraction, 0.5, &GuardLimits::gpu_busy_max_fraction, 0.5},
        {&OwnerLines::memory_free_min_fraction, 0.2, &GuardLimits::memory_free_min_fraction, 0.2},
        {&OwnerLines::memory_free_min_fraction, 0.05, &GuardLimits::memory_free_min_fraction, 0.1},
        {&OwnerLines::memory_free_min_fraction, 0.6, &GuardLimits::memory_free_min_fraction, 0.1},
        {&OwnerLines::memory_free_min_fraction, k_nan, &GuardLimits::memory_free_min_fraction, 0.1},
    };
    for (const auto& c : cases) {
        OwnerLines owner;
        owner.*c.field = c.owner;
        const GuardLimits got = apply_owner_lines(GuardLimits{}, owner);
        EXPECT_DOUBLE_EQ(got.*c.limit, c.want) << (c.owner ? *c.owner : -1.0);
    }
}

TEST(ThermalLimits, DefaultsRangesAndKinds) {
    // No record at all and a record that is not an object both give the plain defaults.
    EXPECT_EQ(read_thermal_limits(nullptr), GuardLimits{});
    const auto read = [](std::string_view text) {
        const auto v = json::parse_json_text(text);
        EXPECT_TRUE(v) << text;
        return read_thermal_limits(&*v);
    };
    EXPECT_EQ(read("[]"), GuardLimits{});
    // Each key is judged on its own: a bad value falls back to that key's default and leaves its
    // neighbours as read. Here 0.7 for the fans is kept although several other keys are refused.
    const GuardLimits got = read(R"({"fan_max_fraction": 0.7, "cpu_total_max_fraction": 0,
        "cpu_others_max_fraction": "0.3", "memory_free_min_fraction": 0.6, "spike_window_s": 60,
        "settle_s": 900, "settle_fraction": 1, "gpu_busy_window_s": 9, "cooldown_s": 0,
        "sample_window_s": 121, "gpu_busy_max_fraction": 1.5, "enabled": 0})");
    EXPECT_EQ(got.fan_max_fraction, 0.7);
    EXPECT_EQ(got.cpu_total_max_fraction, 0.9);   // 0 is not above 0
    EXPECT_EQ(got.cpu_others_max_fraction, 0.5);  // a text is the wrong kind
    EXPECT_EQ(got.memory_free_min_fraction, 0.1);
    EXPECT_EQ(got.spike_window_s, 60);
    EXPECT_EQ(got.settle_s, 900);
    EXPECT_EQ(got.settle_max_s, 900);  // the larger of settle_s and 600
    // The top of this range is included, so a settle line may equal the crossing line.
    EXPECT_EQ(got.settle_fraction, 1);
    EXPECT_EQ(got.gpu_busy_window_s, 60);
    // Zero is a valid cooldown, unlike a zero fraction for a line.
    EXPECT_EQ(got.cooldown_s, 0);
    EXPECT_EQ(got.sample_window_s, 10);
    EXPECT_EQ(got.gpu_busy_max_fraction, 0.9);
    // The number 0 is not taken as false; only a JSON boolean switches the guard off, as the last
    // read below does.
    EXPECT_TRUE(got.enabled);
    // settle_max_s may not fall below settle_s.
    EXPECT_EQ(read(R"({"settle_s": 120, "settle_max_s": 100})").settle_max_s, 600);
    // Equal to settle_s is still allowed; only a smaller value is replaced.
    EXPECT_EQ(read(R"({"settle_s": 120, "settle_max_s": 120})").settle_max_s, 120);
    EXPECT_FALSE(read(R"({"enabled": false})").enabled);
    // The whole sentence is compared, so changing a default or the wording has to be matched here.
    EXPECT_EQ(guard_on_line(GuardLimits{}),
              "heat and load guard: on (lines: other programs' CPU 0.5, all CPU 0.9, other "
              "programs' GPU 0.2, fans 0.8, free memory 0.1; averaged over 3 s, settle 60-600 s "
              "at 0.8 of each line; own GPU time at most 0.9 of 60 s)");
}

TEST(LinesCrossed, OrderStrictnessAndOffLines) {
    GuardLimits limits;
    WindowReadings w;
    // Readings that were never taken cross nothing, so a machine without a sensor is not held back
    // by it.
    EXPECT_TRUE(lines_crossed(limits, w).empty());
    w.mem_critical = false;
    EXPECT_TRUE(lines_crossed(limits, w).empty());
    w.mem_critical = true;
    // The count is asserted first because the next line indexes the result.
    ASSERT_EQ(lines_crossed(limits, w).size(), 1u);
    // Memory pressure is a yes or no from the system, so its crossing carries neither a reading
    // nor a limit.
    EXPECT_EQ(lines_crossed(limits, w)[0], (LineCrossing{"memory_pressure", {}, {}}));

    w.memory_free = 0.05;
    w.cpu_total = 0.95;
    w.cpu_others = 0.6;
    w.gpu_others = 0.3;
    w.fan = 0.9;
    std::vector<std::string> names;
    for (const auto& c : lines_crossed(limits, w))
        names.push_back(c.cause);
    // The order is fixed, with the memory causes first, and does not follow the order in which the
    // readings were set.
    EXPECT_EQ(names, (std::vector<std::string>{"memory_pressure", "memory", "cpu_total",
                                               "cpu_others", "gpu_others", "fan"}));
    EXPECT_EQ(lines_crossed(limits, w)[1], (LineCrossing{"memory", 0.05, 0.1}));

    // On the line crosses nothing.
    WindowReadings on;
    on.memory_free = 0.1;
    on.cpu_total = 0.9;
    on.cpu_others = 0.5;
    on.fan = 0.8;
    EXPECT_TRUE(lines_crossed(limits, on).empty());

    // A line at 1 or above is off, even at a reading of 1; NaN readings cross nothing.
    limits.cpu_total_max_fraction = 1.0;
    // The limit is 1.0 now, so a full CPU must neither cross it nor count as not calm.
    WindowReadings full;
    full.cpu_total = 1.0;
    full.fan = k_nan;
    EXPECT_TRUE(lines_crossed(limits, full).empty());
    EXPECT_TRUE(causes_not_calm(limits, full, {"cpu_total", "fan"}).empty());
}

TEST(CausesNotCalm, SettleLines) {
    GuardLimits limits;
    WindowReadings w;
    // Calm is a stricter test than not crossing: a maximum is scaled by the settle fraction of
    // 0.8, and a reading on the scaled line passes.
    w.cpu_others = 0.4;  // exactly on 0.5 * 0.8: calm
    w.fan = 0.65;        // over 0.8 * 0.8
    // A minimum is divided by the fraction instead, 0.1 / 0.8 = 0.125. So 0.12 no longer crosses
    // the 0.1 line but is not calm yet.
    w.memory_free = 0.12;
    w.mem_critical = true;
    // The answer keeps the order of the causes passed in, not that of lines_crossed. Heat and
    // gpu_busy do not appear in it, nor does cpu_total, which has no reading here.
    EXPECT_EQ(causes_not_calm(limits, w,
                              {"heat", "fan", "cpu_others", "memory", "memory_pressure", "gpu_busy",
                               "cpu_total"}),
              (std::vector<std::string>{"fan", "memory", "memory_pressure"}));
    w.memory_free = 0.125;
    EXPECT_TRUE(causes_not_calm(limits, w, {"memory"}).empty());
}

TEST(ExplainCause, EveryCause) {
    EXPECT_EQ(explain_cause("fan", 0.85, 0.8, ""),
              "a fan runs at 85 % of its top speed, over 80 %");
    EXPECT_EQ(explain_cause("memory", 0.05, 0.1, ""), "free memory 5 % of RAM, under 10 %");
    EXPECT_EQ(explain_cause("gpu_busy", 0.95, 0.9, ""),
              "its own GPU work filled 95 % of the GPU's time, over 90 %");
    EXPECT_EQ(explain_cause("cpu_total", 0.95, 0.9, ""),
              "all programs use 95 % of the CPU, over 90 %");
    // A missing limit becomes a question mark and the sentence still stands.
    EXPECT_EQ(explain_cause("cpu_others", 0.6, std::nullopt, ""),
              "other programs use 60 % of the CPU, over ?");
    EXPECT_EQ(explain_cause("gpu_others", 0.3, 0.2, ""),
              "another program keeps the GPU 30 % busy, over 20 %");
    EXPECT_EQ(explain_cause("memory_pressure", std::nullopt, std::nullopt, ""),
              "the system is short of memory");
    // Heat has no numbers of its own, so the detail text passed last is the whole explanation.
    EXPECT_EQ(
        explain_cause("heat", std::nullopt, std::nullopt, "the system's thermal state is serious"),
        "the system's thermal state is serious");
    // An unlisted cause is shown by its own name with the underscores turned into spaces.
    EXPECT_EQ(explain_cause("on_battery_now", std::nullopt, std::nullopt, ""), "on battery now");
}

TEST(FormatPercent, WholePercentHalfToEven) {
    EXPECT_EQ(format_percent(0.456), "46 %");
    EXPECT_EQ(format_percent(std::nullopt), "?");
    EXPECT_EQ(format_percent(0.125), "12 %");  // 12.5 exactly: to the even neighbour
    EXPECT_EQ(format_percent(1.0), "100 %");
    EXPECT_EQ(round_to(0.12345, 3), 0.123);
    // The tie goes up here: half to even would give 0, so round_to does not share format_percent's
    // tie rule.
    EXPECT_EQ(round_to(0.0005, 3), 0.001);
    EXPECT_EQ(round_to(0.855, 2), 0.86);
}

}  // namespace
}  // namespace quil::guard
