/*
 * Checks the functions that turn setting texts into typed values or refuse them: words, names,
 * operator keys, machine shares, schedules and float texts. Accepted input is unwrapped with must,
 * which reports an unexpected error, while refused input is compared by its exact message, so
 * rewording a message breaks these tests. Tables carry the boundary cases on both sides of each
 * limit. A separate test feeds one key-like text to many of the checks to see that no message
 * repeats it.
 */
#include "config/setting_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/number_text.hpp"
#include "config/schedule.hpp"
#include "result_helpers.hpp"

namespace quil {
namespace {

using testing::message_of;
using testing::must;

TEST(CheckWords, EnvironmentAcceleratorAndPolicy) {
    EXPECT_EQ(must(check_environment(" Production\t")), DeployEnvironment::Production);
    EXPECT_EQ(must(check_environment("PROD")), DeployEnvironment::Production);
    EXPECT_EQ(must(check_environment("dev")), DeployEnvironment::Develop);
    EXPECT_EQ(must(check_environment("Stage")), DeployEnvironment::Staging);
    // The message quotes the text after trimming and lower-casing, not as it was typed.
    EXPECT_EQ(message_of(check_environment(" Prd ")),
              "environment must be develop|staging|production, got \"prd\"");
    EXPECT_EQ(message_of(check_environment("  ")),
              "environment must be develop|staging|production, got \"\"");

    // A blank accelerator means Auto, whereas a blank environment or resource policy is refused.
    EXPECT_EQ(must(check_accelerator("   ")), AcceleratorChoice::Auto);
    EXPECT_EQ(must(check_accelerator("Metal")), AcceleratorChoice::CoreMl);
    EXPECT_EQ(must(check_accelerator("nvidia")), AcceleratorChoice::Cuda);
    EXPECT_EQ(must(check_accelerator("DirectX")), AcceleratorChoice::DirectMl);
    EXPECT_EQ(message_of(check_accelerator("GPU")),
              "accelerator must be auto|cpu|cuda|directml|coreml, got \"gpu\"");

    EXPECT_EQ(must(check_resource_policy("IDLE_ONLY")), ResourcePolicyKind::IdleOnly);
    EXPECT_EQ(must(check_resource_policy("schedule")), ResourcePolicyKind::Scheduled);
    // Underscores become hyphens before matching, which is why "IDLE_ONLY" is accepted above and
    // "idle_" is quoted here as "idle-".
    EXPECT_EQ(message_of(check_resource_policy("idle_")),
              "resource policy must be always|idle-only|scheduled, got \"idle-\"");
    EXPECT_EQ(message_of(check_resource_policy("")),
              "resource policy must be always|idle-only|scheduled, got \"\"");
}

TEST(CheckNames, CharsetAndLength) {
    EXPECT_TRUE(check_name_charset("cust_param1", "Az09._-"));
    EXPECT_EQ(message_of(check_name_charset("cust_param1", "a b")),
              "cust_param1: may contain only letters, digits, '.', '_' and '-' (got \"a b\")");
    EXPECT_EQ(message_of(check_name_charset("cust_param2", "")),
              "cust_param2 must be 1..128 characters");
    // 128 is the last accepted length; one character more is refused, as is the empty name.
    EXPECT_TRUE(check_name_charset("cust_param3", std::string(128, 'x')));
    EXPECT_EQ(message_of(check_name_charset("cust_param3", std::string(129, 'x'))),
              "cust_param3 must be 1..128 characters");
}

// An operator key pasted into the wrong setting is not quoted back in clear: the message may
// reach the trace and the public status.
TEST(CheckWords, AKeyInTheWrongSettingIsNotQuoted) {
    const std::string key = "quil-key-SECRET0123456789";
    // The key alone consists of characters a name may contain, so " x" is added to make the name
    // check fail. The "9:" prefix gives the time parser its colon, so the key arrives as the
    // minutes.
    const std::vector<std::string> messages = {
        message_of(check_environment(key)),
        message_of(check_accelerator(key)),
        message_of(check_resource_policy(key)),
        message_of(check_name_charset("cust_param1", key + " x")),
        message_of(parse_schedule_time(key)),
        message_of(parse_schedule_time("9:" + key)),
        message_of(parse_weekday(key)),
        message_of(parse_schedule(key)),
    };
    for (const std::string& m : messages) {
        EXPECT_NE(m, "<ok>");
        EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    }
    // The exact text shows that the whole key is replaced, not shortened.
    EXPECT_EQ(messages.front(), "environment must be develop|staging|production, got \"***\"");
}

TEST(CheckOperatorKey, LengthWhiteSpaceAndControls) {
    const std::string bad = "operator key looks malformed (copy it from the Quillon portal)";
    // Both ends of the 8 to 512 length range are tried. The literals are split after a hex escape
    // because the escape would otherwise swallow the following "abc" as more hex digits. The key
    // with an embedded zero byte needs its length, 9 + 1 + 3 = 13, or it would end at the zero.
    // Accented letters pass, so being non-ASCII is no reason for refusal.
    const struct {
        std::string key;
        bool ok;
    } rows[] = {
        {std::string(7, 'k'), false},
        {std::string(8, 'k'), true},
        {std::string(512, 'k'), true},
        {std::string(513, 'k'), false},
        {"quil-key-\xC2\xA0"
         "abcdef",
         false},  // U+00A0
        {"quil-key-\xE2\x80\xAF"
         "abc",
         false},  // U+202F
        {"quil-key-\xC2\x85"
         "abcdef",
         false},  // U+0085
        {"quil-key-\x7F"
         "abcdef",
         false},
        {std::string("quil-key-\0abc", 13), false},
        {"clé-résumé-ñ", true},
        {" leading-blank-key", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(message_of(check_operator_key_shape(r.key)), r.ok ? "<ok>" : bad) << r.key;
    }
}

TEST(CheckOwnerLines, ZeroUnsetsAndBoundsRefuse) {
    Settings layer;
    // Zero of either sign leaves the line unset instead of setting a limit of nothing. The values
    // 1.0 and 0.5 below are the inclusive upper bounds.
    layer.cpu_others_max_fraction = 0.0;
    layer.cpu_total_max_fraction = -0.0;
    layer.fan_max_fraction = 1.0;
    layer.memory_free_min_fraction = 0.5;
    const OwnerLines lines = must(check_owner_line_fractions(layer));
    EXPECT_FALSE(lines.cpu_others_max_fraction);
    EXPECT_FALSE(lines.cpu_total_max_fraction);
    EXPECT_EQ(lines.fan_max_fraction, 1.0);
    EXPECT_EQ(lines.memory_free_min_fraction, 0.5);

    const double inf = std::numeric_limits<double>::infinity();
    // The member pointer lets each row set one field of a fresh Settings, so the message can only
    // come from that field. Free memory has the lower ceiling, 0.5, and NaN needs a row because it
    // compares false with both bounds. The value 1e21 shows that messages write numbers without an
    // exponent.
    const struct {
        std::optional<double> Settings::*member;
        double value;
        const char* want;
    } rows[] = {
        {&Settings::memory_free_min_fraction, 0.6,
         "memory_free_min_fraction must be a share of the machine in (0, 0.5] (0 keeps "
         "Quillon's line), got 0.6"},
        {&Settings::cpu_others_max_fraction, -0.1,
         "cpu_others_max_fraction must be a share of the machine in (0, 1] (0 keeps Quillon's "
         "line), got -0.1"},
        {&Settings::gpu_busy_max_fraction, std::nan(""),
         "gpu_busy_max_fraction must be a share of the machine in (0, 1] (0 keeps Quillon's "
         "line), got NaN"},
        {&Settings::fan_max_fraction, inf,
         "fan_max_fraction must be a share of the machine in (0, 1] (0 keeps Quillon's line), "
         "got inf"},
        {&Settings::gpu_others_max_fraction, 1e21,
         "gpu_others_max_fraction must be a share of the machine in (0, 1] (0 keeps Quillon's "
         "line), got 1000000000000000000000"},
    };
    for (const auto& r : rows) {
        Settings s;
        s.*r.member = r.value;
        EXPECT_EQ(message_of(check_owner_line_fractions(s)), r.want);
    }

    // The first failing key in declaration order decides.
    Settings two;
    // The key expected in the message is assigned second, so the order of assignment cannot be
    // what selects it.
    two.gpu_busy_max_fraction = 2;
    two.cpu_total_max_fraction = 3;
    EXPECT_NE(message_of(check_owner_line_fractions(two)).find("cpu_total_max_fraction"),
              std::string::npos);
}

TEST(ScheduleTime, TableOfTexts) {
    // Results are minutes since midnight: 7:05 is 7 * 60 + 5 = 425. 24:00 is allowed as the end of
    // the day, 1440, but 24:01 is not. Blanks around the text are accepted, yet range and format
    // messages quote it untrimmed. Each number may carry a plus sign, and 4294967296 is 2^32,
    // which fails as a number before any range check.
    const struct {
        const char* text;
        const char* want;  // minute as text, or the message
    } rows[] = {
        {"7:05", "425"},
        {"  7:05 ", "425"},
        {"24:00", "1440"},
        {"+7:+5", "425"},
        {"24:01", "invalid time \"24:01\""},
        {"23:60", "invalid time \"23:60\""},
        {" 25:00", "invalid time \" 25:00\""},
        {"0700", "time must be HH:MM, got \"0700\""},
        {" 0700 ", "time must be HH:MM, got \" 0700 \""},
        {"12:30:00", "invalid digit found in string"},
        {":30", "cannot parse integer from empty string"},
        {"+:30", "invalid digit found in string"},
        {"-1:30", "invalid digit found in string"},
        {"4294967296:00", "number too large to fit in target type"},
    };
    for (const auto& r : rows) {
        const auto got = parse_schedule_time(r.text);
        // Minutes are turned into text so that one column can hold either a result or a message.
        EXPECT_EQ(got ? std::to_string(*got) : got.error().plain_text(), r.want) << r.text;
    }
}

TEST(Weekday, NamesAndRefusal) {
    // Days count from Monday as 0 to Sunday as 6. Not every abbreviation is known: "Thurs" is
    // accepted but "Weds" is refused.
    EXPECT_EQ(must(parse_weekday(" Thurs ")), 3);
    EXPECT_EQ(must(parse_weekday("SUNDAY")), 6);
    EXPECT_EQ(must(parse_weekday("mon")), 0);
    EXPECT_EQ(message_of(parse_weekday("Weds")), "unknown day \"weds\"");
    EXPECT_EQ(message_of(parse_weekday("")), "unknown day \"\"");
}

TEST(Schedule, WindowsAndMessages) {
    // Turns day numbers into the seven flags a window stores, so {5, 6} marks Saturday and Sunday.
    const auto days = [](std::initializer_list<int> set) {
        std::array<bool, 7> d{};
        for (int i : set)
            d[static_cast<std::size_t>(i)] = true;
        return d;
    };
    {
        const auto w = must(parse_schedule("mon-fri 09:00-17:30; sat,sun 22:00-06:00"));
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], (ScheduleWindow{540, 1050, days({0, 1, 2, 3, 4})}));
        // 22:00 to 06:00 stays one window with start 1320 and end 360. An end before the start is
        // therefore valid and must not be taken for an error.
        EXPECT_EQ(w[1], (ScheduleWindow{1320, 360, days({5, 6})}));
    }
    EXPECT_EQ(must(parse_schedule("DAILY 8:5-9:00")).at(0).start, 485u);
    // A day range may wrap past Sunday: Friday to Monday sets 4, 5, 6 and 0.
    EXPECT_EQ(must(parse_schedule("fri-mon 1:00-2:00")).at(0).days, days({4, 5, 6, 0}));
    EXPECT_EQ(must(parse_schedule("wed-wed 1:00-2:00")).at(0).days, days({2}));
    // Blanks around the hyphen are accepted between days, but not between times, as a failing row
    // below shows.
    EXPECT_EQ(must(parse_schedule("Mon - Fri 09:00-10:00")).at(0).days, days({0, 1, 2, 3, 4}));
    EXPECT_EQ(must(parse_schedule("sun-tue 20:00-24:00")).at(0).end, 1440u);

