// The protected area with real models: an ONNX classifier, an ONNX zero-shot classifier and a
// GGUF chat model loaded through the area, a plain batch across them, a sealed task from the
// independent HPKE peer, and the model requests' effects.
#include <gtest/gtest.h>

#include <filesystem>

#include "../sealing/peer_process.hpp"
#include "area_support.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "engine/onnx/runtime.hpp"
#include "sealing/base64url.hpp"

namespace quil::protected_area {
namespace {

namespace fs = std::filesystem;
using namespace quil::protected_area::testing;

// Runs a protected area on real ONNX and GGUF models instead of scripted engines. Each test starts
// with a new key, host and area in which chat@1, cls@1 and zs@2 are already loaded. One
// six-request batch is sent both plain and sealed, mixing requests that succeed with one that
// lacks its categories and one whose version is not loaded. In the plain test the expected answers
// come from asking the models directly through the same area first, so no model output is written
// down here. Later steps reload, pool and unload the models and check what the same requests then
// get.
class AreaWithModels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Runs once for the suite and before the first SetUp, whose ONNX loads need the runtime in
        // place.
        ASSERT_TRUE(quil::onnx::load_onnx_runtime(QUIL_RUNTIME_DIR, records::RuntimeVariant::Cpu));
        const fs::path llama_dir = fs::path(QUIL_RUNTIME_DIR) / "llama/cpu";
        // Recorded here so that the CPU llama directory is already chosen when SetUp loads the
        // GGUF model.
        quil::onnx::remember_runtime_selection({llama_dir.string(), {"none", 0, ""}});
    }
    void SetUp() override {
        key = *sealing::DeviceKey::generate();
        AreaParts parts;
        parts.host = engine::new_engine_host(records::Accelerator::cpu(), 1);
        // The fixture keeps its own reference to the key, because the sealed test must seal for
        // the public half of exactly this key.
        parts.device_key = key;
        parts.log = log;
        parts.build_pool = scripted_pools(pools);
        auto spawned = spawn_protected_area(std::move(parts));
        ASSERT_TRUE(spawned);
        area.emplace(std::move(*spawned));
        const fs::path models(QUIL_TEST_MODELS_DIR);
        // One sample serves both ONNX loads. The zero-shot model needs the categories, as a
        // request without them is answered with an error; the plain classifier loads with them
        // present too.
        const json::Value sample = parse(R"({"text":"a fine day for a walk","categories":["a","b"]})");
        auto cls = area->load(spec_for("cls@1", models / "onnx/seqcls", "iab_classify"), sample,
                              false);
        ASSERT_TRUE(cls) << cls.error().chain_text();
        auto zs = area->load(spec_for("zs@2", models / "onnx/zeroshot", "classification"), sample,
                             false);
        ASSERT_TRUE(zs) << zs.error().chain_text();
        // For the GGUF model the file and the framework are set on top of what spec_for fills in;
        // the kind name checked below shows that the llama engine was picked.
        records::ModelSpec chat = spec_for("chat@1", models / "gguf", "chat");
        chat.files = {"chat.gguf"};
        chat.inference_framework = "GGUF";
        auto llama = area->load(chat, parse(R"({"text":"Say hello."})"), true);
        ASSERT_TRUE(llama) << llama.error().chain_text();
        EXPECT_EQ(llama->kind_name, "llama_cpp");
    }

    void TearDown() override { stop_area(area); }

    std::shared_ptr<PoolScript> pools = std::make_shared<PoolScript>();
    std::shared_ptr<const sealing::DeviceKey> key;
    // Shared with the area, so a test can read the messages while the area is still running.
    std::shared_ptr<quil::testing::RecordingLog> log =
        std::make_shared<quil::testing::RecordingLog>();
    // Empty until SetUp has loaded the runtime-dependent parts and spawned the area, then filled
    // by a move.
    std::optional<ProtectedArea> area;
};

// Each row covers one way of finding a model. r1 names chat version 1 exactly; r2 leaves the
// version out and r6 gives an empty one, and both still reach the loaded version 1. r4 finds zs@2
// but has no categories, and r5 asks for cls version 7, which is not loaded.
constexpr std::string_view k_batch = R"({"sessionKey":"sk-1","requests":[
    {"requestId":"r1","modelId":"chat","modelVersion":"1","input":{"text":"Say hello."}},
    {"requestId":"r2","modelId":"cls","input":{"text":"a fine day for a walk"}},
    {"requestId":"r3","modelId":"zs","modelVersion":"2","input":{"text":"a fine day","categories":["walk","swim"]}},
    {"requestId":"r4","modelId":"zs","modelVersion":"2","input":{"text":"no categories"}},
    {"requestId":"r5","modelId":"cls","modelVersion":"7","input":{"text":"x"}},
    {"requestId":"r6","modelId":"chat","modelVersion":"","input":{"text":"Say hello."}}]})";

