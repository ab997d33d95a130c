// The full and public status records: golden bytes of both files, round trips, and the reading
// rules for each key kind (required, optional, defaulted, array form).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/text.hpp"
#include "record_cases.hpp"
#include "records/public_status.hpp"
#include "records/status.hpp"

namespace quil::records {
namespace {

using testing::expect_round_trip;
using testing::message_of;

// Shared by the full and the public record, and mirrored by `k_guard_text`: a value changed here
// must be changed there too, or both golden tests fail.
GuardStatus paused_guard() {
    GuardStatus g;
    g.state = "paused";
    g.heat = "hot";
    g.pause = GuardPause{"heat", 0.97, 0.9, false, {"heat", "fan"}};
    g.reason = "heat";
    g.value = 0.97;
    g.line = 0.9;
    g.settle_s = 60;
    g.calm_s = 12;
    g.one_slot = true;
    // Just two readings are set. The expected text holds just those two keys, because unset
    // readings are left out, not written as null. The owner's lines below behave the same way.
    g.readings.cpu_total = 0.5;
    g.readings.mem_warning = true;
    // Eight doubles in positional order, so two swapped values would still compile; the golden
    // text, which names each key, is what catches it.
    g.lines = GuardLines{0.6, 0.9, 0.5, 0.8, 0.1, 0.75, 0.7, 30.0};
    g.owner.fan_max_fraction = 0.9;
    g.signals = "cpu, memory";
    return g;
}

// Builds the record behind the 46-key golden text. `tamper` and `hint` stay unset on purpose of
// that text, where they appear as null and as an empty string. Each call returns a fresh equal
// record, so tests can compare a read result against a second call.
Status full_status() {
    Status s;
    s.version = "0.7.5";
    s.pid = 4242;
    s.state = "serving";
    s.device_id = "dev-1";
    s.environment = "production";
    s.registry = "https://registry.quillon.ai";
    s.runtime_variant = "cuda";
    s.accelerator = "cuda";
    s.accelerator_device = "0";
    s.key_storage = "file";
    s.key_id = "k1";
    s.gpu_compute = GpuCompute{"cuda", 8192, "RTX"};
    s.sealed_delivery = true;
    s.session_in_header = false;
    s.pinned_tls_anchors = 2;
    s.pin_violations = 1;
    s.resource_policy = "always";
    s.serving = true;
    s.pause_reason = "heat";
    s.models.push_back(
        ModelStatus{"m1", "3", "chat", "ready", "pool", "cuda", 120, std::nullopt, 4096});
    s.tasks_completed = 10;
    s.tasks_failed = 1;
    s.tasks_sealed = 4;
    s.sealed_open_failures = 0;
    // These lists are optional, so a set but empty list differs from an unset one: the empty
    // `hardening_missing` is written as `[]`, while a default record writes null for it.
    s.hardening_applied = std::vector<std::string>{"deny-attach"};
    s.hardening_missing = std::vector<std::string>{};
    s.last_error = "boom";
    s.last_register_at = "2025-01-31T08:05:09Z";
    s.updated_at = "2025-01-31T08:06:00Z";
    Refusal refusal;
    refusal.code = "unfit";
    refusal.rule = "r1";
    refusal.candidates_tried = 3;
    json::Object detail;
    // One integer and one fraction, because the number kind must survive the trip: they are
    // written as `1` and `2.5`.
    detail.insert("why", json::Value::Array{json::Value::from_u64(1), json::Value::from_f64(2.5)});
    refusal.detail = std::move(detail);
    refusal.unfit.push_back(UnfitModel{"m2", "memory"});
    s.refusal = std::move(refusal);
    s.phase = "Serving";
    s.activity = "Answering tasks";
    s.stop_note = "note";
    s.blocked_models.push_back(BlockedModel{"m3", "2025-02-01T00:00:00Z"});
    s.recent = {"2025-01-31T08:05:09Z state: serving"};
    s.local_api = "on";
    s.local_api_auth = true;
    s.max_input_tokens = 2048;
    s.tasks_running = 1;
    s.task_slots = 2;
    s.heat = "warm";
    s.task_cap = 2;
    s.guard = paused_guard();
    s.owner_lines.cpu_total_max_fraction = 0.8;
    return s;
}

// The text starts with the key's own two-space indent and ends with a comma and a line break. It
// therefore fits only between two other keys, in both golden texts between `taskCap` and
// `ownerLines`.
constexpr const char* k_guard_text =
    R"(  "guard": {
    "state": "paused",
    "heat": "hot",
    "pause": {
      "reason": "heat",
      "value": 0.97,
      "line": 0.9,
      "settling": false,
      "causes": [
        "heat",
        "fan"
      ]
    },
    "reason": "heat",
    "value": 0.97,
    "line": 0.9,
    "settleS": 60,
    "calmS": 12,
    "oneSlot": true,
    "readings": {
      "cpuTotal": 0.5,
      "memWarning": true
    },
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
    "owner": {
      "fanMaxFraction": 0.9
    },
    "signals": "cpu, memory"
  },
)";

