// Telemetry events, the buffer that a start takes back, the device key's file form and the
// GPU trial's answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "fakes/temp_dir.hpp"
#include "record_cases.hpp"
#include "records/accelerator.hpp"
#include "records/device_event.hpp"
#include "records/key_file.hpp"

namespace quil::records {
namespace {

using quil::testing::read_file;
using quil::testing::TempDir;
using quil::testing::write_file;

// Fills in just the five keys that the reader insists on, so the optional ones stay absent. The
// number goes into both the id and `seq`: 7 gives eventId "e7" and seq 7, which lets a test tell
// from `seq` alone which event it got back.
std::string event_text(std::uint64_t seq) {
    return R"({"eventId":"e)" + std::to_string(seq) + R"(","type":"task.done","ts":"t","seq":)" +
           std::to_string(seq) + R"(,"severity":"info"})";
}

// Both ends are included, so (1, 250) holds 250 events. The separator is written before each event
// but the first, which leaves no trailing comma, and a first above last gives "[]".
std::string buffer_of(std::uint64_t first, std::uint64_t last) {
    std::string text = "[";
    for (std::uint64_t i = first; i <= last; ++i) {
        if (i > first) text += ",\n";
        text += event_text(i);
    }
    return text + "]";
}

// Fixes the address, the operator key and the device id, so that tests differ only in what lies at
// the path. The first test compares the returned record with these same literals, so change them
// together.
Result<TelemetryStart> start_with(const std::string& path) {
    return new_telemetry(path, "https://registry.quillon.ai", platform::LockedBuffer::copy_of("ok"),
                         "dev-1");
}

// Of 250 events the last 100 are 151 to 250, so index 0 must hold seq 151 and index 99 seq 250.
// Oldest stays first.
TEST(TelemetryStart, KeepsTheLast100EventsInOrderAndEmptiesTheBuffer) {
    TempDir dir;
    const std::string path = dir / "event-buffer.json";
    write_file(path, buffer_of(1, 250));
    auto start = start_with(path);
    ASSERT_TRUE(start) << start.error().chain_text();
    // This has to stop the test on failure, because the loop below indexes 100 entries without a
    // further check.
    ASSERT_EQ(start->pending.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(start->pending[i].seq, 151 + i);
    // From here on the taken events exist only in `pending`. If the file kept them, the next start
    // would take the same events again.
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_EQ(start->events_url, "https://registry.quillon.ai/events");
    EXPECT_EQ(start->buffer_path, path);
    EXPECT_EQ(start->operator_key.view(), "ok");
    EXPECT_EQ(start->device_id, "dev-1");
}

TEST(TelemetryStart, EmptyBufferIsRewritten) {
    TempDir dir;
    const std::string path = dir / "event-buffer.json";
    // The spaces are there on purpose: the content differs from "[]" in bytes but not in meaning,
    // so the last check can only hold if the start wrote the file.
    write_file(path, " [ ] ");
    auto start = start_with(path);
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->pending.empty());
    EXPECT_EQ(read_file(path), "[]");
}

TEST(TelemetryStart, DamagedOrMissingBufferIsLeftAlone) {
    // In order: an object in place of the list, a second event without `severity`, text after the
    // list, a list cut off after a comma, a short array event and a byte that is not UTF-8. Three
    // of them begin with a good event, which must not be rescued on its own.
    const std::string damaged[] = {
        R"({"events":[]})",
        "[" + event_text(1) + R"(,{"eventId":"e","type":"t","ts":"t","seq":2}])",
        "[" + event_text(1) + "] trailing",
        "[" + event_text(1) + ",",
        // A 12-element array is one value short of an event.
        R"([["e","t","ts",1,"info",null,null,null,null,null,null,null]])",
        "[\"\xFF\"]",
    };
    for (const std::string& content : damaged) {
        TempDir dir;
        const std::string path = dir / "event-buffer.json";
        write_file(path, content);
        // A bad buffer is no reason to refuse the start: it succeeds with nothing pending, and the
        // file keeps its bytes, unlike a good buffer, which is reset to "[]".
        auto start = start_with(path);
        ASSERT_TRUE(start);
        EXPECT_TRUE(start->pending.empty()) << content;
        EXPECT_EQ(read_file(path), content);
    }
    TempDir dir;
    auto start = start_with(dir / "missing.json");
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->pending.empty());
    // Starting without a buffer must not create one either.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.json"));

