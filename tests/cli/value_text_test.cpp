// Reading single values as their types, the replacement of bytes that are not UTF-8 in shown
// names, and the similarity that picks suggestions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/parse_error.hpp"
#include "cli/utf8_text.hpp"
#include "cli/value_parsers.hpp"

namespace quil::testing {
namespace {

using namespace quil::cli;

// Folds a parse into one string so that a table row can state its outcome: "accepted", a fixed
// word for three of the refusal kinds, and the parser's own message for validation. The last
// return is reached just for a kind the switch does not list.
std::string refusal(ValueType type, std::string_view raw) {
    auto v = parse_value(type, raw);
    if (v) return "accepted";
    switch (v.error().kind) {
        case ValueRefusal::Kind::invalid_utf8:
            return "utf8";
        case ValueRefusal::Kind::empty:
            return "empty";
        case ValueRefusal::Kind::not_possible:
            return "not possible";
        case ValueRefusal::Kind::validation:
            return v.error().reason;
    }
    return "?";
}

TEST(ValueParsers, IntegersReadLikeRust) {
    struct Case {
        ValueType type;
        std::string raw;
        std::string result;
    };
    // The 32-bit and 16-bit types are held as a signed 64-bit number and then checked against
    // their range, so -1 for u32 gives a range message, while a number past 64 bits fails earlier
    // with "too large". u64 has no such detour and refuses the sign of "-0". The range message
    // shows the number read, not the text: "+65536" is reported as 65536.
    const std::vector<Case> cases{
        {ValueType::u32, "+7", "accepted"},
        {ValueType::u32, "007", "accepted"},
        {ValueType::u32, "-0", "accepted"},
        {ValueType::u32, "", "cannot parse integer from empty string"},
        {ValueType::u32, "-", "invalid digit found in string"},
        {ValueType::u32, "+", "invalid digit found in string"},
        {ValueType::u32, " 1", "invalid digit found in string"},
        {ValueType::u32, "1_000", "invalid digit found in string"},
        {ValueType::u32, "-1", "-1 is not in 0..=4294967295"},
        {ValueType::u32, "99999999999999999999", "number too large to fit in target type"},
        {ValueType::u32, "-99999999999999999999", "number too small to fit in target type"},
        // Overflow is reported where it happens; a bad digit is found before the step it spoils.
        {ValueType::u32, "9999999999999999999x", "number too large to fit in target type"},
        {ValueType::u32, "9223372036854775807x", "invalid digit found in string"},
        {ValueType::u16, "65535", "accepted"},
        {ValueType::u16, "+65536", "65536 is not in 0..=65535"},
        {ValueType::i32, "-2147483648", "accepted"},
        {ValueType::i32, "-2147483649", "-2147483649 is not in -2147483648..=2147483647"},
        {ValueType::u64, "18446744073709551615", "accepted"},
        {ValueType::u64, "18446744073709551616", "number too large to fit in target type"},
        {ValueType::u64, "-0", "invalid digit found in string"},
        {ValueType::u64, "\xff", "utf8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.type, c.raw), c.result) << c.raw;
    // std::get throws when the variant holds another alternative, so these lines also fix the
    // stored type: signed for u32 and i32, unsigned for u64, whose maximum would not fit a signed
    // 64-bit number.
    EXPECT_EQ(std::get<std::int64_t>(*parse_value(ValueType::u32, "+7")), 7);
    EXPECT_EQ(std::get<std::int64_t>(*parse_value(ValueType::i32, "-2147483648")), -2147483648LL);
    EXPECT_EQ(std::get<std::uint64_t>(*parse_value(ValueType::u64, "18446744073709551615")),
              18446744073709551615ULL);
}

TEST(ValueParsers, FloatsFollowRustsGrammar) {
    // The values are compared exactly, so -2e-3 has to give the same double as the literal -0.002.
    // 1e400 lies beyond the largest double, about 1.8e308, and becomes infinity instead of being
    // refused.
    const std::vector<std::pair<std::string, double>> accepted{
        {"0", 0.0},          {"1.5", 1.5},      {".5", 0.5},
        {"5.", 5.0},         {"-2e-3", -0.002}, {"+1E2", 100.0},
        {"1e400", HUGE_VAL}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
    };
    for (const auto& [raw, value] : accepted) {
        auto v = parse_value(ValueType::f64, raw);
        ASSERT_TRUE(v) << raw;
        EXPECT_EQ(std::get<double>(*v), value) << raw;
    }
    // NaN is unequal to itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(std::get<double>(*parse_value(ValueType::f64, "NaN"))));
    // A digit is required before or after the point, and again after an exponent mark. Spaces are
    // not skipped, hexadecimal is not read, and "infinit" is neither of the two accepted spellings
    // of infinity.
    for (const char* raw : {".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "1,5", "infinit", "--1"}) {
        EXPECT_EQ(refusal(ValueType::f64, raw), "invalid float literal") << raw;
    }
    EXPECT_EQ(refusal(ValueType::f64, ""), "cannot parse float from empty string");
}

TEST(ValueParsers, WordsTextsAndPaths) {
    EXPECT_EQ(std::get<bool>(*parse_value(ValueType::boolean, "true")), true);
    EXPECT_EQ(std::get<bool>(*parse_value(ValueType::boolean, "false")), false);
    // Booleans match two exact lower-case words. An empty text is "not possible" here, not "empty"
    // as it is for a path.
    for (const char* raw : {"True", "yes", "1", "on", "", "false "}) {
        EXPECT_EQ(refusal(ValueType::boolean, raw), "not possible") << raw;
    }
    EXPECT_EQ(std::get<std::string>(*parse_value(ValueType::text, "")), "");
    EXPECT_EQ(refusal(ValueType::text, "caf\xc3"), "utf8");
    EXPECT_EQ(refusal(ValueType::path, ""), "empty");
    // A path keeps its bytes as given, so 0xff passes here although it is refused in a text.
    EXPECT_EQ(std::get<PathValue>(*parse_value(ValueType::path, "/a/\xff")).bytes, "/a/\xff");
}

TEST(Utf8Text, LossyReplacesEachMaximalInvalidPart) {
    const std::string r = "\xEF\xBF\xBD";
    // A lead byte is joined with the bytes that could still continue it. After f0 the next byte
    // must be at least 90, so f0 80 80 breaks at once and gives three marks, while e2 82 is a good
    // beginning and gives one. f4 90 would lie above U+10FFFF.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xffz", "a" + r + "z"},
        {"\xe2\x82", r},  // a sequence cut short: one replacement
        {"\xe2\x82z", r + "z"},
        {"\xf0\x80\x80", r + r + r},  // overlong start: each byte on its own
        {"\xed\xa0\x80", r + r + r},  // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\xc0\xaf", r + r},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(lossy_utf8(in), out);
    // The literal is split because a hex escape takes every hex digit that follows: joined, the
    // escape would swallow the 3 and the 2. The dash is three bytes but one column, so the width
    // is 1 + 1 + 2 = 4.
    EXPECT_EQ(display_width("1\xe2\x80\x93"
                            "32"),
              4u);
}

// The reference cases of the suggestion rules: 0.7 similarity or more, best match last.
TEST(Suggestions, SimilarNamesInAscendingOrder) {
    EXPECT_EQ(similar_names("tst", {"test", "possible", "values"}),
              (std::vector<std::string>{"test"}));
    // Both names score (2/2 + 2/4 + 1) / 3 = 0.8333 against "te", and the tie leaves them in the
    // order given.
    EXPECT_EQ(similar_names("te", {"test", "temp", "possible", "values"}),
              (std::vector<std::string>{"test", "temp"}));
    EXPECT_TRUE(similar_names("hahaahahah", {"test", "possible", "values"}).empty());
    // 11 of 14 letters match in alignmentStart (0.857) and 13 of 14 in alignmentScore (0.952), so
    // the closer name comes last.
    EXPECT_EQ(similar_names("alignmentScorr",
                            {"test", "possible", "values", "alignmentStart", "alignmentScore"}),
              (std::vector<std::string>{"alignmentStart", "alignmentScore"}));
    // Six letters match and one pair is swapped: (1 + 1 + 5/6) / 3 = 0.9444. The next pair has
    // four matches in 5 and 8 letters: (4/5 + 4/8 + 1) / 3 = 0.7667.
    EXPECT_NEAR(jaro_similarity(U"martha", U"marhta"), 0.9444, 1e-4);
    EXPECT_NEAR(jaro_similarity(U"dixon", U"dicksonx"), 0.7667, 1e-4);
    EXPECT_EQ(jaro_similarity(U"", U""), 1.0);
    EXPECT_EQ(jaro_similarity(U"a", U""), 0.0);
}

}  // namespace
}  // namespace quil::testing