TEST(StatusRecord, FullRecordIsWrittenWithAll46Keys) {
    // The first piece is made a `std::string` because two character pointers can't be joined with
    // `+`.
    const std::string expected = std::string(R"({
  "version": "0.7.5",
  "pid": 4242,
  "state": "serving",
  "deviceId": "dev-1",
  "environment": "production",
  "registry": "https://registry.quillon.ai",
  "runtimeVariant": "cuda",
  "accelerator": "cuda",
  "acceleratorDevice": "0",
  "keyStorage": "file",
  "keyId": "k1",
  "gpuCompute": {
    "backend": "cuda",
    "vramMb": 8192,
    "device": "RTX"
  },
  "sealedDelivery": true,
  "sessionInHeader": false,
  "pinnedTlsAnchors": 2,
  "pinViolations": 1,
  "resourcePolicy": "always",
  "serving": true,
  "pauseReason": "heat",
  "models": [
    {
      "modelId": "m1",
      "modelVersion": "3",
      "taskType": "chat",
      "status": "ready",
      "runner": "pool",
      "accelerator": "cuda",
      "sampleMs": 120,
      "failure": null,
      "contextTokens": 4096
    }
  ],
  "tasksCompleted": 10,
  "tasksFailed": 1,
  "tasksSealed": 4,
  "sealedOpenFailures": 0,
  "hardeningApplied": [
    "deny-attach"
  ],
  "hardeningMissing": [],
  "tamper": null,
  "lastError": "boom",
  "lastRegisterAt": "2025-01-31T08:05:09Z",
  "updatedAt": "2025-01-31T08:06:00Z",
  "refusal": {
    "code": "unfit",
    "rule": "r1",
    "modelId": null,
    "candidatesTried": 3,
    "detail": {
      "why": [
        1,
        2.5
      ]
    },
    "unfit": [
      {
        "modelId": "m2",
        "reason": "memory"
      }
    ]
  },
  "phase": "Serving",
  "activity": "Answering tasks",
  "hint": "",
  "stopNote": "note",
  "blockedModels": [
    {
      "modelId": "m3",
      "until": "2025-02-01T00:00:00Z"
    }
  ],
  "recent": [
    "2025-01-31T08:05:09Z state: serving"
  ],
  "localApi": "on",
  "localApiAuth": true,
  "maxInputTokens": 2048,
  "tasksRunning": 1,
  "taskSlots": 2,
  "heat": "warm",
  "taskCap": 2,
)") + k_guard_text + R"(  "ownerLines": {
    "cpuTotalMaxFraction": 0.8
  }
})";
    EXPECT_EQ(write_status(full_status()), expected);
    // Reads the golden text itself, not the writer's output, so an error that the writer and the
    // reader share can't cancel out here.
    auto back = read_status(expected);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_TRUE(*back == full_status());
}

