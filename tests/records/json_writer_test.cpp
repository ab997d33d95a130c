// The two layouts, floats and escaping, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/json/format.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"

namespace quil::json {
namespace {

// The rows sit on both sides of each switch of form: 1e15 is still written out and 1e16 is not,
// 0.00001 is plain and 0.000001 becomes 1e-6. Whole numbers get ".0", so they read back as floats.
// The largest double and the smallest subnormal mark the ends of the range.
TEST(Floats, ShortestRoundTripTextWithPointOrExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123456789.125, "123456789.125"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {18446744073709551616.0, "1.8446744073709552e19"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f64_text(c.value), c.text);
        // Each text reads back as exactly the same value.
        const auto v = parse_json_text(c.text);
        // Stops the test here on failure, since the next lines dereference v.
        ASSERT_TRUE(v) << c.text;
        // -0.0 == 0.0 is true, so the value comparison below would not notice a lost sign.
        EXPECT_EQ(std::signbit(*v->as_f64()), std::signbit(c.value));
        EXPECT_EQ(*v->as_f64(), c.value) << c.text;
    }
    std::string f;
    // A float needs its own shortest digits: 0.1f widened to double would print as
    // 0.10000000149011612. The exponent also starts earlier here, with 1e13 already using it while
    // the double 1e15 does not.
    append_f32(f, 0.1f);
    f += ' ';
    append_f32(f, 16777216.0f);
    f += ' ';
    append_f32(f, 1e13f);
    EXPECT_EQ(f, "0.1 16777216.0 1e13");
}

// JSON has no text for NaN or infinity. Writing null keeps the key in the object and the place in
// the list, though the sign of the infinity is lost.
TEST(Writers, NotFiniteFloatsAreNullAndTheMemberStays) {
    std::string out;
    Writer w(out, Layout::Compact);
    w.begin_object();
    w.field_f64("nan", std::numeric_limits<double>::quiet_NaN());
    w.field_f64("inf", -std::numeric_limits<double>::infinity());
    // The key has to come before begin_array, which opens the value belonging to it. The calls
    // pass no commas; the writer places them.
    w.key("list");
    w.begin_array();
    w.f64(std::numeric_limits<double>::infinity());
    w.f32(std::numeric_limits<float>::quiet_NaN());
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, R"({"nan":null,"inf":null,"list":[null,null]})");
}

TEST(Writers, EscapesOnlyWhatJsonRequires) {
    std::string out;
    const std::string raw = "q\"b\\ \b\f\n\r\t \x01\x1f\x7f /\xC3\xA9";
    append_quoted(out, raw);
    EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f /\xC3\xA9\"");
    // And the reader turns it back into the same text.
    const auto v = parse_json_text(out);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->as_string(), raw);
}

// Must itself be in exact compact form, because a test below compares the written text with it.
// The value of u is 2^64 - 1, too large for a signed 64-bit integer.
constexpr const char* k_document =
    R"({"state":"serving","empty":{},"none":[],"n":-3,"u":18446744073709551615,)"
    R"("f":2.0,"list":[1,[2,{"k":null}],[]],"t":true})";

TEST(Writers, PrettyLayoutGoldenBytes) {
    const auto v = parse_json_text(k_document);
    ASSERT_TRUE(v);
    // Two spaces are added per level, empty containers stay on one line, and no line break follows
    // the last brace.
    EXPECT_EQ(to_text(*v, Layout::Pretty),
              "{\n"
              "  \"state\": \"serving\",\n"
              "  \"empty\": {},\n"
              "  \"none\": [],\n"
              "  \"n\": -3,\n"
              "  \"u\": 18446744073709551615,\n"
              "  \"f\": 2.0,\n"
              "  \"list\": [\n"
              "    1,\n"
              "    [\n"
              "      2,\n"
              "      {\n"
              "        \"k\": null\n"
              "      }\n"
              "    ],\n"
              "    []\n"
              "  ],\n"
              "  \"t\": true\n"
              "}");
}

TEST(Writers, BothLayoutsReadBackToTheSameValue) {
    const auto v = parse_json_text(k_document);
    ASSERT_TRUE(v);
    EXPECT_EQ(to_text(*v, Layout::Compact), k_document);
    for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
        const auto back = parse_json_text(to_text(*v, layout));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *v);
        // Comparing text as well pins the member order and the float form 2.0.
        EXPECT_EQ(to_text(*back, Layout::Compact), k_document);
    }
}

TEST(DynamicObjects, ReinsertingKeepsTheFirstPlace) {
    Object o;
    o.insert("status", Value("a"));
    o.insert("other", Value::from_u64(1));
    // Replaces the value in place, so status still comes before other in the text.
    o.insert("status", Value("b"));
    EXPECT_EQ(to_text(Value(o), Layout::Compact), R"({"status":"b","other":1})");
    EXPECT_TRUE(o.erase("status"));
    EXPECT_EQ(to_text(Value(o), Layout::Compact), R"({"other":1})");
    // A large object keeps its lookups right after erasing.
    for (int i = 0; i < 40; ++i)
        o.insert("k" + std::to_string(i), Value::from_i64(-i));
    // Removing an entry from the middle moves the later ones: k39 goes from index 40 to 39,
    // counting other at 0. A lookup that relied on old positions would miss it.
    EXPECT_TRUE(o.erase("k3"));
    EXPECT_EQ(o.find("k39")->as_i64(), -39);
    EXPECT_EQ(o.find("k3"), nullptr);
}

TEST(Writers, IntegerListHasNoWhiteSpace) {
    std::string out;
    // The last value does not fit in 32 bits, so the list has to carry 64-bit integers.
    write_json_int_list({-1, 0, 1700000000000}, out);
    EXPECT_EQ(out, "[-1,0,1700000000000]");
}

}  // namespace
}  // namespace quil::json
