// Real clients against the local API over real models: the official openai package lists the
// models, gets a chat completion from a GGUF model, with and without a stream, and an inference
// from an ONNX model; curl
// gets the health check and an inference. The API runs over a real protected area holding the
// generated test models.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "../protected/area_support.hpp"
#include "api_server.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/onnx/runtime.hpp"
#include "records/json/reader.hpp"

namespace quil::status {
namespace {

namespace fs = std::filesystem;
using protected_area::testing::compact;
using protected_area::testing::parse;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    ::pclose(pipe);
    return out;
}

std::vector<json::Value> json_lines(const std::string& text) {
    std::vector<json::Value> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) out.push_back(parse(std::string_view(text).substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

records::ModelSpec spec_for(std::string key, const fs::path& dir, std::string task_type) {
    records::ModelSpec spec;
    spec.key = std::move(key);
    spec.dir = dir;
    spec.task_type = std::move(task_type);
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) spec.files.push_back(fs::relative(e.path(), dir).generic_string());
    return spec;
}

class RealClients : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(quil::onnx::load_onnx_runtime(QUIL_RUNTIME_DIR, records::RuntimeVariant::Cpu));
        quil::engine::remember_runtime_selection(
            {(fs::path(QUIL_RUNTIME_DIR) / "llama/cpu").string(), {"none", 0, ""}});
    }
    void SetUp() override {
        const fs::path client = fs::path(QUIL_TEST_SOURCE_DIR) / "tools/openai-client";
        if (!fs::exists(client / "node_modules/openai"))
            GTEST_SKIP() << "run scripts/setup.sh (npm ci in tools/openai-client) first";
        protected_area::AreaParts parts;
        parts.host = engine::new_engine_host(records::Accelerator::cpu(), 1);
        parts.device_key = *sealing::DeviceKey::generate();
        parts.log = std::make_shared<quil::testing::RecordingLog>();
        auto spawned = protected_area::spawn_protected_area(std::move(parts));
        ASSERT_TRUE(spawned);
        area.emplace(std::move(*spawned));
        const fs::path models_dir(QUIL_TEST_MODELS_DIR);
        auto cls = area->load(spec_for("cls@1", models_dir / "onnx/seqcls", "iab_classify"),
                              parse(R"({"text":"a fine day for a walk"})"), false);
        ASSERT_TRUE(cls) << cls.error().chain_text();
        records::ModelSpec chat = spec_for("chat@1", models_dir / "gguf", "chat");
        chat.files = {"chat.gguf"};
        chat.inference_framework = "GGUF";
        auto llama = area->load(chat, parse(R"({"text":"Say hello."})"), true);
        ASSERT_TRUE(llama) << llama.error().chain_text();
        models->replace({{"cls", "1", "iab_classify", true}, {"chat", "1", "chat", true}});
        server.emplace(*area, std::string("local-secret"), state, models, LocalApiLimits{},
                       system_clock());
        base = "http://127.0.0.1:" + std::to_string(server->port);
        client_script = (client / "client.mjs").string();
    }
    void TearDown() override {
        server.reset();
        protected_area::testing::stop_area(area);
    }

    std::optional<protected_area::ProtectedArea> area;
    std::shared_ptr<lifecycle::RuntimeState> state = lifecycle::RuntimeState::create();
    std::shared_ptr<LocalModelTable> models = std::make_shared<LocalModelTable>();
    std::optional<testing::ApiServer> server;
    std::string base;
    std::string client_script;
};

TEST_F(RealClients, OpenAiPackageListsModelsChatsWithGgufAndInfersWithOnnx) {
    // The same inputs straight through the protected area, for the expected answers.
    auto direct_chat = area->await_protected_reply("chat@1", parse(R"({"text":"Say hello."})"));
    ASSERT_TRUE(direct_chat && *direct_chat);
    auto direct_cls = area->await_protected_reply("cls@1", parse(R"({"text":"a fine day"})"));
    ASSERT_TRUE(direct_cls && *direct_cls);

    const auto lines = json_lines(run("node " + client_script + " " + base +
                                      " local-secret models 'chat:chat:Say hello.' "
                                      "'infer:cls:a fine day' 'stream:chat:Say hello.' 2>&1"));
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines)
        ASSERT_TRUE(line.get("ok")->as_bool().value_or(false)) << compact(line);
    EXPECT_EQ(
        compact(*lines[0].get("result")),
        R"([{"id":"cls","object":"model","owned_by":"quillon","version":"1","task_type":"iab_classify"},{"id":"chat","object":"model","owned_by":"quillon","version":"1","task_type":"chat"}])");
    const json::Value& chat = *lines[1].get("result");
    EXPECT_EQ(*chat.get("model")->as_string(), "chat");
    const json::Value* text = (*direct_chat)->output.get("text");
    ASSERT_TRUE(text && text->is_string());
    EXPECT_EQ(*(*chat.get("choices")->as_array())[0].get("message")->get("content")->as_string(),
              *text->as_string());
    EXPECT_EQ(compact(*lines[2].get("result")->get("response")), compact((*direct_cls)->output));
    // Asked for as a stream, the same text comes in chunks that the package reads, and ends.
    const json::Value& streamed = *lines[3].get("result");
    EXPECT_EQ(*streamed.get("text")->as_string(), *text->as_string()) << compact(streamed);
    EXPECT_GE(streamed.get("chunks")->as_u64().value_or(0), 1u) << compact(streamed);
    EXPECT_EQ(compact(*streamed.get("finishReason")), "\"stop\"");

    // A wrong key is refused as the package reports it.
    const auto refused = json_lines(run("node " + client_script + " " + base + " wrong models"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].get("status")->as_u64(), 401u);
}

TEST_F(RealClients, CurlGetsHealthAndInference) {
    const auto health = run("curl -s -w '\\n%{http_code}' " + base + "/healthz");
    EXPECT_TRUE(health.ends_with("\n200")) << health;
    EXPECT_TRUE(health.starts_with(R"({"status":"ready","ready":true,)")) << health;
    const auto infer =
        run("curl -s -D - -H 'Authorization: Bearer local-secret' "
            "-H 'content-type: application/json' "
            "--data '{\"model\":\"cls\",\"text\":\"a fine day\"}' " +
            base + "/infer");
    EXPECT_NE(infer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << infer;
    EXPECT_NE(infer.find("x-ql-processing-ms: "), std::string::npos) << infer;
    EXPECT_NE(infer.find(R"({"model":"cls","taskType":"iab_classify","response":)"),
              std::string::npos)
        << infer;
}

}  // namespace
}  // namespace quil::status
