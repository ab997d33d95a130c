// The registry session's task frames and the local API's answer bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.hpp"
#include "records/frames.hpp"
#include "records/local_api.hpp"

namespace quil::records {
namespace {

// Pins the JSON texts that the registry session and the local API exchange, mostly by comparing
// whole strings so that key order and omitted keys count as well. Sealed task frames are read from
// an already parsed value and written back, with failures turned into "error: " text. Task replies
// go through two builders, one returning a value and one filling a byte string, which must agree.
// Sealed answers are sent to a fake sender with limited room, and the local API bodies and chat
// helpers are called directly on small tables and messages.
std::string frame(std::string_view input) {
    return testing::read_from_value_as<SealedTaskFrame>(input);
}

TEST(SealedTaskFrameRecord, ReadFromTheParsedFrame) {
    // Messages here carry no line or column, because the record is read from a value and not from
    // text. Unknown keys are dropped, and absent optional members come back as null. 4294967296 is
    // one more than a u32 can hold. The array form is positional and must have exactly seven
    // elements.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"type":"sealed_task","v":1,"requestId":"r","enc":"e","ct":"c","extra":[1]})",
         R"({"type":"sealed_task","v":1,"suite":null,"requestId":"r","keyId":null,"enc":"e","ct":"c"})"},
        {R"({"type":"sealed_task","v":1,"requestId":"r","enc":"e"})", "error: missing field `ct`"},
        {R"({"type":"sealed_task","v":1.0,"requestId":"r","enc":"e","ct":"c"})",
         "error: invalid type: floating point `1.0`, expected u32"},
        {R"({"type":"sealed_task","v":4294967296,"requestId":"r","enc":"e","ct":"c"})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"sealed_task","v":1,"requestId":null,"enc":"e","ct":"c"})",
         "error: invalid type: null, expected a string"},
        // The parsed value has already kept the later of two equal keys.
        {R"({"type":"a","type":"sealed_task","v":1,"requestId":"r","enc":"e","ct":"c"})",
         R"({"type":"sealed_task","v":1,"suite":null,"requestId":"r","keyId":null,"enc":"e","ct":"c"})"},
        {R"(["sealed_task",1,"s","r","k","e","c"])",
         R"({"type":"sealed_task","v":1,"suite":"s","requestId":"r","keyId":"k","enc":"e","ct":"c"})"},
        {R"(["sealed_task",1,"s","r","k","e","c","x"])",
         "error: invalid length 8, expected fewer elements in array"},
        {R"(["sealed_task",1])",
         "error: invalid length 2, expected struct SealedTaskFrame with 7 elements"},
        {"\"sealed\"", "error: invalid type: string \"sealed\", expected struct SealedTaskFrame"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame(c.input), c.expected) << c.input;
}

// One success and one failure, chosen so that optional parts differ: the first has no token
// counts, the second has no response and only an output count.
std::vector<TaskReply> two_replies() {
    TaskReply plain;
    plain.request_id = "r1";
    plain.model_id = "m";
    plain.model_version = "1";
    plain.response = *json::parse_json_text(R"({"labels":[{"label":"pos","score":0.9}]})");
    plain.processing_time = 12;
    TaskReply failed;
    failed.request_id = "r2";
    failed.model_id = "m";
    failed.model_version = "1";
    failed.error = true;
    failed.error_message = "model m not loaded";
    failed.processing_time = 0;
    failed.output_tokens = 5;
    return {plain, failed};
}

TEST(TaskReplyDocument, ValueAndBytesFormsAgree) {
    json::Object metrics;
    metrics.insert("cpu", json::Value::from_f64(0.25));
    // This call passes metrics and the byte builder below does not, so the two texts may differ
    // only by that last member.
    const json::Value doc = build_task_reply_json("dev", "sk", two_replies(), json::Value(metrics));
    const std::string expected_without_metrics =
        R"({"deviceId":"dev","sessionKey":"sk","requests":[{"requestId":"r1","modelId":"m",)"
        R"("modelVersion":"1","response":{"labels":[{"label":"pos","score":0.9}]},"error":false,)"
        R"("errorMessage":"","metadata":{"processingTime":12}},{"requestId":"r2","modelId":"m",)"
        R"("modelVersion":"1","response":null,"error":true,"errorMessage":"model m not loaded",)"
        R"("metadata":{"processingTime":0,"outputTokens":5}}]})";
    // Cutting the final brace off the shared text leaves the object open for the metrics member,
    // which must come last.
    EXPECT_EQ(json_frame_text(doc),
              expected_without_metrics.substr(0, expected_without_metrics.size() - 1) +
                  R"(,"metrics":{"cpu":0.25}})");
    std::string bytes;
    build_sealed_requests_json("dev", "sk", two_replies(), bytes);
    EXPECT_EQ(bytes, expected_without_metrics);
    // No replies still give an empty requests array, while absent metrics leave no key at all.
    EXPECT_EQ(json_frame_text(build_task_reply_json("dev", "sk", {}, std::nullopt)),
              R"({"deviceId":"dev","sessionKey":"sk","requests":[]})");

    // Fills each optional metadata member. Their order in the text is fixed and does not follow
    // the assignments here. processing_time is left at its default and is still written, as 0.
    TaskReply all;
    all.tracking_pixel = "px";
    all.output_tokens = 1;
    all.input_tokens = 2;
    std::string full;
    build_sealed_requests_json("d", "k", {all}, full);
    // Searches for the metadata part alone, so the rest of this reply is not pinned here.
    EXPECT_NE(full.find(R"("metadata":{"processingTime":0,"trackingPixel":"px","outputTokens":1,)"
                        R"("inputTokens":2})"),
              std::string::npos)
        << full;
}

// Stands in for the outgoing queue: try_send accepts texts until room is reached, then returns
// false and keeps nothing. With room at 1, the second frame is refused.
struct FakeSender {
    std::vector<std::string> sent;
    std::size_t room = 1;
    bool try_send(std::string text) {
        if (sent.size() >= room) return false;
        sent.push_back(std::move(text));
        return true;
    }
};

TEST(SealedAnswerFrame, KeysInOrderAndDroppedWhenFull) {
    SealedResult sealed{"sealed_result", 1, "r1", "dev", std::string(43, 'n'), "Y3Q"};
    const json::Value plain = build_sealed_envelope_json(sealed, std::nullopt);
    FakeSender sender;
    send_json_frame(sender, plain);
    // The queue is already full, so this frame is dropped without an exception and the first one
    // stays as it was.
    send_json_frame(sender, build_sealed_envelope_json(sealed, json::Value::from_u64(3)));
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0], R"({"type":"sealed_result","v":1,"requestId":"r1","deviceId":"dev",)"
                              R"("nonce":")" +
                                  std::string(43, 'n') + R"(","ct":"Y3Q"})");
    // Both envelopes share their text up to the first one's closing brace. Starting at size() - 1
    // therefore leaves just what metrics adds.
    EXPECT_EQ(json_frame_text(build_sealed_envelope_json(sealed, json::Value::from_u64(3)))
                  .substr(sender.sent[0].size() - 1),
              R"(,"metrics":3})");
}

