// A gtest fixture around the real program and the registry simulator: a simulator server with
// the pinned chain, the hub serving generated model files, waits on the WebSocket side, and the
// node's own files (trace, status, ledger) read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "models/model_files.hpp"
#include "node_world.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::run::testing {

class NodeWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        quil::testing::PinnedWorld::get().trust_both();
        m_port = sim().listen(
            {{"name", k_server}, {"tls", quil::testing::PinnedWorld::get().pinned_tls()}, {"http2", false}});
        m_base = "https://registry.quillon.ai:" + std::to_string(m_port);
        sim().fallback("POST", "/events", {{"status", 200}, {"json", json::object()}}, k_server);
        m_listening = true;
    }
    void TearDown() override {
        // Each test gets a fresh server: its scripts, records and WebSocket side start empty.
        if (m_listening) sim().command({{"op", "close"}, {"server", k_server}});
    }

    static constexpr const char* k_server = "node";

    static quil::testing::RegistrySim& sim() { return quil::testing::PinnedWorld::get().sim(); }

    // The simulator answers each command within its own limit, so a long wait is many short ones.
    static bool wait_for(const std::string& type, int count,
                         std::chrono::seconds limit = quil::testing::k_hang_deadline) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const json r = sim().command({{"op", "ws_wait"}, {"server", k_server}, {"type", type},
                                          {"count", count}, {"timeout_ms", 10000}});
            if (r.value("met", false)) return true;
        }
        return false;
    }

    static bool wait_for_connections(std::size_t count,
                                     std::chrono::seconds limit = quil::testing::k_hang_deadline) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const json record = sim().command({{"op", "ws_record"}, {"server", k_server}});
            if (record["connections"].size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
                           {"server", k_server},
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

    // The generated sequence classifier: small, quick to load, answers plain text.
    json classifier(const std::string& id) {
        const std::string root = models_root();
        json m = hub_model(id, root + "/onnx/seqcls",
                           {"config.json", "onnx/model.onnx", "tokenizer.json", "tokenizer_config.json"});
        m["taskType"] = "iab_classify";
        m["inferenceFramework"] = "onnx";
        m["inferenceKind"] = "sequence_classification";
        return m;
    }

    json chat_model(const std::string& id) {
        json m = hub_model(id, models_root() + "/gguf", {"chat.gguf"});
        m["taskType"] = "chat";
        m["inferenceFramework"] = "gguf";
        return m;
    }

    // An accepted registration at the simulator's WebSocket path.
    json accepted(const std::string& session_key, const json& models, const json& config,
                  const std::string& ws_path = "/ws/node") {
        return {{"status", 200},
                {"json",
                 {{"status", "ok"},
                  {"sessionKey", session_key},
                  {"wsUrl", "wss://registry.quillon.ai:" + std::to_string(m_port) + ws_path},
                  {"slmConfig", models},
                  {"transport", {{"sessionHeader", true}}},
                  {"configSettings", config}}}};
    }

    std::vector<std::string> program_env() const {
        return {"QUIL_DATA_DIR=" + m_data.path(), "QUIL_OPERATOR_KEY=" + std::string(k_operator_key),
                "QUIL_ENV=production",            "QUIL_REGISTRY_URL=" + m_base,
                "QUIL_LOCAL_API=false",           "QUIL_MAX_CPU_THREADS=2"};
    }

    // The registration bodies the simulator received, in order.
    static std::vector<json> registrations() {
        std::vector<json> out;
        for (const auto& r : sim().requests(k_server)) {
            if (r["path"] == "/register") out.push_back(json::parse(r["body"].get<std::string>(), nullptr, false));
        }
        return out;
    }

    // Every telemetry event the node posted so far.
    static std::vector<json> events() {
        std::vector<json> out;
        for (const auto& r : sim().requests(k_server)) {
            if (r["path"] != "/events") continue;
            const json batch = json::parse(r["body"].get<std::string>(), nullptr, false);
            if (batch.is_object() && batch.contains("events"))
                for (const auto& e : batch["events"]) out.push_back(e);
        }
        return out;
    }

    // The frames the node sent on the newest connection, parsed (what is not JSON left out).
    static std::vector<json> newest_frames() {
        const json record = sim().command({{"op", "ws_record"}, {"server", k_server}});
        std::vector<json> out;
        if (record["connections"].empty()) return out;
        for (const auto& m : record["connections"].back()["messages"]) {
            if (!m.is_string()) continue;
            json frame = json::parse(m.get<std::string>(), nullptr, false);
            if (!frame.is_discarded()) out.push_back(std::move(frame));
        }
        return out;
    }

    // The plain replies of the newest connection by request id.
    static std::map<std::string, json> replies_of_newest() {
        std::map<std::string, json> answers;
        for (const auto& frame : newest_frames()) {
            if (!frame.contains("requests")) continue;
            for (const auto& r : frame["requests"]) answers[r["requestId"]] = r;
        }
        return answers;
    }

    // The newest connection's first frame of a type ("hello"), or null.
    static json newest_frame(const std::string& type) {
        for (auto& frame : newest_frames()) {
            if (frame.is_object() && frame.value("type", "") == type) return frame;
        }
        return nullptr;
    }

    // A JSON file of the node's as an object; an empty one while it is missing or half there.
    static json object_in(const std::string& path) {
        json j = json::parse(read_text(path), nullptr, false);
        return j.is_object() ? j : json::object();
    }

    std::string trace() const { return read_text(m_data.path() + "/public/trace.log"); }
    // The service's whole status file (the public one leaves out the models' failures).
    json status() const {
        return object_in(m_data.path() + "/state/status.json");
    }
    json public_status() const {
        return object_in(m_data.path() + "/public/status.json");
    }
    json ledger() const {
        return object_in(m_data.path() + "/state/init-state.json");
    }
    std::string output() const { return read_text(m_data.path() + "/program.out"); }

    int m_port = 0;
    std::string m_base;
    bool m_listening = false;
    quil::testing::TempDir m_data;
};

}  // namespace quil::run::testing