// Seven of the 46 keys are left out when unset: `refusal`, `tasksRunning`, `taskSlots`, `heat`,
// `taskCap`, `guard` and `ownerLines`. Other unset optionals, such as `acceleratorDevice` and
// `maxInputTokens`, keep their key and write null, which leaves 39 keys.
TEST(StatusRecord, UnsetPartsGiveThe39KeyForm) {
    Status s;
    s.version = "0.7.5";
    s.updated_at = "t";
    EXPECT_EQ(write_status(s), R"({
  "version": "0.7.5",
  "pid": 0,
  "state": "",
  "deviceId": "",
  "environment": "",
  "registry": "",
  "runtimeVariant": "",
  "accelerator": "",
  "acceleratorDevice": null,
  "keyStorage": "",
  "keyId": "",
  "gpuCompute": {
    "backend": "none",
    "vramMb": 0,
    "device": ""
  },
  "sealedDelivery": false,
  "sessionInHeader": false,
  "pinnedTlsAnchors": 0,
  "pinViolations": 0,
  "resourcePolicy": "",
  "serving": false,
  "pauseReason": null,
  "models": [],
  "tasksCompleted": 0,
  "tasksFailed": 0,
  "tasksSealed": 0,
  "sealedOpenFailures": 0,
  "hardeningApplied": null,
  "hardeningMissing": null,
  "tamper": null,
  "lastError": null,
  "lastRegisterAt": null,
  "updatedAt": "t",
  "phase": "",
  "activity": "",
  "hint": "",
  "stopNote": "",
  "blockedModels": [],
  "recent": [],
  "localApi": "",
  "localApiAuth": false,
  "maxInputTokens": null
})");
    expect_round_trip(s);
    expect_round_trip(full_status());
}

// The searched text runs from the opening of `ownerLines` to the record's closing brace. It can
// match only if no other owner line is written beside this one and no key follows the object.
TEST(StatusRecord, OneOwnerLineIsWrittenAlone) {
    Status s;
    s.owner_lines.memory_free_min_fraction = 0.25;
    const std::string text = write_status(s);
    EXPECT_NE(text.find("  \"ownerLines\": {\n    \"memoryFreeMinFraction\": 0.25\n  }\n}"),
              std::string::npos)
        << text;
}

// A minimal valid status as a parsed object, to be edited per case.
json::Object minimal_status_object() {
    Status s;
    // Going through the writer gives an object that holds the required keys in record order, which
    // the array test relies on as well. The object is returned by value, so each case edits its
    // own copy.
    auto v = json::parse_json_text(write_status(s));
    return *v->as_object();
}

// Applies one edit to a fresh valid record and reads the result. `message_of` gives "ok" for a
// successful read and otherwise the message without its position, so the expected texts don't
// depend on where the edited key stands.
std::string read_edited(const std::function<void(json::Object&)>& edit) {
    json::Object o = minimal_status_object();
    edit(o);
    return message_of(read_status(json::to_text(o, json::Layout::Compact)));
}

