// The guard records inside the status files.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "record_cases.hpp"
#include "records/guard.hpp"

namespace quil::records {
namespace {

using testing::expect_round_trip;
using testing::read_as;

// Checks how guard status records look as JSON and how they read back, from the complete nested
// status down to its parts. The first two tests build a record in memory, compare the indented
// text exactly and then hand the record to the shared round-trip check. The later ones read short
// inputs and compare either the rewritten compact text or the exact error message. Together they
// fix which absent members are left out, which get defaults and how null is treated.
constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// Writes the guard as a member of an outer object, so the expected texts also cover the nested
// indentation. The writer appends to out, and begin_object and end_object must pair up.
std::string guard_member(const std::optional<GuardStatus>& guard) {
    std::string out;
    json::Writer w(out, json::Layout::Pretty);
    w.begin_object();
    json::write_field(w, "guard", guard);
    w.end_object();
    return out;
}

TEST(GuardRecords, ServingGuardWithoutReadingsOrOwnerLines) {
    GuardStatus g;
    g.state = "serving";
    g.heat = "normal";
    // Positional values, in the order of the keys in the expected text: 0.7 is gpuBusy and 30.0
    // its window. Reordering the struct's members would silently shift them.
    g.lines = GuardLines{0.6, 0.9, 0.5, 0.8, 0.1, 0.75, 0.7, 30.0};
    g.signals = "none";
    // The unset pause leaves no key, whereas readings and owner stay as empty objects.
    EXPECT_EQ(guard_member(g), R"({
  "guard": {
    "state": "serving",
    "heat": "normal",
    "oneSlot": false,
    "readings": {},
    "lines": {
      "cpuOthers": 0.6,
      "cpuTotal": 0.9,
      "gpuOthers": 0.5,
      "fan": 0.8,
      "memoryFree": 0.1,
      "settleFraction": 0.75,
      "gpuBusy": 0.7,
      "gpuBusyWindowS": 30.0
    },
    "owner": {},
    "signals": "none"
  }
})");
    expect_round_trip(g);
}

TEST(GuardRecords, SettlingPauseWithoutCausesReadingsAndOwnerLines) {
    GuardStatus g;
    g.state = "settling";
    g.heat = "warm";
    // The two empty optionals, value and line, are left out of the text, but the empty causes list
    // is still written as [].
    g.pause = GuardPause{"gpu_busy", std::nullopt, std::nullopt, true, {}};
    g.readings.fan = 0.45;
    // A reading set to false is still a reading: it is written, unlike one that was never set.
    g.readings.mem_pressure = false;
    g.readings.gpu_busy = 1.0;
    g.owner.cpu_others_max_fraction = 0.5;
    g.owner.gpu_busy_max_fraction = 0.25;
    EXPECT_EQ(guard_member(g), R"({
  "guard": {
    "state": "settling",
    "heat": "warm",
    "pause": {
      "reason": "gpu_busy",
      "settling": true,
      "causes": []
    },
    "oneSlot": false,
    "readings": {
      "fan": 0.45,
      "memPressure": false,
      "gpuBusy": 1.0
    },
    "lines": {
      "cpuOthers": 0.0,
      "cpuTotal": 0.0,
      "gpuOthers": 0.0,
      "fan": 0.0,
      "memoryFree": 0.0,
      "settleFraction": 0.0,
      "gpuBusy": 0.0,
      "gpuBusyWindowS": 0.0
    },
    "owner": {
      "cpuOthersMaxFraction": 0.5,
      "gpuBusyMaxFraction": 0.25
    },
    "signals": ""
  }
})");
    expect_round_trip(g);
}