// ---- local API
// --------------------------------------------------------------------------------------

std::string compact(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

TEST(LocalApiBodies, EmptyTable) {
    // With no models the list is still a complete object with an empty array.
    EXPECT_EQ(compact(model_list_body({})), R"({"object":"list","data":[]})");
    // The two counters are passed as 3 and 1 to show which becomes local and which rejected.
    EXPECT_EQ(
        compact(health_body({}, 3, 1)),
        R"({"status":"no_model","ready":false,"models":[],"served":{"local":3,"rejected":1}})");
    EXPECT_FALSE(any_model_ready({}));
}

TEST(LocalApiBodies, OnlyReadyModelsAreListedAndTheTableOrderHolds) {
    // The single ready model sits between two that are not, and the ids are not in alphabetical
    // order, so both filtering and reordering would show.
    const std::vector<ModelTableEntry> table = {
        {"zeta", "2", "chat", false},
        {"alpha", "1", "seqcls", true},
        {"mid", "", "zeroshot", false},
    };
    EXPECT_EQ(compact(model_list_body(table)),
              R"({"object":"list","data":[{"id":"alpha","object":"model","owned_by":"quillon",)"
              R"("version":"1","task_type":"seqcls"}]})");
    // Health lists the whole table, with "idle" for a ready entry and "error" for the others. One
    // ready model is enough for the overall status to be "ready". The task key is taskType here
    // but task_type in the model list.
    EXPECT_EQ(compact(health_body(table, 0, 0)),
              R"({"status":"ready","ready":true,"models":[)"
              R"({"id":"zeta","version":"2","taskType":"chat","status":"error"},)"
              R"({"id":"alpha","version":"1","taskType":"seqcls","status":"idle"},)"
              R"({"id":"mid","version":"","taskType":"zeroshot","status":"error"}],)"
              R"("served":{"local":0,"rejected":0}})");
    std::vector<ModelTableEntry> none_ready = table;
    // Turning off alpha, the one ready entry, must empty the list and not fall back to the others.
    none_ready[1].ready = false;
    EXPECT_FALSE(any_model_ready(none_ready));
    EXPECT_EQ(compact(model_list_body(none_ready)), R"({"object":"list","data":[]})");
}

TEST(ChatHelpers, LastUserMessageAndItsText) {
    // Returns a copy of the array, since the parsed value it belongs to is gone when the lambda
    // returns.
    auto messages = [](std::string_view text) { return *json::parse_json_text(text)->as_array(); };
    // Index 2 is the last object whose role is exactly "user". The later entries are an assistant
    // message, an array and an upper-case "USER", none of which may match.
    const auto chat = messages(
        R"([{"role":"system","content":"s"},{"role":"user","content":"first"},)"
        R"({"role":"user","content":[{"type":"text"}]},{"role":"assistant","content":"a"},)"
        R"(["role","user"],{"role":"USER","content":"x"}])");
    const json::Value* last = find_last_user_message(chat);
    ASSERT_NE(last, nullptr);
    // Compares addresses: the helper returns a pointer into the caller's array, so that array must
    // outlive it.
    EXPECT_EQ(last, &chat[2]);
    // The content part has a type but no text. The result is empty and the earlier "first" is not
    // used instead.
    EXPECT_EQ(message_content_text(*last), std::nullopt);
    EXPECT_EQ(message_content_text(chat[1]), "first");
    // The array is a temporary, so the returned pointer may only be tested for null here.
    EXPECT_EQ(find_last_user_message(messages(R"([{"role":"assistant"},{"role":null}])")), nullptr);
    EXPECT_EQ(find_last_user_message({}), nullptr);
    // A bare string is not a message, so even though it holds text it yields none.
    EXPECT_EQ(message_content_text(json::Value("text")), std::nullopt);
    EXPECT_EQ(message_content_text(*json::parse_json_text(R"({"role":"user"})")), std::nullopt);
}

}  // namespace
}  // namespace quil::records