// Absent and null are separate questions. An optional key such as `lastError` may be absent, and
// `refusal` or `guard` may be null. Defaulted keys such as `hint`, `gpuCompute` and `ownerLines`
// may be absent too, but an explicit null for them is a type error. A required key that is absent
// fails by name.
TEST(StatusRecord, ReadingRulesPerKeyKind) {
    struct Case {
        const char* what;
        std::function<void(json::Object&)> edit;
        const char* message;
    };
    // Each row starts from a valid record, so the one edit decides the outcome. The number rows
    // sit just outside their types: 4294967296 is 2^32, one more than a u32 can hold, and -1 is
    // one below the unsigned range. A fraction is reported as a wrong type, not as a wrong value.
    const Case cases[] = {
        {"unknown key skipped", [](json::Object& o) { o.insert("future", json::Value()); }, "ok"},
        {"missing updatedAt", [](json::Object& o) { o.erase("updatedAt"); },
         "missing field `updatedAt`"},
        {"first missing required key in order",
         [](json::Object& o) {
             // `pid` is erased first, yet `version` is the one reported: missing keys are looked
             // for in record order, not in the order they were removed.
             o.erase("pid");
             o.erase("version");
         },
         "missing field `version`"},
        {"optional text absent", [](json::Object& o) { o.erase("lastError"); }, "ok"},
        {"hardening keys absent",
         [](json::Object& o) {
             o.erase("hardeningApplied");
             o.erase("hardeningMissing");
             o.erase("tamper");
         },
         "ok"},
        {"pid above u32", [](json::Object& o) { o["pid"] = json::Value::from_u64(4294967296); },
         "invalid value: integer `4294967296`, expected u32"},
        {"pinnedTlsAnchors negative",
         [](json::Object& o) { o["pinnedTlsAnchors"] = json::Value::from_i64(-1); },
         "invalid value: integer `-1`, expected usize"},
        {"tasksFailed fraction",
         [](json::Object& o) { o["tasksFailed"] = json::Value::from_f64(1.5); },
         "invalid type: floating point `1.5`, expected u64"},
        {"refusal null", [](json::Object& o) { o["refusal"] = json::Value(); }, "ok"},
        {"guard null", [](json::Object& o) { o["guard"] = json::Value(); }, "ok"},
        {"ownerLines null", [](json::Object& o) { o["ownerLines"] = json::Value(); },
         "invalid type: null, expected struct OwnerLines"},
        {"blockedModels null", [](json::Object& o) { o["blockedModels"] = json::Value(); },
         "invalid type: null, expected a sequence"},
        {"recent null", [](json::Object& o) { o["recent"] = json::Value(); },
         "invalid type: null, expected a sequence"},
        {"models null", [](json::Object& o) { o["models"] = json::Value(); },
         "invalid type: null, expected a sequence"},
        {"defaulted text null", [](json::Object& o) { o["hint"] = json::Value(); },
         "invalid type: null, expected a string"},
        {"gpuCompute null", [](json::Object& o) { o["gpuCompute"] = json::Value(); },
         "invalid type: null, expected struct GpuCompute"},
        {"model entry without status",
         [](json::Object& o) {
             // The three texts before `status` are filled in, so that `status` is the first key
             // found missing. The optional parts of the entry are left out and must not be what
             // fails.
             json::Object m;
             m.insert("modelId", "m");
             m.insert("modelVersion", "1");
             m.insert("taskType", "t");
             o["models"] = json::Value::Array{json::Value(std::move(m))};
         },
         "missing field `status`"},
        {"guard lines null",
         [](json::Object& o) {
             // A guard line is a plain number, yet null is accepted for it, since that is how a
             // non-finite line is written. The guard here has no other key, so its remaining parts
             // must be allowed to be absent as well.
             json::Object lines;
             lines.insert("gpuBusy", json::Value());
             json::Object guard;
             guard.insert("lines", std::move(lines));
             o["guard"] = std::move(guard);
         },
         "ok"},
    };
    // The row's name is printed with a failure, because the message alone would not say which edit
    // caused it.
    for (const Case& c : cases)
        EXPECT_EQ(read_edited(c.edit), c.message) << c.what;
}

TEST(StatusRecord, AbsentGpuComputeReadsAsNone) {
    auto s = read_status(json::to_text(
        [] {
            // Erasing the key is the accepted way to have no entry; an explicit null for the same
            // key fails in the table above.
            json::Object o = minimal_status_object();
            o.erase("gpuCompute");
            return json::Value(o);
        }(),
        json::Layout::Pretty));
    ASSERT_TRUE(s) << s.error().chain_text();
    // The default is a complete entry with the backend word "none", not an empty backend, so code
    // that reads the record sees the same value as in a freshly made one.
    EXPECT_EQ(s->gpu_compute, (GpuCompute{"none", 0, ""}));
}