TEST(GuardRecords, ReadingCases) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // The accepted inputs below give no lines, so each of their expected texts contains this
    // all-zero block.
    constexpr const char* k_lines0 =
        R"("lines":{"cpuOthers":0.0,"cpuTotal":0.0,"gpuOthers":0.0,"fan":0.0,"memoryFree":0.0,)"
        R"("settleFraction":0.0,"gpuBusy":0.0,"gpuBusyWindowS":0.0})";
    // The case table holds only pointers into these strings, so they must be declared before it
    // and outlive it.
    const std::string empty =
        std::string(R"({"state":"","heat":"","oneSlot":false,"readings":{},)") + k_lines0 +
        R"(,"owner":{},"signals":""})";
    const std::string paused_hot =
        std::string(R"({"state":"paused","heat":"hot","oneSlot":false,"readings":{},)") + k_lines0 +
        R"(,"owner":{},"signals":""})";
    // Missing members take defaults, also when an array stops early. Null means absent for pause
    // but is refused for readings, owner and oneSlot. A repeated key fails at the end of its
    // second name, column 20, even though both values are equal. In the long array, thirteen
    // elements fill the record and the fourteenth, at column 65, is trailing.
    const Case cases[] = {
        {"{}", empty.c_str()},
        {"[]", empty.c_str()},
        {R"(["paused","hot"])", paused_hot.c_str()},
        {R"(["paused","hot",null,null,null,null,null,null,false,{},{},{},"",0])",
         "error: trailing characters at line 1 column 65"},
        {R"({"pause":null})", empty.c_str()},
        {R"({"readings":null})",
         "error: invalid type: null, expected struct GuardReadings at line 1 column 16"},
        {R"({"owner":null})",
         "error: invalid type: null, expected struct OwnerLines at line 1 column 13"},
        {R"({"lines":5})",
         "error: invalid type: integer `5`, expected struct GuardLines at line 1 column 10"},
        {R"({"pause":"heat"})",
         "error: invalid type: string \"heat\", expected struct GuardPause at line 1 column 15"},
        {R"({"state":"a","state":"a"})", "error: duplicate field `state` at line 1 column 20"},
        {R"({"settleS":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 13"},
        {R"({"settleS":60.5})",
         "error: invalid type: floating point `60.5`, expected u64 at line 1 column 15"},
        {R"({"pause":{"causes":null}})",
         "error: invalid type: null, expected a sequence at line 1 column 23"},
        {R"({"oneSlot":null})",
         "error: invalid type: null, expected a boolean at line 1 column 15"},
        {R"({"signals":7})",
         "error: invalid type: integer `7`, expected a string at line 1 column 12"},
        {R"({"readings":{"memWarning":1}})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 27"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_as<std::optional<GuardStatus>>(c.input), c.expected) << c.input;
    // At the top level null is a valid reading of the optional and is written back as null.
    EXPECT_EQ(read_as<std::optional<GuardStatus>>("null"), "null");
}

TEST(GuardRecords, PartsWrittenCompact) {
    GuardReadings only_warning;
    only_warning.mem_warning = true;
    EXPECT_EQ(json::to_json_text(only_warning, json::Layout::Compact), R"({"memWarning":true})");
    // Unset value and line disappear here; the next case sets both to something JSON cannot
    // express, and their keys remain.
    EXPECT_EQ(json::to_json_text(GuardPause{}, json::Layout::Compact),
              R"({"reason":"","settling":false,"causes":[]})");
    // A measurement that is not a number keeps its key, as null.
    GuardPause nan_pause{"heat", k_nan, k_inf, false, {"heat"}};
    EXPECT_EQ(json::to_json_text(nan_pause, json::Layout::Compact),
              R"({"reason":"heat","value":null,"line":null,"settling":false,"causes":["heat"]})");
    // Null for fan is accepted and stays null, which keeps it apart from the 0.0 that missing
    // members get. The integer 3 is taken as a float and written as 3.0.
    EXPECT_EQ(read_as<GuardLines>(R"({"fan":null,"gpuBusy":3})"),
              R"({"cpuOthers":0.0,"cpuTotal":0.0,"gpuOthers":0.0,"fan":null,"memoryFree":0.0,)"
              R"("settleFraction":0.0,"gpuBusy":3.0,"gpuBusyWindowS":0.0})");
}

TEST(OwnerLinesRecord, CompactTextAndReading) {
    OwnerLines fan;
    fan.fan_max_fraction = 0.9;
    EXPECT_EQ(write_owner_lines(fan), R"({"fanMaxFraction":0.9})");
    EXPECT_EQ(write_owner_lines(OwnerLines{}), "{}");
    // Six different values in member order, so a swapped pair of keys would show in the text.
    OwnerLines all{0.1, 0.2, 0.3, 0.4, 0.5, 1.0};
    EXPECT_EQ(write_owner_lines(all),
              R"({"cpuOthersMaxFraction":0.1,"cpuTotalMaxFraction":0.2,"gpuOthersMaxFraction":0.3,)"
              R"("fanMaxFraction":0.4,"memoryFreeMinFraction":0.5,"gpuBusyMaxFraction":1.0})");
    expect_round_trip(all);
    // The snake_case name is an unknown key and is ignored; if it were accepted, 0.9 would appear.
    // The null under the real name leaves the limit unset.
    EXPECT_EQ(read_as<OwnerLines>(R"({"fan_max_fraction":0.9,"fanMaxFraction":null})"), "{}");
    // In the array form null skips a position, so 0.5 lands on the second member and the missing
    // tail stays unset.
    EXPECT_EQ(read_as<OwnerLines>(R"([null,0.5])"), R"({"cpuTotalMaxFraction":0.5})");
    // Column 24 is the closing quote of "high", where the wrong type has been read in full.
    EXPECT_EQ(read_as<OwnerLines>(R"({"fanMaxFraction":"high"})"),
              "error: invalid type: string \"high\", expected f64 at line 1 column 24");
}

}  // namespace
}  // namespace quil::records
