// The record rules on a small record of every field kind: object and array forms, missing,
// repeated and unknown keys, null, numbers out of range, and the same record read from an
// already parsed value.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json/record.hpp"

namespace quil::json::sample {

// The first two members have no default in the table below, so leaving one out is an error. note
// may be missing or null, while tags and ratio may be missing but not null.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    // A record read without a ratio keeps this 0.5, which is why it shows up in k_minimal.
    double ratio = 0.5;
};

// The Tag parameter carries the type alone, so record tables for different types can be overloads
// of one name. The static is built on the first call, and the returned reference stays valid
// afterwards.
const Record<Sample>& json_record(Tag<Sample>) {
    // The order of this list is both the order of writing and the order of the array form:
    // ["a",1,null,["t"],2.5] fills name, count, note, tags and ratio in turn. Moving an entry
    // changes what existing arrays mean.
    static const Record<Sample> record("Sample", {
                                                     field<&Sample::name>("name"),
                                                     field<&Sample::count>("count"),
                                                     field<&Sample::note>("note"),
                                                     defaulted<&Sample::tags>("tags"),
                                                     defaulted<&Sample::ratio>("ratio"),
                                                 });
    return record;
}

enum class Step { Boot, Loading };

const Words<Step>& json_words(Tag<Step>) {
    // The words name no enumerators, so position ties them together: "boot" stands at 0 like Boot
    // and "loading" at 1 like Loading. Keep both lists in the same order.
    static const Words<Step> words("Step", {"boot", "loading"});
    return words;
}

struct Strict {
    std::uint64_t a = 0;
};

const Record<Strict>& json_record(Tag<Strict>) {
    // Unknown::Refuse turns a key outside the table into an error. The table for Sample leaves
    // this argument out, and there such keys are skipped.
    static const Record<Strict> record("Strict", {field<&Strict::a>("a")}, Unknown::Refuse);
    return record;
}

}  // namespace quil::json::sample

namespace quil::json {
namespace {

using sample::Sample;
using sample::Step;
using sample::Strict;

// Folds success and failure into one string, so a table row needs a single expected text. A record
// that was read is written out again in compact form, which makes filled-in defaults visible.
template <class T>
std::string outcome(std::string_view input) {
    auto r = read_json<T>(input);
    if (!r) return "error: " + r.error().chain_text();
    return to_json_text(*r, Layout::Compact);
}

// Goes through a Value first and reads the record from that. The separate "parse error: " prefix
// keeps a failure of the JSON text apart from a failure of the record rules.
template <class T>
std::string outcome_from_value(std::string_view input) {
    auto v = parse_json_text(input);
    if (!v) return "parse error: " + v.error().chain_text();
    auto r = read_json_from_value<T>(*v);
    if (!r) return "error: " + r.error().chain_text();
    return to_json_text(*r, Layout::Compact);
}

struct RecordCase {
    std::string input;
    std::string expected;
};

// What the shortest accepted input becomes: table order, with null, an empty list and 0.5 filled
// in. Several rows expect it for quite different inputs.
constexpr const char* k_minimal = R"({"name":"a","count":1,"note":null,"tags":[],"ratio":0.5})";

// Columns count from 1. A wrong scalar is reported at its last character, so null in {"name":null
// ends at 12, but a wrong list is reported just before its bracket, at 8 in {"name":["a"]. A
// repeated key is reported just before its colon, so a space in front of the colon moves 18 to 19.
// The array form may stop early only where the remaining fields have defaults: three elements
// pass, two fail, although the message speaks of 5.
TEST(RecordRules, TableOfInputs) {
    const RecordCase cases[] = {
        {R"({"name":"a","count":1})", k_minimal},
        {R"({"count":1,"name":"a","note":"n","tags":["x"],"ratio":3})",
         R"({"name":"a","count":1,"note":"n","tags":["x"],"ratio":3.0})"},
        // An optional key given as null and left out give the same record.
        {R"({"name":"a","count":1,"note":null})", k_minimal},
        // Unknown keys, also in another letter case and given twice, are skipped whole.
        {R"({"name":"a","Count":"x","count":1,"x":{"y":[1,{"z":null}]},"x":3})", k_minimal},
        {R"(["a",1,null])", k_minimal},
        {R"(["a",1,null,["t"],2.5])",
         R"({"name":"a","count":1,"note":null,"tags":["t"],"ratio":2.5})"},
        {R"({"count":1})", "error: missing field `name` at line 1 column 11"},
        {"{}", "error: missing field `name` at line 1 column 2"},
        {R"({"name":"a","count":1,"name":"b"})",
         "error: duplicate field `name` at line 1 column 28"},
        {R"({"name":"a","name" :"b"})", "error: duplicate field `name` at line 1 column 19"},
        // The repeated key is met before the end, where the missing one would be noticed.
        {R"({"name":"a","name":"a"})", "error: duplicate field `name` at line 1 column 18"},
        {R"({"name":null,"count":1})",
         "error: invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":["a"],"count":1})",
         "error: invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"name":"a","count":-1})",
         "error: invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"a","count":4294967295})",
         R"({"name":"a","count":4294967295,"note":null,"tags":[],"ratio":0.5})"},
        {R"({"name":"a","count":1.0})",
         "error: invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":1e20})",
         "error: invalid type: floating point `1e20`, expected u32 at line 1 column 24"},
        {R"({"name":"a","count":"a\"b"})",
         "error: invalid type: string \"a\\\"b\", expected u32 at line 1 column 26"},
        {R"({"name":"a","count":1,"tags":null})",
         "error: invalid type: null, expected a sequence at line 1 column 33"},
        {R"({"name":"a","count":1,"ratio":null})",
         "error: invalid type: null, expected f64 at line 1 column 34"},
        {R"(["a",1])",
         "error: invalid length 2, expected struct Sample with 5 elements at line 1 "
         "column 7"},
        {R"(["a"])",
         "error: invalid length 1, expected struct Sample with 5 elements at line 1 "
         "column 5"},
        {R"(["a",1,null,[],2.5,7])", "error: trailing characters at line 1 column 20"},
        {R"(["a",1,null,[],2.5,])", "error: trailing comma at line 1 column 20"},
        {"null", "error: invalid type: null, expected struct Sample at line 1 column 4"},
        {"5", "error: invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {R"("x")", "error: invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {R"({"name":"a","count":1} x)", "error: trailing characters at line 1 column 24"},
        {R"({"name":"a","count":1,"x":[1,]})", "error: expected value at line 1 column 30"},
        {R"({"name":"a","count":1)", "error: EOF while parsing an object at line 1 column 21"},
    };
    // The input is added to the failure text because the loop goes on after a mismatch, and the
    // row could not be told otherwise.
    for (const RecordCase& c : cases)
        EXPECT_EQ(outcome<Sample>(c.input), c.expected) << c.input;
}