// In array form the position replaces the key, and the thirtieth value is `updatedAt`. Eleven
// values end at `keyId`. The twelfth, `gpuCompute`, then takes its default and counts as read, so
// the error names length 12 although the text holds 11 values; `sealedDelivery`, next in line, has
// no such default.
TEST(StatusRecord, ArrayFormNeedsTheFirst30Values) {
    // The first 30 values of a written record, in order.
    auto first = [](std::size_t n) {
        // Positions in the written object match the record's positions for these values, because
        // the keys left out when unset all come after the thirtieth. `n` must not exceed the 39
        // keys written.
        const json::Object o = minimal_status_object();
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) text += ',';
            json::append_value(text, o.at(i).value, json::Layout::Compact);
        }
        return text + "]";
    };
    // Everything after `updatedAt` takes its default, so the list is empty and the guard is unset.
    auto thirty = read_status(first(30));
    ASSERT_TRUE(thirty) << thirty.error().chain_text();
    EXPECT_TRUE(thirty->recent.empty());
    EXPECT_FALSE(thirty->guard);
    // Reported behind the closing bracket, as every failure of a record's own rules is.
    const std::string twenty_nine = first(29);
    // The text is one line, so the column of the closing bracket equals the length of the text.
    EXPECT_EQ(read_status(twenty_nine).error().chain_text(),
              "invalid length 29, expected struct Status with 46 elements at line 1 column " +
                  std::to_string(twenty_nine.size()));
    // Only gpuCompute may be missing among the first 30, and only at the end.
    EXPECT_EQ(message_of(read_status(first(11))),
              "invalid length 12, expected struct Status with 46 elements");
    // A text value is neither an object nor an array, the two forms a record may take, so the type
    // is refused before any field is looked at.
    EXPECT_EQ(message_of(read_status("\"status\"")),
              "invalid type: string \"status\", expected struct Status");
}

// The model states' words are what the registry, the local API's clients and the app read.
TEST(ModelStateWords, EachStateHasItsWordAndNoOtherWordNamesOne) {
    // Checks the two word functions as inverses, then that `set_state` stores the word itself in
    // the text field `status` and that `idle()` is true for the idle state alone.
    for (const auto& [state, word] : {std::pair{ModelState::Idle, "idle"},
                                      std::pair{ModelState::Error, "error"}}) {
        EXPECT_EQ(to_word(state), word);
        EXPECT_EQ(model_state_from_word(word), state);
        ModelStatus entry;
        entry.set_state(state);
        EXPECT_EQ(entry.status, word);
        EXPECT_EQ(entry.idle(), state == ModelState::Idle);
    }
    // Matching is exact: a capital letter, a trailing space or an empty text names no state.
    // `status` is free text and may hold words outside the enum, such as "ready"; `idle()` must
    // then answer false instead of failing.
    for (const char* word : {"", "Idle", "idle ", "ready", "failed", "downloading"}) {
        EXPECT_FALSE(model_state_from_word(word)) << word;
        ModelStatus status;
        status.status = word;
        EXPECT_FALSE(status.idle()) << word;
    }
}

TEST(StatusRecord, RepeatedKeyAndTrailingText) {
    const std::string text = write_status(Status{});
    // The required keys are missing here too, but the repeated key is reported, because it is met
    // while reading and the search for missing keys comes only afterwards.
    EXPECT_EQ(message_of(read_status("{\"state\":\"a\",\"state\":\"b\"}")),
              "duplicate field `state`");
    // A default record takes 45 lines: 39 keys, four more lines for the opened `gpuCompute`, and
    // the two outer braces. The last line is then `} {}`, whose second opening brace stands in
    // column 3.
    EXPECT_EQ(read_status(text + " {}").error().chain_text(),
              "trailing characters at line 45 column 3");
}

TEST(StatusRecord, TextsThatAreNotUtf8StillReadBack) {
    // An OS message in a legacy encoding must not make the whole file unreadable.
    Status s;
    // The byte E9 announces a three-byte character, but a colon follows, so that single byte is
    // replaced and the text after it is kept.
    s.last_error = std::string("cannot open caf\xE9: denied");
    // Three bytes of a four-byte character, as left when a text is cut at a byte count. They form
    // one broken part and come back as one replacement character, not three.
    s.recent = {std::string("\xF0\x9F\x98")};
    const std::string text = write_status(s);
    auto back = read_status(text);
    ASSERT_TRUE(back) << back.error().chain_text();
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The text that comes back
    // thus differs from the one written, so this record would not pass a round-trip comparison.
    EXPECT_EQ(*back->last_error, "cannot open caf\xEF\xBF\xBD: denied");
    EXPECT_EQ(back->recent.at(0), "\xEF\xBF\xBD");
}