    // A link in place of the buffer is not followed: its target keeps its content.
    const std::string elsewhere = dir / "elsewhere.json";
    // The target holds three valid events, so following the link would show twice: `pending` would
    // have three entries and the target would be reset to "[]".
    write_file(elsewhere, buffer_of(1, 3));
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / "linked.json").c_str()), 0);
    auto linked = start_with(dir / "linked.json");
    ASSERT_TRUE(linked);
    EXPECT_TRUE(linked->pending.empty());
    EXPECT_EQ(read_file(elsewhere), buffer_of(1, 3));
}

TEST(TelemetryStart, APipeInPlaceOfTheBufferDoesNotHoldUpTheStart) {
    // Nobody ever writes into the pipe: a start that opens it for reading waits forever. The
    // start runs in a child process that an alarm ends, so a hang fails the test instead of
    // stalling it.
    TempDir dir;
    const std::string path = dir / "event-buffer.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through `_exit` on this path. Returning from the block would let a
    // second copy of the test program carry on with the remaining tests.
    if (child == 0) {
        ::alarm(10);
        auto start = start_with(path);
        struct stat st {};
        // `lstat` looks at the path itself, so this also catches a start that swapped the pipe for
        // a regular file. The three conditions are folded into the exit code, since a failed
        // expectation in the child would not reach the parent.
        const bool still_pipe = ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        ::_exit(start && start->pending.empty() && still_pipe ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An alarm that fires kills the child by signal, so WIFEXITED is false. The next check then
    // compares -1 instead of reading an exit code that does not exist.
    EXPECT_TRUE(WIFEXITED(status)) << "the start hung on the pipe";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(TelemetryStart, SessionIdsAreFreshVersion4Uuids) {
    TempDir dir;
    auto a = start_with(dir / "a.json");
    auto b = start_with(dir / "b.json");
    ASSERT_TRUE(a && b);
    // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the
    // variant bits. Neither buffer file exists, so the id cannot depend on stored events.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a->session_id, form)) << a->session_id;
    EXPECT_TRUE(std::regex_match(b->session_id, form)) << b->session_id;
    EXPECT_NE(a->session_id, b->session_id);
}

TEST(DeviceEventRecord, ReadingCases) {
    const std::string e1 = event_text(1);
    // Writing always lists all 13 fields, with null for the absent ones. The object form and the
    // 13-element array form of the same event must therefore end in this one text.
    const std::string e1_written =
        R"({"eventId":"e1","type":"task.done","ts":"t","seq":1,"severity":"info","code":null,)"
        R"("message":null,"modelId":null,"modelVersion":null,"taskType":null,"durationMs":null,)"
        R"("bytes":null,"data":null})";
    // Columns count from 1 and point at the character where the reader gave up. For the missing
    // `severity` that is column 44, the event's closing brace, because only there is it known that
    // the key will not come.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"[" + e1 + "]", "[" + e1_written + "]"},
        {R"([["e1","task.done","t",1,"info",null,null,null,null,null,null,null,null]])",
         "[" + e1_written + "]"},
        {R"([["e1","task.done","t",1,"info",null,null,null,null,null,null,null]])",
         "error: invalid length 12, expected struct DeviceEvent with 13 elements at line 1 column "
         "67"},
        {R"([{"eventId":"e","type":"t","ts":"t","seq":1}])",
         "error: missing field `severity` at line 1 column 44"},
        {R"([{"eventId":"e","type":"t","ts":"t","seq":1,"severity":"s","repeat":3,)"
         R"("data":{"a":{"b":{"c":[1,null]}}}}])",
         R"([{"eventId":"e","type":"t","ts":"t","seq":1,"severity":"s","code":null,"message":null,)"
         R"("modelId":null,"modelVersion":null,"taskType":null,"durationMs":null,"bytes":null,)"
         R"("data":{"a":{"b":{"c":[1,null]}}}}])"},
        {"{}", "error: invalid type: map, expected a sequence at line 1 column 0"},
        {"[5]", "error: invalid type: integer `5`, expected struct DeviceEvent at line 1 column 2"},
        {R"([{"eventId":"e","type":"t","ts":"t","seq":-1,"severity":"s"}])",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 44"},
    };
    for (const auto& c : cases) {
        auto r = read_event_buffer(c.input, 1000);
        const std::string got =
            r ? json::to_json_text(*r, json::Layout::Compact) : "error: " + r.error().chain_text();
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

TEST(DeviceEventRecord, NestingLimitCountsTheBufferAndTheEvent) {
    // Outer array level 1, event level 2, so `data` may open 125 more levels (up to 127).
    auto with_data_depth = [](int depth) {
        // Opens `depth` arrays and closes them again: 3 gives "[[[]]]".
        std::string data(static_cast<std::size_t>(depth), '[');
        data += std::string(static_cast<std::size_t>(depth), ']');
        return R"([{"eventId":"e","type":"t","ts":"t","seq":1,"severity":"s","data":)" + data +
               "}]";
    };
    // With the two outer levels, 125 reaches 127 and passes, while 126 reaches 128 and is refused.
    EXPECT_TRUE(read_event_buffer(with_data_depth(125)));
    EXPECT_EQ(testing::message_of(read_event_buffer(with_data_depth(126))),
              "recursion limit exceeded");
    // An unknown key's value is skipped whatever its depth.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_TRUE(read_event_buffer(
        R"([{"eventId":"e","type":"t","ts":"t","seq":1,"severity":"s","x":)" + deep + "}]"));
}

TEST(KeyFileRecord, ReadingAndTheLockedText) {
    auto key = read_key_file(R"({"v":1,"device_id":"d","key":"c2VjcmV0","protected":false})");
    ASSERT_TRUE(key) << key.error().chain_text();
    EXPECT_EQ(key->device_id, "d");
    EXPECT_EQ(key->key.view(), "c2VjcmV0");
    EXPECT_FALSE(key->is_protected);
    // The comparison is byte for byte, so key order, the lack of spaces and the unchanged key text
    // are all part of the file's form.
    EXPECT_EQ(write_key_file(*key).view(),
              R"({"v":1,"device_id":"d","key":"c2VjcmV0","protected":false})");

    // "ok" stands for a successful read. `protected` has no default: null and a missing key are
    // both errors, and the array form needs all four elements.
    const struct {
        const char* input;
        const char* message;
    } cases[] = {
        {R"({"v":1,"device_id":"d","key":"k","protected":null})",
         "invalid type: null, expected a boolean"},
        {R"({"v":1,"device_id":"d","key":"k"})", "missing field `protected`"},
        {R"({"v":-1,"device_id":"d","key":"k","protected":true})",
         "invalid value: integer `-1`, expected u32"},
        {R"([1,"d","k"])", "invalid length 3, expected struct KeyFile with 4 elements"},
        {R"([1,"d","k",true])", "ok"},
        {"5", "invalid type: integer `5`, expected struct KeyFile"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(testing::message_of(read_key_file(c.input)), c.message);
}

TEST(TrialResultRecord, ReadingCases) {
    // The two times are optional and come back as null, while `reason` is required. A whole number
    // is accepted for a time but written as a floating point one, so 12 becomes 12.0.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"use_gpu":false,"reason":"no gpu accelerator"})",
         R"({"use_gpu":false,"gpu_ms":null,"cpu_ms":null,"reason":"no gpu accelerator"})"},
        {R"({"use_gpu":true,"gpu_ms":12,"cpu_ms":null,"reason":"r"})",
         R"({"use_gpu":true,"gpu_ms":12.0,"cpu_ms":null,"reason":"r"})"},
        {R"({"use_gpu":true,"gpu_ms":12})", "error: missing field `reason` at line 1 column 28"},
        {R"([true,1.0,2.0])",
         "error: invalid length 3, expected struct TrialResult with 4 elements at line 1 column "
         "14"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(testing::read_as<TrialResult>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace quil::records

namespace quil::records {
namespace {

// Keeping the last 100 of 20000 leaves 19901 to 20000, since 20000 - 100 + 1 = 19901.
TEST(HugeLists, ABadLastElementLosesTheWholeList) {
    std::string events = buffer_of(1, 20000);
    auto kept = read_event_buffer(events);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 100u);
    EXPECT_EQ(kept->front().seq, 19901u);
    EXPECT_EQ(kept->back().seq, 20000u);
    // The position size() - 1 is that of the closing bracket, so the extra event lands inside the
    // list as its last element. It lacks `severity`, and the 20000 good events before it must not
    // soften the error.
    events.insert(events.size() - 1, R"(,{"eventId":"e","type":"t","ts":"t","seq":1})");
    EXPECT_EQ(testing::message_of(read_event_buffer(events)), "missing field `severity`");
}

}  // namespace
}  // namespace quil::records