// A Value also knows its full length: seven elements are reported as length 7, where reading from
// text stops at the first surplus element with "trailing characters".
TEST(RecordRules, FromAParsedValueTheMessagesHaveNoPosition) {
    const RecordCase cases[] = {
        {R"({"name":"a","count":1})", k_minimal},
        {R"({"count":1})", "error: missing field `name`"},
        {R"({"name":"a","count":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"(["a",1])", "error: invalid length 2, expected struct Sample with 5 elements"},
        {R"(["a",1,null,[],2.5,7,8])", "error: invalid length 7, expected fewer elements in array"},
        // Parsing has already replaced the first value of a repeated key.
        {R"({"name":"a","count":1,"name":"b"})",
         R"({"name":"b","count":1,"note":null,"tags":[],"ratio":0.5})"},
    };
    for (const RecordCase& c : cases) {
        EXPECT_EQ(outcome_from_value<Sample>(c.input), c.expected) << c.input;
    }
}

TEST(RecordRules, NestingCountsRecordsAndLists) {
    // Records inside lists inside the outer list: level 1 is the outer array.
    std::string ok = std::string(127, '[') + std::string(127, ']');
    // The limit is 127 levels, so the 128th opening bracket is the one refused, at column 128.
    std::string deep = std::string(128, '[') + std::string(128, ']');
    // The outer list is read as a vector and the inner ones as Value, so both must share one depth
    // count. If the count started again for the elements, the deep input would look like 127
    // levels and pass.
    EXPECT_TRUE(read_json<std::vector<Value>>(ok));
    EXPECT_EQ(read_json<std::vector<Value>>(deep).error().chain_text(),
              "recursion limit exceeded at line 1 column 128");
}

TEST(RecordRules, UnknownKeyIsRefusedWhereTheRecordSaysSo) {
    // The error comes at the closing quote of the key, before its value is read: {"a":1, takes 7
    // characters and "b" ends at 10.
    EXPECT_EQ(outcome<Strict>(R"({"a":1,"b":2})"),
              "error: unknown field `b`, expected `a` at line 1 column 10");
    // Keys are matched by exact letter case. The unknown A is reported before the missing a would
    // be noticed.
    EXPECT_EQ(outcome<Strict>(R"({"A":1})"),
              "error: unknown field `A`, expected `a` at line 1 column 4");
}

// Unlike a record, a map accepts a repeated key: b keeps its first place and takes the later value
// 3. The [] row reports column 0 because the position is the one before the bracket and nothing
// precedes it.
TEST(RecordRules, MapsKeepTheirOrderAndTakeTheLastValueOfARepeatedKey) {
    const RecordCase cases[] = {
        {R"({"b":1,"a":-2,"b":3})", R"({"b":3,"a":-2})"},
        {"{}", "{}"},
        {"[]", "error: invalid type: sequence, expected a map at line 1 column 0"},
        {R"({"a":1.5})",
         "error: invalid type: floating point `1.5`, expected i64 at line 1 "
         "column 8"},
    };
    for (const RecordCase& c : cases)
        EXPECT_EQ(outcome<Map<std::int64_t>>(c.input), c.expected);
}

// A word is accepted as a plain string or as an object with that one key and the value null, and
// is written back as the string. A second key fails right after the first value, at column 13.
// Escapes are decoded before the lookup, but columns count the source text, so the escaped form of
// compute ends at 14 instead of 9.
TEST(WordEnumerations, StringAndOneKeyObjectForms) {
    const RecordCase cases[] = {
        {R"("boot")", R"("boot")"},
        {R"({"loading": null})", R"("loading")"},
        {R"("Boot")",
         "error: unknown variant `Boot`, expected `boot` or `loading` at line 1 "
         "column 6"},
        {R"({"boot": 1})", "error: invalid type: integer `1`, expected unit at line 1 column 10"},
        {R"({"boot": null, "x": null})", "error: expected value at line 1 column 13"},
        {"{}", "error: expected value at line 1 column 2"},
        {"{1: null}", "error: key must be a string at line 1 column 2"},
        {"{[]: null}", "error: key must be a string at line 1 column 2"},
        {R"({"x": null})",
         "error: unknown variant `x`, expected `boot` or `loading` at line 1 "
         "column 4"},
        {"null", "error: expected value at line 1 column 1"},
        {"[\"boot\"]", "error: expected value at line 1 column 1"},
        {"7", "error: expected value at line 1 column 1"},
        {R"("c\u006Fmpute")",
         "error: unknown variant `compute`, expected `boot` or `loading` at "
         "line 1 column 14"},
    };
    for (const RecordCase& c : cases)
        EXPECT_EQ(outcome<Step>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace quil::json