TEST(TextRepair, OneReplacementPerIllFormedPart) {
    // The count of replacements is the point. Bytes that could still begin a valid character are
    // replaced together: E2 82 gives one. Bytes that can't are replaced singly: C0 is never a lead
    // byte and AF has no lead, which gives two; after ED the byte A0 is not allowed, so ED, A0 and
    // 80 give three. Some literals are split because a hex escape swallows each hex digit that
    // follows, such as `b`. The last row passes a length because the constructor would otherwise
    // stop at the zero byte.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form of "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xE2\x82", "\xEF\xBF\xBD"},  // cut short at the end
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},
        {"\xF0\x9F\x98"
         "\xF0\x9F\x98\x80",
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.expected);
        // Checked apart from the expected bytes, so that a wrong entry in the table can't let
        // ill-formed output through.
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
    }
}

// A non-finite number has no JSON form and is written as null, and what null becomes depends on
// the field. The guard's plain lines read it as NaN, so an infinite `fan` comes back as NaN as
// well. The optional `value` and the owner's line read it as unset.
TEST(StatusRecord, NonFiniteGuardLinesStayReadable) {
    Status s;
    GuardStatus g;
    g.lines.fan = std::numeric_limits<double>::infinity();
    g.lines.gpu_busy = std::numeric_limits<double>::quiet_NaN();
    g.value = std::numeric_limits<double>::quiet_NaN();
    s.guard = g;
    s.owner_lines.fan_max_fraction = std::numeric_limits<double>::quiet_NaN();
    const std::string text = write_status(s);
    EXPECT_NE(text.find("\"fan\": null"), std::string::npos);
    EXPECT_NE(text.find("\"value\": null"), std::string::npos);
    // The owner's line is set, though to NaN, so its key is written with null. An unset line would
    // have no key at all.
    EXPECT_NE(text.find("\"fanMaxFraction\": null"), std::string::npos);
    auto back = read_status(text);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_TRUE(std::isnan(back->guard->lines.fan));
    EXPECT_TRUE(std::isnan(back->guard->lines.gpu_busy));
    // A line that was finite keeps its number, so the null of its neighbours doesn't spread.
    EXPECT_EQ(back->guard->lines.cpu_total, 0.0);
    EXPECT_FALSE(back->guard->value);
    EXPECT_FALSE(back->owner_lines.fan_max_fraction);
}

TEST(StatusRecord, RefusalDetailTooDeepForTheFileIsLeftOut) {
    // A detail the registration answer could hold may not fit one level deeper in this file.
    auto nested = [](std::size_t levels) {
        // Wraps the number 1 in the given number of arrays: 0 levels give plain `1`, 2 levels give
        // `[[1]]`.
        json::Value v = json::Value::from_u64(1);
        for (std::size_t i = 0; i < levels; ++i)
            v = json::Value::Array{std::move(v)};
        return v;
    };
    // The detail lies inside two objects, the record and its refusal. 125 arrays therefore reach
    // depth 127 and are kept, while 126 reach depth 128 and are dropped. The two counts sit on
    // either side of the limit.
    for (const std::size_t levels : {125u, 126u}) {
        Status s;
        s.refusal = Refusal{};
        s.refusal->code = "too_deep";
        s.refusal->detail = nested(levels);
        auto back = read_status(write_status(s));
        ASSERT_TRUE(back) << levels << ": " << back.error().chain_text();
        EXPECT_EQ(back->refusal->code, "too_deep");
        // Past the limit the detail alone turns to null; the refusal and its code survive, and the
        // file as a whole stays readable.
        EXPECT_EQ(back->refusal->detail, levels == 125 ? nested(125) : json::Value()) << levels;
    }
}

