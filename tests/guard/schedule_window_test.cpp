// Schedule windows against the local clock, windows over midnight and across days.
#include "guard/schedule_window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quil::guard {
namespace {

// Checks that a schedule text and a moment give the right answer, first with the weekday and
// minute supplied and then from a system time in a fixed zone. The table goes through
// parse_schedule and in_schedule, the second test through local_moment and schedule_decision,
// which answers in words. Weekdays count from Monday as 0. The second test changes TZ for the
// whole process, so it saves the old value and restores it at the end.
constexpr unsigned mon = 0, thu = 3, fri = 4, sat = 5, sun = 6;

// Minutes since local midnight: 17:30 is 17 * 60 + 30 = 1050.
unsigned hm(unsigned h, unsigned m) {
    return h * 60 + m;
}

TEST(ScheduleWindow, SameDayAndOverMidnight) {
    struct Case {
        const char* schedule;
        unsigned weekday;
        unsigned minute;
        bool inside;
    };
    // The start minute is inside and the end minute outside, so 17:29 counts and 17:30 does not. A
    // window that ends before it starts belongs to the day it starts on: fri 22:00-06:00 holds
    // Saturday 05:59 but not Friday 05:00.
    const Case cases[] = {
        {"mon-fri 09:00-17:30", mon, hm(9, 0), true},
        {"mon-fri 09:00-17:30", fri, hm(17, 29), true},
        {"mon-fri 09:00-17:30", fri, hm(17, 30), false},
        {"mon-fri 09:00-17:30", sat, hm(10, 0), false},
        {"mon-fri 09:00-17:30", mon, hm(8, 59), false},
        {"fri 22:00-06:00", fri, hm(23, 59), true},
        {"fri 22:00-06:00", sat, hm(5, 59), true},
        {"fri 22:00-06:00", sat, hm(6, 0), false},
        {"fri 22:00-06:00", fri, hm(5, 0), false},
        {"fri 22:00-06:00", sat, hm(22, 0), false},
        {"sun 22:00-06:00", mon, hm(1, 0), true},  // yesterday wraps from Monday to Sunday
        {"sun-tue 20:00-24:00", sun, hm(23, 59), true},
        {"sun-tue 20:00-24:00", mon, hm(0, 0), false},
        {"sat,sun 22:00-06:00; mon-fri 09:00-17:30", sun, hm(3, 0), true},
        {"sat,sun 22:00-06:00; mon-fri 09:00-17:30", mon, hm(3, 0), true},
        {"sat,sun 22:00-06:00; mon-fri 09:00-17:30", thu, hm(3, 0), false},
        {"daily 00:00-24:00", thu, hm(12, 0), true},
    };
    for (const auto& c : cases) {
        const auto windows = parse_schedule(c.schedule);
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(windows) << c.schedule;
        EXPECT_EQ(in_schedule(*windows, {c.weekday, c.minute}), c.inside)
            << c.schedule << " day " << c.weekday << " minute " << c.minute;
    }
}

TEST(ScheduleWindow, DecisionInAFixedTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. The pointer itself is
    // later used only to tell an unset TZ from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC, no summer time
    ::tzset();
    // Friday 2026-12-18 21:30 UTC is Friday 23:30 local; Saturday 03:59 UTC is 05:59 local.
    const auto fri_2130 = Clock::SystemTime(std::chrono::seconds(1'797'629'400));
    // 21:30 plus 6 h 29 min is 03:59, the last minute inside the window; one more minute falls
    // outside.
    const auto sat_0359 = fri_2130 + std::chrono::minutes(6 * 60 + 29);
    const auto at = local_moment(fri_2130);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->weekday, fri);
    EXPECT_EQ(at->minute, hm(23, 30));
    EXPECT_EQ(schedule_decision("fri 22:00-06:00", fri_2130), "in_schedule");
    EXPECT_EQ(schedule_decision("fri 22:00-06:00", sat_0359), "in_schedule");
    EXPECT_EQ(schedule_decision("fri 22:00-06:00", sat_0359 + std::chrono::minutes(1)),
              "outside_schedule");
    EXPECT_EQ(schedule_decision("sat 08:00-09:00", fri_2130), "outside_schedule");
    EXPECT_EQ(schedule_decision("09:00-17:00", fri_2130), "outside_schedule");  // does not parse
    EXPECT_EQ(schedule_decision(std::nullopt, fri_2130), "outside_schedule");
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace quil::guard