TEST_F(AreaWithModels, PlainBatchAcrossOnnxAndGgufModels) {
    // The same inputs straight through the models, for the expected answers.
    const auto direct = [&](const char* model_key, const char* input) {
        auto r = area->await_protected_reply(model_key, parse(input));
        EXPECT_TRUE(r && *r);
        return compact((*r)->output);
    };
    // Asked for before the batch runs, so the comparison below is between two separate runs of the
    // same model on the same input.
    const std::string chat = direct("chat@1", R"({"text":"Say hello."})");
    const std::string cls = direct("cls@1", R"({"text":"a fine day for a walk"})");
    const std::string zs = direct("zs@2", R"({"text":"a fine day","categories":["walk","swim"]})");

    auto reply = area->plain_batch(context(), parse(k_batch), nullptr);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<Replied>(*reply));
    const auto& results = batch_of(*reply)->requests;
    ASSERT_EQ(results.size(), 6u);
    const char* ids[] = {"r1", "r2", "r3", "r4", "r5", "r6"};
    // Results stand in request order, whatever order the three models finish in.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(results[i].request_id, ids[i]);
    EXPECT_EQ(compact(results[0].response), chat);
    EXPECT_EQ(compact(results[1].response), cls);
    EXPECT_EQ(compact(results[2].response), zs);
    EXPECT_EQ(results[3].error_message, "classification_categories_required");
    EXPECT_EQ(results[3].tracking_pixel, "skipped");
    // With no model found, the result repeats the version that was asked for, "7".
    EXPECT_EQ(results[4].error_message, "model_not_ready");
    EXPECT_EQ(results[4].model_version, "7");
    EXPECT_EQ(compact(results[5].response), chat);
    // r6 sent an empty version, and its result names the version that really answered.
    EXPECT_EQ(results[5].model_version, "1");
    EXPECT_EQ(results[0].model_id, "chat");
    EXPECT_GT(results[0].processing_time, 0u);
    EXPECT_FALSE(results[0].error);
    // r1, r2, r3 and r6 complete, which makes four; the three direct calls above are not counted.
    // Only one request counts as failed, although r4 and r5 both carry an error message.
    EXPECT_EQ(area->counters().completed.load(), 4u);
    EXPECT_EQ(area->counters().failed.load(), 1u);

    const auto traces = log->messages("trace");
    EXPECT_NE(std::find(traces.begin(), traces.end(),
                        "protected area: load request for chat@1 received"),
              traces.end());
    // Only the start of the message is compared, since the load time that follows differs from run
    // to run.
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [](const std::string& t) {
        return t.starts_with("protected area: chat@1 loaded (llama_cpp on cpu, load ");
    }));

    // A model that cannot load leaves the others in service.
    auto broken = area->load(spec_for("cls@1", fs::path(QUIL_TEST_MODELS_DIR) / "onnx/broken/no-config",
                                      "iab_classify"),
                             parse(R"({"text":"x"})"), false);
    ASSERT_FALSE(broken);
    // The failed load used the key of a model already in service, so this shows that the earlier
    // cls@1 was kept and still gives the same answer.
    EXPECT_EQ(direct("cls@1", R"({"text":"a fine day for a walk"})"), cls);
    ASSERT_TRUE(area->unload_all(std::chrono::milliseconds(10000)));
    reply = area->plain_batch(context(), parse(k_batch), nullptr);
    // r4 changes from its categories error to this one: the model is looked up before its input is
    // checked.
    for (const auto& r : batch_of(*reply)->requests)
        EXPECT_EQ(r.error_message, "model_not_ready");
}