// ---- public view
// ---------------------------------------------------------------------------------

PublicStatus full_public_status() {
    // Leaves `last_error`, `blocked_models`, `local_api_auth` and `max_input_tokens` at their
    // defaults, so the golden text also shows how unset parts look inside a filled record.
    PublicStatus p;
    p.version = "0.7.5";
    p.state = "paused";
    p.environment = "staging";
    p.device_id = "dev-1";
    p.serving = false;
    p.pause_reason = "heat";
    p.sealed_delivery = true;
    p.accelerator = "cpu";
    p.gpu_backend = "metal";
    p.gpu_device = "M2";
    p.models.push_back(PublicModel{"m1", "ready", "cpu", "chat", 4096});
    // The second model has neither accelerator nor context size; both keys are still written, with
    // null.
    p.models.push_back(PublicModel{"m2", "failed", std::nullopt, "seqcls", std::nullopt});
    p.tasks_completed = 7;
    p.tasks_failed = 0;
    p.last_register_at = "2025-01-31T08:05:09Z";
    p.updated_at = "2025-01-31T08:06:00Z";
    p.phase = "Paused";
    p.activity = "Waiting for the machine to cool down";
    p.hint = "h";
    p.stop_note = "s";
    p.recent = {"a", "b"};
    p.local_api = "off";
    // Zero is a set value here and must be written. A test for non-zero in place of a test for
    // presence would lose the key.
    p.tasks_running = 0;
    p.task_slots = 1;
    p.heat = "hot";
    p.task_cap = 1;
    p.guard = paused_guard();
    // Set in the opposite order to the golden text, which lists `cpuOthersMaxFraction` first: the
    // output follows the record's order, not the order of assignment.
    p.owner_lines.gpu_busy_max_fraction = 0.5;
    p.owner_lines.cpu_others_max_fraction = 0.3;
    return p;
}

TEST(PublicStatusRecord, FullRecordGoldenBytes) {
    // Uses the same guard text as the full record, so the guard must be written identically in
    // both files.
    const std::string expected = std::string(R"({
  "version": "0.7.5",
  "state": "paused",
  "environment": "staging",
  "deviceId": "dev-1",
  "serving": false,
  "pauseReason": "heat",
  "sealedDelivery": true,
  "accelerator": "cpu",
  "gpuBackend": "metal",
  "gpuDevice": "M2",
  "models": [
    {
      "modelId": "m1",
      "status": "ready",
      "accelerator": "cpu",
      "taskType": "chat",
      "contextTokens": 4096
    },
    {
      "modelId": "m2",
      "status": "failed",
      "accelerator": null,
      "taskType": "seqcls",
      "contextTokens": null
    }
  ],
  "tasksCompleted": 7,
  "tasksFailed": 0,
  "lastError": null,
  "lastRegisterAt": "2025-01-31T08:05:09Z",
  "updatedAt": "2025-01-31T08:06:00Z",
  "phase": "Paused",
  "activity": "Waiting for the machine to cool down",
  "hint": "h",
  "stopNote": "s",
  "blockedModels": [],
  "recent": [
    "a",
    "b"
  ],
  "localApi": "off",
  "localApiAuth": false,
  "maxInputTokens": null,
  "tasksRunning": 0,
  "taskSlots": 1,
  "heat": "hot",
  "taskCap": 1,
)") + k_guard_text + R"(  "ownerLines": {
    "cpuOthersMaxFraction": 0.3,
    "gpuBusyMaxFraction": 0.5
  }
})";
    EXPECT_EQ(write_public_status(full_public_status()), expected);
    expect_round_trip(full_public_status());
}