    // In "mon 09:00 - 10:00" the message quotes only "10:00", the part after the last blank, which
    // is what gets read as the time range. 24:00 is refused as a start even when the end is
    // earlier, and so are equal ends, so "* 00:00-00:00" does not mean a whole day.
    const struct {
        const char* text;
        const char* want;
    } failures[] = {
        {" ; ;; ", "schedule has no windows"},
        {"09:00-17:00", "window must be \"<days> HH:MM-HH:MM\": \"09:00-17:00\""},
        {"mon 0900-1700", "time must be HH:MM, got \"0900\""},
        {"mon,,tue 09:00-10:00", "unknown day \"\""},
        {"mon 09:00 - 10:00", "time range must be HH:MM-HH:MM: \"10:00\""},
        {"* 24:00-06:00", "empty time range \"24:00-06:00\""},
        {"* 00:00-00:00", "empty time range \"00:00-00:00\""},
        {"mon-xyz 01:00-02:00", "unknown day \"xyz\""},
    };
    for (const auto& f : failures)
        EXPECT_EQ(message_of(parse_schedule(f.text)), f.want) << f.text;
}

TEST(NumberText, ShortestFloatTextHasNoExponent) {
    // The text has the fewest digits that read back as the same double, hence the long form of 0.1
    // + 0.2. The second form adds ".0" to whole numbers only, leaving infinities and NaN alone,
    // and negative zero keeps its sign in both.
    const struct {
        double v;
        const char* plain;
        const char* with_point;
    } rows[] = {
        {0.85, "0.85", "0.85"},
        {1.0, "1", "1.0"},
        {-0.0, "-0", "-0.0"},
        {1e-7, "0.0000001", "0.0000001"},
        {123456789012345680000.0, "123456789012345680000", "123456789012345680000.0"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
        {std::nan(""), "NaN", "NaN"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(shortest_float_text(r.v), r.plain);
        EXPECT_EQ(float_text_with_point(r.v), r.with_point);
    }
    // 1e300 is written as a 1 and 300 zeros, 301 characters.
    EXPECT_EQ(shortest_float_text(1e300).size(), 301u);
}

TEST(NumberText, FloatSyntax) {
    // The whole text must be a number, so a leading blank or trailing letter gives no value. Too
    // large is not an error: 1e400 becomes infinity and 1e-400 becomes zero.
    const struct {
        const char* text;
        std::optional<double> want;
    } rows[] = {
        {"1.5", 1.5},
        {"+2", 2.0},
        {"-0.25", -0.25},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1E-2", 0.01},
        {"1e400", HUGE_VAL},
        {"-1e400", -HUGE_VAL},
        {"1e-400", 0.0},
        {"InFinity", HUGE_VAL},
        {"-inf", -HUGE_VAL},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1_0", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1.5x", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_float_text(r.text), r.want) << r.text;
    // Stands outside the table because NaN is not equal to itself and EXPECT_EQ would fail.
    EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
}

}  // namespace
}  // namespace quil