// A model moves from its direct engine to a pool and back: pooled tasks run on task threads and
// report token counts, and a new load makes the key a direct engine again.
TEST_F(AreaWithModels, ModelsMoveBetweenDirectEnginesAndPools) {
    const json::Value batch = parse(
        R"({"requests":[{"requestId":"r1","modelId":"chat","input":{"text":"Say hello."}}]})");
    // Gives each batch a flag of its own that starts out false, so no state is carried from one
    // call to the next.
    const auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
    auto direct = area->plain_batch(context(), batch, flag());
    ASSERT_TRUE(direct);
    // Missing token counts are how this test tells a direct engine from a pool, here and after the
    // reload.
    EXPECT_FALSE(batch_of(*direct)->requests[0].output_tokens);

    // Both calls come before the next batch; after them the same key is answered by the pool.
    ASSERT_TRUE(area->startup_test("chat@1", {}, {}));
    ASSERT_TRUE(area->set_runtime_state(lifecycle::RuntimeState::create()));
    auto pooled = area->plain_batch(context(), batch, flag());
    ASSERT_TRUE(pooled);
    const auto& result = batch_of(*pooled)->requests[0];
    EXPECT_FALSE(result.error) << result.error_message;
    EXPECT_TRUE(result.output_tokens);
    EXPECT_TRUE(result.input_tokens);
    // The route must not change the text: the pooled answer equals the one the direct engine gave.
    EXPECT_EQ(compact(result.response), compact(batch_of(*direct)->requests[0].response));

    records::ModelSpec chat = spec_for("chat@1", fs::path(QUIL_TEST_MODELS_DIR) / "gguf", "chat");
    chat.files = {"chat.gguf"};
    chat.inference_framework = "GGUF";
    // Loading under a key that is now pooled takes it out of the pool, which the two checks at the
    // end confirm.
    ASSERT_TRUE(area->load(chat, parse(R"({"text":"Say hello."})"), false));
    auto again = area->plain_batch(context(), batch, flag());
    ASSERT_TRUE(again);
    EXPECT_FALSE(batch_of(*again)->requests[0].output_tokens) << "a direct engine again";
    EXPECT_TRUE(area->startup_test("chat@1", {}, {})) << "the key was not pooled any more";
}

TEST_F(AreaWithModels, SealedTaskFromThePeerAcrossBothKinds) {
    const auto node = quil::testing::find_node();
    if (!node) GTEST_SKIP() << "node is not installed: the peer is needed";
    quil::testing::PeerProcess peer(*node);
    ASSERT_EQ(peer.error(), "");
    const std::string device_id = sealing::device_id_from_public_key(key->public_key());
    std::string plaintext(k_batch);
    // Padding is one 0x80 byte followed by zeros, so the opener can drop the zeros and the marker
    // and be left with the JSON alone.
    plaintext.push_back(static_cast<char>(0x80));
    plaintext.append(100, '\0');
    // The request id has to be that of the batch's first request, r1, and the session key and
    // device id have to be the ones given to context() below.
    const auto sealed_task = peer.ask(
        {{"op", "seal_task"},
         {"publicKey", sealing::base64url_encode(quil::testing::to_vector(key->public_key()))},
         {"deviceId", device_id},
         {"sessionKey", "sk-1"},
         {"requestId", "r1"},
         {"plaintext", sealing::base64url_encode(quil::testing::bytes(plaintext))},
         {"keyId", area->key_id()}});
    ASSERT_TRUE(sealed_task.contains("frame")) << sealed_task.dump();
    // Goes through text so that the area's own JSON parser and frame reader handle what the peer
    // produced.
    auto frame = records::read_sealed_task_frame(parse(sealed_task["frame"].dump()));
    ASSERT_TRUE(frame);
    auto reply = area->sealed_task(*frame, context("sk-1", device_id), nullptr);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<Sealed>(*reply)) << reply_text(*reply);
    const auto& sealed = std::get<Sealed>(*reply).result;
    // No key is passed, only the request id, so the answer must be opened by the same peer process
    // that sealed the task.
    const auto opened = peer.ask(
        {{"op", "open_answer"}, {"requestId", "r1"}, {"nonce", sealed.nonce}, {"ct", sealed.ct}});
    ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
    const auto answer = nlohmann::json::parse(opened["json"].get<std::string>());
    ASSERT_EQ(answer["requests"].size(), 6u);
    EXPECT_EQ(answer["deviceId"], device_id);
    EXPECT_EQ(answer["requests"][0]["requestId"], "r1");
    EXPECT_TRUE(answer["requests"][0]["response"].contains("text"));
    EXPECT_EQ(answer["requests"][3]["errorMessage"], "classification_categories_required");
    // Only the presence of the field is checked; contains() also holds when its value is null.
    EXPECT_TRUE(answer["requests"][1]["metadata"].contains("outputTokens"));
    EXPECT_EQ(area->counters().sealed.load(), 1u);
    // The same four requests complete as in the plain batch, while the whole task counts as one
    // sealed answer.
    EXPECT_EQ(area->counters().completed.load(), 4u);
}

}  // namespace
}  // namespace quil::protected_area
