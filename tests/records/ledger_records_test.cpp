// The crash and unfit ledger and the liveness beat: their forms, the collections of times and
// the null rules that let a missing marker or alarm read as none.
#include <gtest/gtest.h>

#include <string>

#include "record_cases.hpp"
#include "records/beat.hpp"
#include "records/ledger.hpp"

namespace quil::records {
namespace {

using testing::expect_round_trip;
using testing::read_as;

// In object form a missing model reads as null, but the array form needs a value in each of the
// four places. A time may be negative, while 9223372036854775808 is 2^63, one more than a signed
// 64-bit integer holds.
TEST(LedgerRecords, MarkerAndVerdictCases) {
    struct Case {
        // Selects the type to read, "marker" or "verdict". The loop takes anything other than
        // "marker" as a verdict.
        const char* what;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"marker", R"({"phase":"loading","gpu":true,"at":7})",
         R"({"phase":"loading","model":null,"gpu":true,"at":7})"},
        {"marker", R"(["loading",null,true,0])",
         R"({"phase":"loading","model":null,"gpu":true,"at":0})"},
        {"marker", R"(["loading",null,true])",
         "error: invalid length 3, expected struct Marker with 4 elements at line 1 column 21"},
        {"marker", R"({"model":"m"})", "error: missing field `phase` at line 1 column 13"},
        {"marker", R"({"phase":"idle","gpu":false,"at":1})",
         "error: unknown variant `idle`, expected one of `boot`, `downloading`, `loading`, "
         "`sampling`, `running` at line 1 column 15"},
        {"marker", R"({"phase":{"boot":null},"gpu":false,"at":-5,"extra":[1]})",
         R"({"phase":"boot","model":null,"gpu":false,"at":-5})"},
        {"marker", "null", "null"},
        {"marker", "7",
         "error: invalid type: integer `7`, expected struct Marker at line 1 column 1"},
        {"marker", R"({"phase":"boot","gpu":false,"at":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
        {"verdict", R"({"model_id":"m","model_version":"1","reason":"oom","until":5})",
         R"({"model_id":"m","model_version":"1","reason":"oom","until":5})"},
        {"verdict", R"({"model_id":"m","model_version":"1","reason":"oom"})",
         "error: missing field `until` at line 1 column 51"},
        {"verdict", R"({"model_id":"m","model_version":"1","reason":"oom","until":1.5})",
         "error: invalid type: floating point `1.5`, expected i64 at line 1 column 62"},
        {"verdict", R"(["m","1"])",
         "error: invalid length 2, expected struct UnfitVerdict with 4 elements at line 1 column "
         "9"},
        {"verdict", "null",
         "error: invalid type: null, expected struct UnfitVerdict at line 1 column 4"},
    };
    for (const Case& c : cases) {
        // The string_view makes this a comparison of text, where two char pointers would compare
        // addresses. The marker is read as an optional, so null is a valid empty result; the
        // verdict is read directly, so the same null is an error.
        const std::string got = std::string_view(c.what) == "marker"
                                    ? read_as<std::optional<Marker>>(c.input)
                                    : read_as<UnfitVerdict>(c.input);
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

// Calls a reader function directly on a json::Reader, for collections that are read by a function
// of their own, and folds the result or the error into one string.
template <class T, class F>
std::string read_with(F reader, std::string_view input) {
    json::Reader r(input);
    auto v = reader(r);
    if (!v) return "error: " + v.error().chain_text();
    return json::to_json_text(*v, json::Layout::Compact);
}

TEST(LedgerRecords, CollectionsOfTimes) {
    // 9223372036854775807 is the largest signed 64-bit value and passes; the next case is one
    // higher and fails at its last digit, column 20.
    EXPECT_EQ(read_with<TimeList>(read_json_time_list, "[-5,0,9223372036854775807]"),
              "[-5,0,9223372036854775807]");
    EXPECT_EQ(
        read_with<TimeList>(read_json_time_list, "[9223372036854775808]"),
        "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20");
    EXPECT_EQ(read_with<TimeList>(read_json_time_list, "{}"),
              "error: invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(read_with<TimeList>(read_json_time_list, "[]"), "[]");
    // The result comes out sorted by key, with a before m, and a repeated key takes the last
    // value.
    EXPECT_EQ(read_with<TimeMap>(read_time_map, R"({"m":1,"m":2,"a":-3})"), R"({"a":-3,"m":2})");
    EXPECT_EQ(read_with<TimeMap>(read_time_map, "{}"), "{}");
    EXPECT_EQ(read_with<TimeMap>(read_time_map, "[]"),
              "error: invalid type: sequence, expected a map at line 1 column 0");
    EXPECT_EQ(read_with<TimeMap>(read_time_map, R"({"m":null})"),
              "error: invalid type: null, expected i64 at line 1 column 9");
    // A key with an empty list stays in the map and is not dropped.
    EXPECT_EQ(read_with<TimeListMap>(read_time_list_map, R"({"m":[1,2],"n":[]})"),
              R"({"m":[1,2],"n":[]})");
    EXPECT_EQ(read_with<TimeListMap>(read_time_list_map, R"({"m":[1,"2"]})"),
              "error: invalid type: string \"2\", expected i64 at line 1 column 11");
    // A null verdict is refused here, so a model without a verdict has to be left out of the map.
    EXPECT_EQ(read_with<UnfitMap>(read_unfit_map, R"({"m":null})"),
              "error: invalid type: null, expected struct UnfitVerdict at line 1 column 9");
}

// Gives each of the eight members a value other than its default, so one lost in writing or
// reading changes the result.
State sample_state() {
    State s;
    // The values follow the member order of Marker: phase, model, gpu, at.
    s.phase = Marker{Phase::Sampling, "m1", true, 1738310709000};
    s.clean_shutdown = "host_stop";
    // The empty list for m2 checks that a model without crash times is still written, as "m2":[].
    s.model_crashes = {{"m1", {1, 2, 3}}, {"m2", {}}};
    s.model_blocks = {{"m1", 1738400000000}};
    s.gpu_demotions = {{"m2", -1}};
    // The model id stands twice, as the map key and inside the verdict, and both are written.
    s.unfit = {{"m3", UnfitVerdict{"m3", "2", "too_large", 1738500000000}}};
    s.init_attempts = {10, 20};
    s.cooldown_until = 99;
    return s;
}

TEST(LedgerRecords, StateWrittenCompactAndReadBack) {
    // Pins the member order along with the values. Changing it would also change the array form,
    // which goes by position.
    EXPECT_EQ(write_state(sample_state()),
              R"({"phase":{"phase":"sampling","model":"m1","gpu":true,"at":1738310709000},)"
              R"("clean_shutdown":"host_stop","model_crashes":{"m1":[1,2,3],"m2":[]},)"
              R"("model_blocks":{"m1":1738400000000},"gpu_demotions":{"m2":-1},)"
              R"("unfit":{"m3":{"model_id":"m3","model_version":"2","reason":"too_large",)"
              R"("until":1738500000000}},"init_attempts":[10,20],"cooldown_until":99})");
    expect_round_trip(sample_state());
    expect_round_trip(State{});
    // Empty members are written too, as null, {} or []. Reading refuses an object without
    // model_crashes or init_attempts, so leaving out the empty ones would produce text that cannot
    // be read back.
    EXPECT_EQ(write_state(State{}),
              R"({"phase":null,"clean_shutdown":null,"model_crashes":{},"model_blocks":{},)"
              R"("gpu_demotions":{},"unfit":{},"init_attempts":[],"cooldown_until":null})");
}

// The first row shows what may be missing: phase, clean_shutdown, unfit and cooldown_until.
// Missing is not the same as null, since unfit may be left out but a null there is refused. In the
// array with five elements the sixth, unfit, takes its default, and the seventh, init_attempts,
// fails, which gives the length 6.
TEST(LedgerRecords, StateReadingCases) {
    const struct {
        const char* input;
        // Either "ok" or the error without its line and column, so these rows hold whatever the
        // position.
        const char* message;
    } cases[] = {
        {R"({"model_crashes":{},"model_blocks":{},"gpu_demotions":{},"init_attempts":[]})", "ok"},
        {R"({"model_crashes":{},"model_blocks":{},"gpu_demotions":{}})",
         "missing field `init_attempts`"},
        {R"({"model_blocks":{},"gpu_demotions":{},"init_attempts":[]})",
         "missing field `model_crashes`"},
        {R"({"model_crashes":{},"model_crashes":{}})", "duplicate field `model_crashes`"},
        {R"({"phase":null,"model_crashes":{},"model_blocks":{},"gpu_demotions":{},)"
         R"("init_attempts":[],"unfit":null})",
         "invalid type: null, expected a map"},
        // `unfit` may be missing; the count names the first missing value without a default.
        {R"([null,"host_stop",{},{},{}])",
         "invalid length 6, expected struct State with 8 elements"},
        {R"([null,null,{},{},{},{},[],null])", "ok"},
        {R"([null,"identity_reset",{},{},{},{},[],null,1])", "trailing characters"},
        {R"({"clean_shutdown":true,"model_crashes":{},"model_blocks":{},"gpu_demotions":{},)"
         R"("init_attempts":[]})",
         "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(testing::message_of(read_state(c.input)), c.message) << c.input;
}

// The JSON keys differ from the member names: async_runtime_age_ms is written as asyncRuntimeAgeMs
// and quiet_s as quietS.
TEST(BeatRecord, WrittenCompactAndReadBack) {
    Beat b;
    b.pid = 812;
    b.at = "2025-01-31T08:05:09.123Z";
    b.beat = 42;
    b.async_runtime_age_ms = 15012;
    b.version = "0.7.5";
    b.quiet_s = 3;
    b.open = {"load model m1"};
    // The values go in by position as seq, what, quiet seconds, pids and alarm, the order in which
    // they are written.
    b.stuck = Stuck{2, "load model m1 has run for 700 s", 700, {812, 900}, true};
    EXPECT_EQ(write_beat(b),
              R"({"pid":812,"at":"2025-01-31T08:05:09.123Z","beat":42,"asyncRuntimeAgeMs":15012,)"
              R"("version":"0.7.5","quietS":3,"open":["load model m1"],"stuck":{"seq":2,)"
              R"("what":"load model m1 has run for 700 s","quietS":700,"pids":[812,900],)"
              R"("alarm":true}})");
    expect_round_trip(b);
    Beat quiet;
    // A beat with nothing set still writes its members. A missing stuck report becomes null, and
    // the texts are empty strings rather than null.
    EXPECT_EQ(write_beat(quiet),
              R"({"pid":0,"at":"","beat":0,"asyncRuntimeAgeMs":0,"version":"","quietS":0,)"
              R"("open":[],"stuck":null})");
}

// The beat fills in what is missing, so {"pid":7} alone is enough, but the stuck report inside it
// is strict: without pids, or with four of its five array elements, the whole beat fails. A key
// given twice is an error even with the same value. Missing and null differ for open too, where
// null is refused.
TEST(BeatRecord, ReadingCases) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"pid":7})",
         R"({"pid":7,"at":"","beat":0,"asyncRuntimeAgeMs":0,"version":"","quietS":0,"open":[],)"
         R"("stuck":null})"},
        {R"({"stuck":null})",
         R"({"pid":0,"at":"","beat":0,"asyncRuntimeAgeMs":0,"version":"","quietS":0,"open":[],)"
         R"("stuck":null})"},
        {R"({"pid":1,"pid":1})", "error: duplicate field `pid` at line 1 column 14"},
        {R"({"stuck":{"seq":1,"what":"w","quietS":1,"pids":[4294967296],"alarm":false}})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 58"},
        {R"({"stuck":{"seq":1,"what":"w","quietS":1,"alarm":false}})",
         "error: missing field `pids` at line 1 column 54"},
        {R"({"stuck":[1,"w",2,[3]]})",
         "error: invalid length 4, expected struct Stuck with 5 elements at line 1 column 22"},
        {R"({"stuck":{"seq":null,"what":"w","quietS":1,"pids":[],"alarm":false}})",
         "error: invalid type: null, expected u64 at line 1 column 20"},
        {R"({"open":null})", "error: invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"pid":7} {"pid":8})", "error: trailing characters at line 1 column 11"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_as<Beat>(c.input), c.expected) << c.input;
    // The spaces around null check that the reader skips white space before it decides there is no
    // report.
    json::Reader r(" null ");
    auto none = read_stuck(r);
    // Two layers are checked: the outer one says that reading succeeded, the inner one that no
    // report was found. Testing the outer one alone would not tell null from a report.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace quil::records
