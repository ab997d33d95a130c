// Sealed tasks and answers against an independent HPKE implementation (@hpke/core under node),
// playing the registry's side.
#include <gtest/gtest.h>

#include "peer_process.hpp"
#include "recording_log.hpp"
#include "records/json/json.hpp"
#include "sealing/base64url.hpp"
#include "sealing/device_key.hpp"
#include "sealing/sealed_payload.hpp"
#include "sealing/sealed_task.hpp"

namespace quil::sealing {
namespace {

// Each test has its own node process and its own fresh device key, so no key or peer state passes
// from one test to another.
class Interop : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto node = testing::find_node();
        // The skip returns from SetUp with peer and key still null. That does no harm, because
        // gtest does not run the test body after a skip or a fatal failure in SetUp.
        if (!node) GTEST_SKIP() << "node is not installed: the HPKE interoperation test needs it";
        peer = std::make_unique<testing::PeerProcess>(*node);
        ASSERT_EQ(peer->error(), "");
        key = *DeviceKey::generate();
    }
    std::unique_ptr<testing::PeerProcess> peer;
    std::shared_ptr<const DeviceKey> key;
};

// Pads as the registry's side does: the text, one 0x80 byte, then zeros. "ab" with two zeros
// becomes 61 62 80 00 00. The marker is there even with no zeros, so the end of the text can be
// found by going back over the zeros to it.
std::string padded_task(const std::string& json, std::size_t zeros) {
    std::string out = json;
    out.push_back(static_cast<char>(0x80));
    out.append(zeros, '\0');
    return out;
}

// Takes each size both ways: the peer seals a task that is opened here, then an answer sealed here
// with the response key from that opening is opened by the peer.
TEST_F(Interop, PeerSealsTasksWeOpenAndOpensAnswersWeSeal) {
    const std::string device_id = device_id_from_public_key(key->public_key());
    const std::string key_id = key_id_of(key->public_key());
    // The sizes lie on both sides of 512 once padded. 511 takes the marker and 511 % 7 = 0 zeros,
    // 512 bytes in all; 512 takes the marker and one zero, 514 in all. Size 0 covers an empty
    // text.
    const std::size_t sizes[] = {0, 1, 100, 511, 512, 4000, 70000};
    int n = 0;
    for (const std::size_t size : sizes) {
        const std::string request_id = "req-" + std::to_string(n++);
        const std::string body(size, 'x');
        const std::string json = size == 0 ? "" : body;
        nlohmann::json cmd = {
            {"op", "seal_task"},
            {"publicKey", base64url_encode(key->public_key())},
            {"deviceId", device_id},
            {"sessionKey", "session-key"},
            {"requestId", request_id},
            {"plaintext", base64url_encode(testing::bytes(padded_task(json, size % 7)))},
            {"keyId", key_id},
        };
        const auto answer = peer->ask(cmd);
        ASSERT_TRUE(answer.contains("frame")) << answer.dump();
        const auto& frame = answer["frame"];
        const std::string enc = frame["enc"];
        const std::string ct = frame["ct"];
        const std::string frame_key_id = frame["keyId"];
        // The info is built here from the device id and the session key, not taken from the peer.
        // HPKE mixes it into the key schedule, so opening works only if both sides put together
        // the same bytes.
        auto opened = open_sealed_payload(
            *key, key_id, {frame["v"].get<std::uint64_t>(), enc, ct, frame_key_id, request_id},
            task_info(device_id, testing::bytes("session-key")));
        ASSERT_TRUE(opened) << size << ": " << open_failure_text(opened.error());
        // The marker and the zeros must be gone and nothing else, down to an empty text for size
        // 0.
        EXPECT_EQ(opened->text(), json);

        const std::string reply = "{\"answer\":\"" + std::string(size, 'y') + "\"}";
        // seal_payload empties the string it is given, so it gets a copy and reply stays whole for
        // the comparison with what the peer opened.
        std::string reply_text = reply;
        auto sealed = seal_payload(reply_text, request_id, opened->response_key);
        EXPECT_TRUE(reply_text.empty());
        ASSERT_TRUE(sealed);
        const auto back = peer->ask({{"op", "open_answer"},
                                     {"requestId", request_id},
                                     {"nonce", sealed->nonce},
                                     {"ct", sealed->ct}});
        ASSERT_EQ(back["ok"], true) << back.dump();
        EXPECT_EQ(back["json"], reply);
        // The peer reports the length it found before taking the padding off. The answer is 13
        // bytes longer than size, so size 0 still gives 13 bytes to pad.
        EXPECT_EQ(back["paddedLength"], padded_length(reply.size()));

        std::string flipped = request_id;
        // Turns the first letter from r (0x72) into s (0x73). Nonce and ciphertext stay as they
        // were, so the id alone can cause the refusal.
        flipped[0] ^= 0x01;
        const auto refused = peer->ask({{"op", "open_answer"},
                                        {"requestId", request_id},
                                        {"aad", flipped},
                                        {"nonce", sealed->nonce},
                                        {"ct", sealed->ct}});
        EXPECT_EQ(refused["ok"], false) << "one bit of the request id changes the answer's key";
    }
}

}  // namespace
}  // namespace quil::sealing