// Unlike the full record, this one has no required key, so `{}` reads as a default record. Written
// back it has 25 keys, because the four optional task and heat values, the guard and the owner's
// lines are left out when unset.
TEST(PublicStatusRecord, EmptyObjectAndItsWrittenForm) {
    auto empty = read_public_status("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(*empty == PublicStatus{});
    EXPECT_EQ(write_public_status(*empty), R"({
  "version": "",
  "state": "",
  "environment": "",
  "deviceId": "",
  "serving": false,
  "pauseReason": null,
  "sealedDelivery": false,
  "accelerator": "",
  "gpuBackend": "",
  "gpuDevice": "",
  "models": [],
  "tasksCompleted": 0,
  "tasksFailed": 0,
  "lastError": null,
  "lastRegisterAt": null,
  "updatedAt": "",
  "phase": "",
  "activity": "",
  "hint": "",
  "stopNote": "",
  "blockedModels": [],
  "recent": [],
  "localApi": "",
  "localApiAuth": false,
  "maxInputTokens": null
})");
    expect_round_trip(PublicStatus{});
}

TEST(PublicStatusRecord, ReadingCases) {
    struct Case {
        const char* input;
        const char* expected;  // what the record writes back compact, or the failure
    };
    // The table below keeps pointers into this string, so it must outlive the table and stay
    // unchanged. It holds the compact text of a default record, the expected result wherever the
    // input adds nothing.
    const std::string empty = testing::read_as<PublicStatus>("{}");
    // Positions are part of these messages. For a bad value the column is that of its last
    // character: in `{"models":null}` the null ends in column 14. A repeated key is reported at
    // the end of its second name, before its value is read. `pid` and `registry` belong to the
    // full record and are skipped here, nested value included. So is `fan_max_fraction`, since
    // only the camel-case key is known.
    const Case cases[] = {
        {R"({"maxInputTokens":null})", empty.c_str()},
        {R"({"guard":null,"pid":5,"registry":{"x":[1]}})", empty.c_str()},
        {R"({"ownerLines":null})",
         "error: invalid type: null, expected struct OwnerLines at line 1 column 18"},
        {R"({"models":null})",
         "error: invalid type: null, expected a sequence at line 1 column 14"},
        {R"({"version":null})", "error: invalid type: null, expected a string at line 1 column 15"},
        {R"({"tasksCompleted":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {R"({"tasksFailed":2.0})",
         "error: invalid type: floating point `2.0`, expected u64 at line 1 column 18"},
        {R"({"state":"a","state":"b"})", "error: duplicate field `state` at line 1 column 20"},
        {R"("serving")",
         "error: invalid type: string \"serving\", expected struct PublicStatus at line 1 column "
         "9"},
        {R"({"models":[{"modelId":"m","contextTokens":4294967296}]})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
        {R"({} x)", "error: trailing characters at line 1 column 4"},
        {R"({"ownerLines":{"fan_max_fraction":0.5}})", empty.c_str()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testing::read_as<PublicStatus>(c.input), c.expected) << c.input;
    }
}

TEST(PublicStatusRecord, ShortArrayFillsTheFirstFields) {
    // No minimum length applies here, in contrast to the 30 values of the full record: five values
    // fill the first five fields and the rest keep their defaults.
    auto p = read_public_status(R"(["0.7.5","serving","develop","d",true])");
    ASSERT_TRUE(p) << p.error().chain_text();
    PublicStatus expected;
    expected.version = "0.7.5";
    expected.state = "serving";
    expected.environment = "develop";
    expected.device_id = "d";
    expected.serving = true;
    EXPECT_TRUE(*p == expected);
    // Builds one element more than the record's 31 positions.
    std::string thirty_two = "[";
    const json::Value v = *json::parse_json_text(write_public_status(PublicStatus{}));
    for (const json::Member& m : *v.as_object()) {
        json::append_value(thirty_two, m.value, json::Layout::Compact);
        // A comma follows each value, the last one included, because the fixed tail is always
        // appended after it.
        thirty_two += ',';
    }
    // 25 written values, then the 5 left-out optional ones as null, `ownerLines`, and one more.
    thirty_two += "null,null,null,null,null,{},1]";
    // The extra element is reported as trailing characters, not as a wrong length. That also shows
    // that the five nulls and the empty object before it were accepted in their positions.
    EXPECT_EQ(message_of(read_public_status(thirty_two)), "trailing characters");
}

}  // namespace
}  // namespace quil::records
