// The real program against the registry simulator, as an operator would run it: it registers,
// downloads and checks its assigned models from the hub, loads them, says hello, answers plain
// and sealed tasks, and stops on SIGTERM with its clean stop recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "../sealing/peer_process.hpp"
#include "node_fixture.hpp"
#include "sealing/base64url.hpp"

namespace quil::run {
namespace {

using namespace quil::run::testing;

class NodeRun : public NodeWorld {
  protected:
    void SetUp() override {
        NodeWorld::SetUp();
        if (IsSkipped()) return;
        const auto node = quil::testing::find_node();
        if (!node) GTEST_SKIP() << "node is not installed: the sealed tasks need the HPKE peer";
        m_peer = std::make_unique<quil::testing::PeerProcess>(*node);
        if (!m_peer->error().empty()) GTEST_SKIP() << m_peer->error();
    }

    json m_register_answer;
    std::unique_ptr<quil::testing::PeerProcess> m_peer;
};

TEST_F(NodeRun, RegistersLoadsItsModelsAnswersPlainAndSealedTasksAndStopsCleanly) {
    ASSERT_FALSE(models_root().empty());
    const json cls = classifier("cls");
    const json chat = chat_model("chat");

    const std::string ws_path = "/ws/node";
    sim().command({{"op", "ws_accept"}, {"server", "node"}, {"path", ws_path}, {"ack", {{"mode", "match"}}}});
    m_register_answer = {{"status", 200},
                         {"json",
                          {{"status", "ok"},
                           {"sessionKey", "sk-node-1"},
                           {"wsUrl", "wss://registry.quillon.ai:" + std::to_string(m_port) + ws_path},
                           {"slmConfig", {cls, chat}},
                           {"sealing", {{"accepted", true}, {"suite", "hpke-p256-sha256-aes256gcm"}}},
                           {"transport", {{"sessionHeader", true}}},
                           // The heat and load guard would hold tasks back while the rest of the
                           // test suite keeps the processors busy; the registry turns it off.
                           {"configSettings", {{"native", {{"guardrails", {{"thermal", {{"enabled", false}}}}}}}}}}}};
    sim().script("POST", "/register", json::array({m_register_answer}), "node");

    Node program(m_data.path(), program_env());
    ASSERT_TRUE(program.started());

    // Ready: the hello arrived and was acknowledged.
    ASSERT_TRUE(wait_for("hello", 1))
        << read_text(m_data.path() + "/program.out") << read_text(m_data.path() + "/public/trace.log");

    const json registered = sim().requests("node");
    json body;
    for (const auto& r : registered) {
        if (r["path"] == "/register") body = json::parse(r["body"].get<std::string>());
    }
    ASSERT_TRUE(body.contains("device")) << registered.dump();
    const std::string device_id = body["deviceId"];
    const std::string public_key = body["device"]["sealing"]["publicKey"];

    // Sealed delivery is in force: a plain batch is refused, a sealed one is answered sealed.
    const json plain_batch = {{"type", "task"},
                              {"sessionKey", "sk-node-1"},
                              {"requests",
                               {{{"requestId", "p-1"}, {"modelId", "cls"}, {"input", {{"text", "a fine day for a walk"}}}},
                                {{"requestId", "p-2"}, {"modelId", "chat"}, {"input", {{"text", "Say hello."}}}}}}};
    sim().command({{"op", "ws_send"}, {"server", "node"}, {"text", plain_batch.dump()}});
    // The batch, the 0x80 marker and zeros up to a padded length, as the registry seals it.
    std::string plaintext =
        json{{"sessionKey", "sk-node-1"},
             {"requests", {{{"requestId", "s-1"}, {"modelId", "cls"}, {"input", {{"text", "sealed words"}}}}}}}
            .dump();
    plaintext.push_back(static_cast<char>(0x80));
    plaintext.append(1024 - plaintext.size(), '\0');
    const json sealed = m_peer->ask({{"op", "seal_task"},
                                     {"publicKey", public_key},
                                     {"deviceId", device_id},
                                     {"sessionKey", "sk-node-1"},
                                     {"requestId", "s-1"},
                                     {"plaintext", sealing::base64url_encode(std::span(
                                                       reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                       plaintext.size()))}});
    ASSERT_TRUE(sealed.contains("frame")) << sealed.dump();
    json frame = sealed["frame"];
    frame["type"] = "sealed";
    sim().command({{"op", "ws_send"}, {"server", "node"}, {"text", frame.dump()}});
    EXPECT_TRUE(wait_for("reply", 1) && wait_for("sealed_result", 1))
        << read_text(m_data.path() + "/public/trace.log");
    auto answers = replies_of_newest();
    ASSERT_TRUE(answers.count("p-1"));
    EXPECT_EQ(answers["p-1"]["errorMessage"], "degraded");
    const json sealed_reply = newest_frame("sealed_result");
    ASSERT_TRUE(sealed_reply.is_object() && sealed_reply.contains("ct"))
        << json(newest_frames()).dump();
    const json opened = m_peer->ask({{"op", "open_answer"},
                                     {"requestId", "s-1"},
                                     {"nonce", sealed_reply["nonce"]},
                                     {"ct", sealed_reply["ct"]}});
    ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
    const json inner = json::parse(opened["json"].get<std::string>());
    EXPECT_EQ(inner["requests"][0]["requestId"], "s-1");
    EXPECT_FALSE(inner["requests"][0]["error"].get<bool>()) << inner.dump();
    const json sealed_label = inner["requests"][0]["response"];

    // The registry asks for a new registration and this time does not seal: plain tasks on both
    // models are answered, the classifier's the same way it answered sealed.
    json second = m_register_answer;
    second["json"].erase("sealing");
    second["json"]["sessionKey"] = "sk-node-2";
    sim().script("POST", "/register", json::array({second}), "node");
    sim().command({{"op", "ws_send"}, {"server", "node"}, {"text", R"({"type":"reregister","delay_jitter_ms":0})"}});
    ASSERT_TRUE(wait_for_connections(2))
        << read_text(m_data.path() + "/public/trace.log");
    ASSERT_TRUE(wait_for("hello", 1));
    json plain2 = plain_batch;
    plain2["sessionKey"] = "sk-node-2";
    plain2["requests"][0]["input"]["text"] = "sealed words";
    sim().command({{"op", "ws_send"}, {"server", "node"}, {"text", plain2.dump()}});
    EXPECT_TRUE(wait_for("reply", 1))
        << read_text(m_data.path() + "/public/trace.log");
    answers = replies_of_newest();
    ASSERT_TRUE(answers.count("p-1") && answers.count("p-2")) << read_text(m_data.path() + "/public/trace.log");
    EXPECT_FALSE(answers["p-1"]["error"].get<bool>()) << answers["p-1"].dump();
    EXPECT_EQ(answers["p-1"]["response"], sealed_label);
    EXPECT_FALSE(answers["p-2"]["error"].get<bool>()) << answers["p-2"].dump();
    EXPECT_FALSE(answers["p-2"]["response"]["text"].get<std::string>().empty()) << answers["p-2"].dump();

    EXPECT_EQ(program.stop(k_hang_deadline), 0) << read_text(m_data.path() + "/program.out");
    const json ledger = json::parse(read_text(m_data.path() + "/state/init-state.json"));
    EXPECT_EQ(ledger["clean_shutdown"], "host_stop") << ledger.dump();
    const std::string trace = read_text(m_data.path() + "/public/trace.log");
    EXPECT_NE(trace.find("connected and acknowledged"), std::string::npos);
    EXPECT_EQ(trace.find(std::string(k_operator_key)), std::string::npos);
    // The owner allows two threads (QUIL_MAX_CPU_THREADS): the chat model got no more, however
    // many task slots the machine's cores give.
    const std::string loaded = "llama.cpp: chat.gguf (0 MB) on the CPU, ";
    const auto at = trace.find(loaded);
    ASSERT_NE(at, std::string::npos) << trace;
    const int threads = std::atoi(trace.c_str() + at + loaded.size());
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, 2) << trace.substr(at, 120);
}

}  // namespace
}  // namespace quil::run