namespace quil::sealing {
namespace {

json::Value parse(const std::string& text) {
    json::Reader r(text);
    json::Value v;
    EXPECT_TRUE(r.read_value(v) && r.finish()) << text;
    return v;
}

// The same exchange one level up: whole batches, frames and envelopes in place of bare payloads,
// using the code that reads and writes them.
TEST_F(Interop, SealedTaskFramesAndAnswersEndToEnd) {
    const std::string device_id = device_id_from_public_key(key->public_key());
    const std::string key_id = key_id_of(key->public_key());
    // The session key must be the one the peer seals with below, and it also stands in the batch
    // itself.
    TaskContext context{device_id, platform::LockedBuffer::copy_of(std::string_view("sk-1"))};
    TaskCounters counters;
    testing::RecordingLog log;
    const SealKey seal_key{*key, key_id};

    int n = 0;
    for (const std::size_t size : {0u, 10u, 600u, 100000u}) {
        const std::string request_id = "task-" + std::to_string(n++);
        const std::string batch_json =
            R"({"deviceId":")" + device_id + R"(","sessionKey":"sk-1","requests":[{"requestId":")" +
            request_id + R"(","modelId":"m","input":")" + std::string(size, 'q') + R"("}]})";
        std::string padded = batch_json + '\x80' + std::string(size % 5, '\0');
        const auto sealed_task =
            peer->ask({{"op", "seal_task"},
                       {"publicKey", base64url_encode(key->public_key())},
                       {"deviceId", device_id},
                       {"sessionKey", "sk-1"},
                       {"requestId", request_id},
                       {"plaintext", base64url_encode(testing::bytes(padded))}});
        ASSERT_TRUE(sealed_task.contains("frame")) << sealed_task.dump();
        // The peer's answer is an nlohmann value, so it is written out as text and parsed again
        // into the json::Value that the frame reader takes.
        const auto frame = records::read_sealed_task_frame(parse(sealed_task["frame"].dump()));
        ASSERT_TRUE(frame) << frame.error().chain_text();
        // The command above names no keyId, so the frame has none and must open without it; the
        // other test covers a frame that names its key.
        EXPECT_FALSE(frame->key_id);

        auto opened = open_sealed_task(seal_key, *frame, context, counters, log);
        ASSERT_TRUE(opened) << log.entries().back().field("reason");
        // Compared byte for byte, which is why batch_json is built without spaces: writing the
        // parsed batch compactly must give back the same text and the same member order.
        EXPECT_EQ(json::to_text(opened->batch, json::Layout::Compact), batch_json);

        ReplyBatch reply;
        reply.device_id = device_id;
        reply.session_key = "sk-1";
        RequestResult result;
        result.request_id = request_id;
        result.model_id = "m";
        result.model_version = "1";
        json::Object output;
        output.insert("text", json::Value(std::string(size, 'a')));
        result.response = json::Value(std::move(output));
        result.processing_time = 12;
        reply.requests.push_back(std::move(result));
        std::string expected_plain;
        // Written out before sealing, this is the exact text the peer has to find inside the
        // answer.
        write_reply_batch(reply, expected_plain);

        auto answer = seal_response(reply, opened->request_id, opened->response_key, context);
        ASSERT_TRUE(answer);
        const std::string envelope = json::to_text(
            records::build_sealed_envelope_json(*answer, std::nullopt), json::Layout::Compact);
        // The peer gets its values from the parsed envelope, not from the answer object, so a
        // wrong field name or encoding in the envelope would show up here.
        const auto envelope_json = nlohmann::json::parse(envelope);
        EXPECT_EQ(envelope_json["deviceId"], device_id);
        const auto opened_answer = peer->ask({{"op", "open_answer"},
                                              {"requestId", envelope_json["requestId"]},
                                              {"nonce", envelope_json["nonce"]},
                                              {"ct", envelope_json["ct"]}});
        ASSERT_EQ(opened_answer["ok"], true) << opened_answer.dump();
        EXPECT_EQ(opened_answer["json"], expected_plain);
    }
    // One counter serves all four rounds, so a failure counted in any of them is seen here.
    EXPECT_EQ(counters.open_failures.load(), 0u);
}

}  // namespace
}  // namespace quil::sealing
