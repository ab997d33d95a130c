// The real program against the registry simulator, as an operator would run it: it registers,
// downloads and checks its assigned models from the hub, loads them, says hello, answers plain
// and sealed tasks, and stops on SIGTERM with its clean stop recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "../sealing/peer_process.hpp"
#include "models/model_files.hpp"
#include "node_world.hpp"
#include "sealing/base64url.hpp"

extern char** environ;

namespace quil::run {
namespace {

using nlohmann::json;
using quil::testing::PinnedWorld;

using namespace quil::run::testing;

class NodeRun : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        const auto node = quil::testing::find_node();
        if (!node) GTEST_SKIP() << "node is not installed: the sealed tasks need the HPKE peer";
        m_peer = std::make_unique<quil::testing::PeerProcess>(*node);
        if (!m_peer->error().empty()) GTEST_SKIP() << m_peer->error();
        PinnedWorld::get().trust_both();
        m_port = sim().listen({{"name", "node"}, {"tls", PinnedWorld::get().pinned_tls()}, {"http2", false}});
        m_base = "https://registry.quillon.ai:" + std::to_string(m_port);
    }

    static quil::testing::RegistrySim& sim() { return PinnedWorld::get().sim(); }

    // The simulator answers each command within its own limit, so a long wait is many short ones.
    static bool wait_for(const std::string& type, int count, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const json r = sim().command({{"op", "ws_wait"}, {"server", "node"}, {"type", type},
                                          {"count", count}, {"timeout_ms", 10000}});
            if (r.value("met", false)) return true;
        }
        return false;
    }

    // Serves the files of a model folder from the hub and describes them for the registry.
    json hub_model(const std::string& id, const std::string& folder,
                   const std::vector<std::string>& files) {
        json required = json::array();
        for (const auto& name : files) {
            const std::string path = folder + "/" + name;
            const auto digests = models::digest_file(path);
            EXPECT_TRUE(digests) << path;
            sim().command({{"op", "hub_file"},
                           {"server", "node"},
                           {"path", "/hub/" + id + "/" + name},
                           {"file", path}});
            required.push_back({{"type", "file"}, {"name", name}, {"md5", digests->md5},
                                {"sha256", digests->sha256}});
        }
        return {{"modelId", id},
                {"modelVersion", "1"},
                {"modelUrl", m_base + "/hub/" + id},
                {"requiredFiles", required}};
    }

    static bool wait_for_connections(std::size_t count, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const json record = sim().command({{"op", "ws_record"}, {"server", "node"}});
            if (record["connections"].size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // The plain replies of the newest connection by request id; its sealed answer is kept.
    std::map<std::string, json> replies_of_newest() {
        const json record = sim().command({{"op", "ws_record"}, {"server", "node"}});
        m_last_record = record;
        std::map<std::string, json> answers;
        for (const auto& m : record["connections"].back()["messages"]) {
            if (!m.is_string()) continue;
            const json frame = json::parse(m.get<std::string>(), nullptr, false);
            if (frame.is_discarded()) continue;
            if (frame.contains("requests")) {
                for (const auto& r : frame["requests"]) answers[r["requestId"]] = r;
            }
            if (frame.value("type", "") == "sealed_result") m_sealed_reply = frame;
        }
        return answers;
    }

    json m_register_answer;
    json m_last_record;
    json m_sealed_reply;
    std::unique_ptr<quil::testing::PeerProcess> m_peer;
    int m_port = 0;
    std::string m_base;
    quil::testing::TempDir m_data;
};

TEST_F(NodeRun, RegistersLoadsItsModelsAnswersPlainAndSealedTasksAndStopsCleanly) {
    const std::string root = models_root();
    ASSERT_FALSE(root.empty());
    json cls = hub_model("cls", root + "/onnx/seqcls",
                         {"config.json", "onnx/model.onnx", "tokenizer.json", "tokenizer_config.json"});
    cls["taskType"] = "iab_classify";
    cls["inferenceFramework"] = "onnx";
    cls["inferenceKind"] = "sequence_classification";
    json chat = hub_model("chat", root + "/gguf", {"chat.gguf"});
    chat["taskType"] = "chat";
    chat["inferenceFramework"] = "gguf";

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
    sim().fallback("POST", "/events", {{"status", 200}, {"json", json::object()}}, "node");

    Node program(m_data.path(),
                 {"QUIL_DATA_DIR=" + m_data.path(), "QUIL_OPERATOR_KEY=" + std::string(k_operator_key),
                  "QUIL_ENV=production", "QUIL_REGISTRY_URL=" + m_base, "QUIL_LOCAL_API=false",
                  "QUIL_MAX_CPU_THREADS=2"});
    ASSERT_TRUE(program.started());

    // Ready: the hello arrived and was acknowledged.
    ASSERT_TRUE(wait_for("hello", 1, std::chrono::seconds(240)))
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
    EXPECT_TRUE(wait_for("reply", 1, std::chrono::seconds(120)) &&
                wait_for("sealed_result", 1, std::chrono::seconds(120)))
        << read_text(m_data.path() + "/public/trace.log");
    auto answers = replies_of_newest();
    ASSERT_TRUE(answers.count("p-1"));
    EXPECT_EQ(answers["p-1"]["errorMessage"], "degraded");
    ASSERT_TRUE(m_sealed_reply.contains("ct")) << m_last_record["connections"].back()["messages"].dump();
    const json opened = m_peer->ask({{"op", "open_answer"},
                                     {"requestId", "s-1"},
                                     {"nonce", m_sealed_reply["nonce"]},
                                     {"ct", m_sealed_reply["ct"]}});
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
    ASSERT_TRUE(wait_for_connections(2, std::chrono::seconds(120)))
        << read_text(m_data.path() + "/public/trace.log");
    ASSERT_TRUE(wait_for("hello", 1, std::chrono::seconds(120)));
    json plain2 = plain_batch;
    plain2["sessionKey"] = "sk-node-2";
    plain2["requests"][0]["input"]["text"] = "sealed words";
    sim().command({{"op", "ws_send"}, {"server", "node"}, {"text", plain2.dump()}});
    EXPECT_TRUE(wait_for("reply", 1, std::chrono::seconds(120)))
        << read_text(m_data.path() + "/public/trace.log");
    answers = replies_of_newest();
    ASSERT_TRUE(answers.count("p-1") && answers.count("p-2")) << read_text(m_data.path() + "/public/trace.log");
    EXPECT_FALSE(answers["p-1"]["error"].get<bool>()) << answers["p-1"].dump();
    EXPECT_EQ(answers["p-1"]["response"], sealed_label);
    EXPECT_FALSE(answers["p-2"]["error"].get<bool>()) << answers["p-2"].dump();
    EXPECT_FALSE(answers["p-2"]["response"]["text"].get<std::string>().empty()) << answers["p-2"].dump();

    EXPECT_EQ(program.stop(std::chrono::seconds(60)), 0) << read_text(m_data.path() + "/program.out");
    const json ledger = json::parse(read_text(m_data.path() + "/state/init-state.json"));
    EXPECT_EQ(ledger["clean_shutdown"], "host_stop") << ledger.dump();
    const std::string trace = read_text(m_data.path() + "/public/trace.log");
    EXPECT_NE(trace.find("connected and acknowledged"), std::string::npos);
    EXPECT_EQ(trace.find(std::string(k_operator_key)), std::string::npos);
}

}  // namespace
}  // namespace quil::run
