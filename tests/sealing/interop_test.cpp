// Sealed tasks and answers against an independent HPKE implementation (@hpke/core under node),
// playing the registry's side.
#include <gtest/gtest.h>

#include "peer_process.hpp"
#include "sealing/base64url.hpp"
#include "sealing/device_key.hpp"
#include "sealing/sealed_payload.hpp"

namespace quil::sealing {
namespace {

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        const auto node = testing::find_node();
        if (!node) GTEST_SKIP() << "node is not installed: the HPKE interoperation test needs it";
        peer = std::make_unique<testing::PeerProcess>(*node);
        ASSERT_EQ(peer->error(), "");
        key = *DeviceKey::generate();
    }
    std::unique_ptr<testing::PeerProcess> peer;
    std::shared_ptr<const DeviceKey> key;
};

std::string padded_task(const std::string& json, std::size_t zeros) {
    std::string out = json;
    out.push_back(static_cast<char>(0x80));
    out.append(zeros, '\0');
    return out;
}

TEST_F(Interop, PeerSealsTasksWeOpenAndOpensAnswersWeSeal) {
    const std::string device_id = device_id_from_public_key(key->public_key());
    const std::string key_id = key_id_of(key->public_key());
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
        auto opened = open_sealed_payload(
            *key, key_id, {frame["v"].get<std::uint64_t>(), enc, ct, frame_key_id, request_id},
            task_info(device_id, testing::bytes("session-key")));
        ASSERT_TRUE(opened) << size << ": " << open_failure_text(opened.error());
        EXPECT_EQ(opened->text(), json);

        const std::string reply = "{\"answer\":\"" + std::string(size, 'y') + "\"}";
        auto sealed = seal_payload(SecretBytes(reply.begin(), reply.end()), request_id,
                                   opened->response_key);
        ASSERT_TRUE(sealed);
        const auto back = peer->ask({{"op", "open_answer"},
                                     {"requestId", request_id},
                                     {"nonce", sealed->nonce},
                                     {"ct", sealed->ct}});
        ASSERT_EQ(back["ok"], true) << back.dump();
        EXPECT_EQ(back["json"], reply);
        EXPECT_EQ(back["paddedLength"], padded_length(reply.size()));

        std::string flipped = request_id;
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
