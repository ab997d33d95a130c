// The registry session over wss with the pinned verifier, with its tasks run by a real protected
// area on the generated ONNX and GGUF models: plain batches and sealed tasks (sealed and opened
// by the independent HPKE peer) answered with what the models give, a running generation
// cancelled, admission against the area's local requests, and a burst against a slow reader.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "../fakes/model_folder.hpp"
#include "../protected/area_support.hpp"
#include "../sealing/peer_process.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "engine/onnx/runtime.hpp"
#include "sealing/base64url.hpp"
#include "session/protected_task_area.hpp"
#include "session_world.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::session::testing {
namespace {

namespace fs = std::filesystem;
namespace pa = protected_area;
using namespace std::chrono_literals;

// ---- a generation held at its first token --------------------------------------------------

// When armed, the next token any runner samples waits until the test lets it go: the test
// then knows a generation is running, and acts while it is held at that point.
struct SampleHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    bool released = false;
};
SampleHold g_hold;

const engine::LlamaRuntime& real_llama_runtime() {
    const fs::path llama_dir = fs::path(QUIL_RUNTIME_DIR) / "llama/cpu";
    auto rt = engine::process_llama_runtime().get(llama_dir);
    if (!rt) throw std::runtime_error(rt.error().chain_text());
    return **rt;
}

llama_token held_sample(llama_sampler* chain, llama_context* ctx, std::int32_t idx) {
    {
        std::unique_lock lock(g_hold.mutex);
        if (g_hold.armed) {
            g_hold.armed = false;
            g_hold.holding = true;
            g_hold.changed.notify_all();
            g_hold.changed.wait(lock, [] { return g_hold.released; });
            g_hold.holding = false;
        }
    }
    return real_llama_runtime().llama_sampler_sample(chain, ctx, idx);
}

const engine::LlamaRuntime& held_llama_runtime() {
    static const engine::LlamaRuntime rt = [] {
        engine::LlamaRuntime copy = real_llama_runtime();
        copy.llama_sampler_sample = &held_sample;
        return copy;
    }();
    return rt;
}

void arm_sample_hold() {
    std::lock_guard lock(g_hold.mutex);
    g_hold.armed = true;
    g_hold.holding = false;
    g_hold.released = false;
}

// Whether a runner's sample is held, waiting for it up to a minute.
bool await_held_sample() {
    std::unique_lock lock(g_hold.mutex);
    return g_hold.changed.wait_for(lock, quil::testing::k_hang_deadline, [] { return g_hold.holding; });
}

void release_sample_hold() {
    {
        std::lock_guard lock(g_hold.mutex);
        g_hold.armed = false;
        g_hold.released = true;
    }
    g_hold.changed.notify_all();
}

// Lets a held sample go when it leaves its scope, so that a test that stops early never leaves
// a thread it joins waiting on the hold.
struct ReleaseSampleHoldAtEnd {
    ~ReleaseSampleHoldAtEnd() { release_sample_hold(); }
};

// The service's pool builder, with the llama.cpp runners sampling through the hold.
pa::PoolBuilder pools_with_sample_hold() {
    return [build = pa::runner_pool_builder()](
               engine::EngineBox engine, const engine::ModelRecord& record,
               const quil::json::Value& sample, const pa::PoolSizing& sizing,
               std::uint64_t threads) {
        if (engine && engine->is_llama()) {
            auto parts = std::move(*engine::into_llama(std::move(engine))).take_parts();
            parts.runtime = &held_llama_runtime();
            engine = std::make_unique<engine::LlamaEngine>(std::move(parts));
        }
        return build(std::move(engine), record, sample, sizing, threads);
    };
}

// The protected area's task area, keeping the cancel flag of each task it is handed.
class FlagKeepingArea final : public TaskArea {
  public:
    explicit FlagKeepingArea(std::shared_ptr<TaskArea> inner) : m_inner(std::move(inner)) {}
    bool local_request_active() const override { return m_inner->local_request_active(); }
    void submit(AreaTask task, std::function<void(std::optional<AreaAnswer>)> done) override {
        {
            std::lock_guard lock(m_mutex);
            m_flags.push_back(task.cancel);
        }
        m_inner->submit(std::move(task), std::move(done));
    }
    [[nodiscard]] CancelFlag last_flag() const {
        std::lock_guard lock(m_mutex);
        return m_flags.empty() ? nullptr : m_flags.back();
    }

  private:
    std::shared_ptr<TaskArea> m_inner;
    mutable std::mutex m_mutex;
    std::vector<CancelFlag> m_flags;
};

// A request that writes for seconds: the wider model writes a translation's 512 tokens for it.
constexpr std::string_view k_long_input = R"({"text":"Write a long story.","usecase":"translate"})";

class AreaSession : public SessionWorld {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(quil::onnx::load_onnx_runtime(QUIL_RUNTIME_DIR, records::RuntimeVariant::Cpu));
        const fs::path llama_dir = fs::path(QUIL_RUNTIME_DIR) / "llama/cpu";
        quil::engine::remember_runtime_selection({llama_dir.string(), {"none", 0, ""}});
    }

    void SetUp() override {
        SessionWorld::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto node = quil::testing::find_node();
        if (!node) GTEST_SKIP() << "node is not installed: the HPKE peer is needed";
        m_peer = std::make_unique<quil::testing::PeerProcess>(*node);
        ASSERT_EQ(m_peer->error(), "");

        m_key = *sealing::DeviceKey::generate();
        m_device = sealing::device_id_from_public_key(m_key->public_key());
        pa::AreaParts parts;
        parts.host = engine::new_engine_host(records::Accelerator::cpu(), 1);
        parts.device_key = m_key;
        parts.log = m_log;
        parts.build_pool = pools_with_sample_hold();
        auto spawned = pa::spawn_protected_area(std::move(parts));
        ASSERT_TRUE(spawned);
        m_area.emplace(std::move(*spawned));
        const fs::path models(QUIL_TEST_MODELS_DIR);
        const auto sample =
            pa::testing::parse(R"({"text":"a fine day for a walk","categories":["a","b"]})");
        for (auto [key, dir, type] : {std::tuple{"cls@1", "onnx/seqcls", "iab_classify"},
                                      std::tuple{"zs@2", "onnx/zeroshot", "classification"}}) {
            auto loaded =
                m_area->load(quil::testing::folder_spec(key, models / dir, type), sample, false);
            ASSERT_TRUE(loaded) << loaded.error().chain_text();
        }
        records::ModelSpec chat = quil::testing::folder_spec("chat@1", models / "gguf", "chat");
        chat.files = {"chat.gguf"};
        chat.inference_framework = "GGUF";
        auto llama = m_area->load(chat, pa::testing::parse(R"({"text":"Say hello."})"), false);
        ASSERT_TRUE(llama) << llama.error().chain_text();
        m_state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, 1});
    }

    void load_wide() {
        records::ModelSpec wide =
            quil::testing::folder_spec("wide@1", fs::path(QUIL_TEST_MODELS_DIR) / "gguf", "chat");
        wide.files = {"wide.gguf"};
        wide.inference_framework = "GGUF";
        auto loaded = m_area->load(wide, pa::testing::parse(R"({"text":"Say hello."})"), false);
        ASSERT_TRUE(loaded) << loaded.error().chain_text();
    }

    static std::string long_batch(const std::string& id) {
        return R"({"requests":[{"requestId":")" + id + R"(","modelId":"wide","input":)" +
               std::string(k_long_input) + "}]}";
    }

    void TearDown() override {
        release_sample_hold();
        SessionWorld::TearDown();
        pa::testing::stop_area(m_area);
    }

    SessionContext area_context(bool pooled) const {
        auto c = context();
        c.device_id = m_device;
        c.hello.device_id = m_device;
        c.pooled_admission = pooled;
        return c;
    }

    // Several tasks at once: the models become pools and the area gets the shared state.
    void pool_models(std::uint64_t slots,
                     std::vector<std::string> keys = {"cls@1", "zs@2", "chat@1"}) {
        for (const auto& key : keys)
            ASSERT_TRUE(m_area->startup_test(key, {}, {})) << key;
        ASSERT_TRUE(m_area->set_runtime_state(m_state));
        m_state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, slots});
    }

    std::string direct(const char* model_key, const char* input) {
        auto r = m_area->await_protected_reply(model_key, pa::testing::parse(input));
        EXPECT_TRUE(r && *r) << model_key;
        return r && *r ? pa::testing::compact((*r)->output) : std::string();
    }

    // The peer's sealed frame for a batch (padded as the registry pads it).
    json seal(const std::string& request_id, const std::string& batch) {
        std::string plaintext = batch;
        plaintext.push_back(static_cast<char>(0x80));
        plaintext.append(64, '\0');
        auto answer =
            m_peer->ask({{"op", "seal_task"},
                         {"publicKey",
                          sealing::base64url_encode(quil::testing::to_vector(m_key->public_key()))},
                         {"deviceId", m_device},
                         {"sessionKey", std::string(k_key)},
                         {"requestId", request_id},
                         {"plaintext", sealing::base64url_encode(quil::testing::bytes(plaintext))},
                         {"keyId", m_area->key_id()}});
        EXPECT_TRUE(answer.contains("frame")) << answer.dump();
        return answer["frame"];
    }

    std::map<std::string, json> replies_by_id() const {
        std::map<std::string, json> out;
        for (const auto& r : frames("reply"))
            out[r["requests"][0]["requestId"].get<std::string>()] = r;
        return out;
    }

    std::optional<Closed> close(EventReceiver& rx) {
        m_commands->try_send(lifecycle::SessionClose{1000, "host_stop"});
        return until<Closed>(rx);
    }

    std::unique_ptr<quil::testing::PeerProcess> m_peer;
    std::shared_ptr<const sealing::DeviceKey> m_key;
    std::string m_device;
    std::shared_ptr<quil::testing::RecordingLog> m_log =
        std::make_shared<quil::testing::RecordingLog>();
    std::optional<pa::ProtectedArea> m_area;
};

constexpr std::string_view k_batch = R"({"sessionKey":"sk-live-7Qd9Lx2Vw4","requests":[
    {"requestId":"r1","modelId":"chat","modelVersion":"1","input":{"text":"Say hello."}},
    {"requestId":"r2","modelId":"cls","input":{"text":"a fine day for a walk"}},
    {"requestId":"r3","modelId":"zs","modelVersion":"2","input":{"text":"a fine day","categories":["walk","swim"]}},
    {"requestId":"r4","modelId":"zs","modelVersion":"2","input":{"text":"no categories"}},
    {"requestId":"r5","modelId":"cls","modelVersion":"7","input":{"text":"x"}}]})";

// The same batch in the clear and sealed, one task at a time and as pooled tasks on task
// threads: every answer is what the model gives straight, and a frame that cannot be opened is
// answered in the clear.
TEST_F(AreaSession, PlainAndSealedTasksAreAnsweredWithTheModelsAnswers) {
    const std::string chat = direct("chat@1", R"({"text":"Say hello."})");
    const std::string cls = direct("cls@1", R"({"text":"a fine day for a walk"})");
    const std::string zs = direct("zs@2", R"({"text":"a fine day","categories":["walk","swim"]})");
    const auto check = [&](const json& answer, const std::string& how) {
        SCOPED_TRACE(how);
        ASSERT_EQ(answer["requests"].size(), 5u) << answer.dump();
        EXPECT_EQ(answer["deviceId"], m_device);
        EXPECT_EQ(answer["sessionKey"], k_key);
        const auto& r = answer["requests"];
        EXPECT_EQ(r[0]["response"].dump(), json::parse(chat).dump());
        EXPECT_EQ(r[1]["response"].dump(), json::parse(cls).dump());
        EXPECT_EQ(r[2]["response"].dump(), json::parse(zs).dump());
        EXPECT_EQ(r[3]["errorMessage"], "classification_categories_required");
        EXPECT_EQ(r[4]["errorMessage"], "model_not_ready");
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(r[i]["error"].get<bool>()) << r[i].dump();
    };

    for (const bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "one at a time");
        if (pooled) pool_models(4);
        m_commands = std::make_shared<lifecycle::SessionCommands>();
        const auto path = accept({{"mode", "match"}});
        auto rx =
            start(area_context(pooled), address(path), session::make_protected_task_area(*m_area));
        ASSERT_TRUE(until<HelloAck>(rx));

        std::string plain(k_batch);
        send(plain);
        ASSERT_TRUE(until<TaskFinished>(rx, nullptr, quil::testing::k_hang_deadline));
        json frame = seal("r1", plain);
        send(frame.dump());
        ASSERT_TRUE(until<TaskFinished>(rx, nullptr, quil::testing::k_hang_deadline));
        json tampered = seal("bad", plain);
        std::string ct = tampered["ct"];
        ct[ct.size() - 3] = ct[ct.size() - 3] == 'A' ? 'B' : 'A';
        tampered["ct"] = ct;
        send(tampered.dump());
        ASSERT_TRUE(until<TaskFinished>(rx, nullptr, quil::testing::k_hang_deadline));
        ASSERT_TRUE(wait_frames("reply", 2));
        ASSERT_TRUE(wait_frames("sealed_result", 1));
        ASSERT_TRUE(close(rx));

        const auto replies = replies_by_id();
        ASSERT_TRUE(replies.contains("r1"));
        check(replies.at("r1"), "plain");
        ASSERT_TRUE(replies.contains("bad"));
        EXPECT_EQ(replies.at("bad")["requests"][0]["errorMessage"], "sealed_open_failed");

        const auto sealed = frames("sealed_result").at(0);
        EXPECT_EQ(sealed["requestId"], "r1");
        EXPECT_EQ(sealed["deviceId"], m_device);
        const auto opened = m_peer->ask({{"op", "open_answer"},
                                         {"requestId", "r1"},
                                         {"nonce", sealed["nonce"]},
                                         {"ct", sealed["ct"]}});
        ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
        check(json::parse(opened["json"].get<std::string>()), "sealed");
        EXPECT_EQ(m_state->read_running(), 0u);
    }
}

// A generation that is running is stopped by the registry's cancel and answered "cancelled";
// the model answers the next task as before.
TEST_F(AreaSession, CancelStopsARunningGeneration) {
    load_wide();
    pool_models(2, {"wide@1"});
    const auto path = accept({{"mode", "match"}});
    auto area = std::make_shared<FlagKeepingArea>(session::make_protected_task_area(*m_area));
    auto rx = start(area_context(true), address(path), area);
    ASSERT_TRUE(until<HelloAck>(rx));
    arm_sample_hold();
    send(long_batch("long"));
    ASSERT_TRUE(until<TaskStarted>(rx));
    // The generation is running: its first token is held until the cancel has reached the task.
    ASSERT_TRUE(await_held_sample());
    send(R"({"type":"cancel","requestId":"long"})");
    const CancelFlag flag = area->last_flag();
    ASSERT_TRUE(flag);
    ASSERT_TRUE(quil::testing::eventually([&] { return flag->load(); }))
        << "the cancel did not reach the task";
    release_sample_hold();
    ASSERT_TRUE(until<TaskFinished>(rx, nullptr, quil::testing::k_hang_deadline));
    ASSERT_TRUE(wait_frames("reply", 1));
    const auto cancelled = replies_by_id().at("long")["requests"][0];
    EXPECT_EQ(cancelled["errorMessage"], "cancelled") << cancelled.dump();
    EXPECT_TRUE(cancelled["error"].get<bool>());

    send(R"({"requests":[{"requestId":"next","modelId":"wide","input":{"text":"Say hello."}}]})");
    ASSERT_TRUE(until<TaskFinished>(rx, nullptr, quil::testing::k_hang_deadline));
    ASSERT_TRUE(wait_frames("reply", 2));
    ASSERT_TRUE(close(rx));
    const auto next = replies_by_id().at("next")["requests"][0];
    EXPECT_FALSE(next["error"].get<bool>()) << next.dump();
    EXPECT_EQ(next["response"].dump(),
              json::parse(direct("wide@1", R"({"text":"Say hello."})")).dump());
    EXPECT_EQ(m_state->read_running(), 0u);
}

// While a local API request is inside the area, a task finds no room in the one-at-a-time kind
// and is answered "device_busy"; once the request is out, tasks run again.
TEST_F(AreaSession, ALocalRequestInsideTheAreaHoldsOffSessionTasks) {
    const auto path = accept({{"mode", "match"}});
    load_wide();
    // Served by a runner, so that the local request's generation can be held inside the area.
    ASSERT_TRUE(m_area->startup_test("wide@1", {}, {}));
    auto rx = start(area_context(false), address(path), session::make_protected_task_area(*m_area));
    ASSERT_TRUE(until<HelloAck>(rx));
    arm_sample_hold();
    std::jthread local([this] {
        (void)m_area->await_protected_reply("wide@1", pa::testing::parse(k_long_input));
    });
    const ReleaseSampleHoldAtEnd release_at_end;
    ASSERT_TRUE(await_held_sample());
    ASSERT_TRUE(m_area->local_request_inside());
    send(R"({"requests":[{"requestId":"while-local","modelId":"cls","input":{"text":"hi"}}]})");
    ASSERT_TRUE(wait_frames("reply", 1));
    release_sample_hold();
    local.join();
    EXPECT_FALSE(m_area->local_request_inside());
    send(R"({"requests":[{"requestId":"after-local","modelId":"cls","input":{"text":"hi"}}]})");
    ASSERT_TRUE(until<TaskFinished>(rx, nullptr, quil::testing::k_hang_deadline));
    ASSERT_TRUE(wait_frames("reply", 2));
    ASSERT_TRUE(close(rx));
    const auto replies = replies_by_id();
    EXPECT_EQ(replies.at("while-local")["requests"][0]["errorMessage"], "device_busy");
    EXPECT_FALSE(replies.at("after-local")["requests"][0]["error"].get<bool>());
}

// 1,000 tasks through the area's task threads against a registry that stops reading: answers as
// large as their request ids fill the socket, replies that find the writer channel full are
// dropped, and every admitted task still reports TaskFinished.
TEST_F(AreaSession, BurstThroughTheAreaAgainstASlowReader) {
    pool_models(32, {"cls@1"});
    const auto path = accept({{"mode", "match"}});
    auto rx = start(area_context(true), address(path), session::make_protected_task_area(*m_area));
    ASSERT_TRUE(until<HelloAck>(rx));
    sim().command({{"op", "ws_pause"}, {"server", "ws"}, {"on", true}});
    const std::string wide(8192, 'x');
    sim().command({{"op", "ws_send"},
                   {"server", "ws"},
                   {"text", R"({"requests":[{"requestId":"b{i})" + wide +
                                R"(","modelId":"cls","input":{"text":"hi"}}]})"},
                   {"repeat", 1000}});
    const auto [started, finished] = count_tasks(rx, quil::testing::k_hang_deadline);
    sim().command({{"op", "ws_pause"}, {"server", "ws"}, {"on", false}});
    EXPECT_GT(started, 0);
    EXPECT_EQ(finished, started);
    EXPECT_EQ(m_state->read_running(), 0u);
    ASSERT_TRUE(close(rx));
    ASSERT_TRUE(wait_closed());
    const auto replies = frames("reply");
    int busy = 0;
    int answered = 0;
    for (const auto& r : replies) {
        if (r["requests"][0]["errorMessage"] == "device_busy") ++busy;
        if (!r["requests"][0]["error"].get<bool>()) ++answered;
    }
    std::printf(
        "burst through the area: %d admitted, %d finished, %zu replies delivered "
        "(%d answered, %d device_busy), %zu dropped\n",
        started, finished, replies.size(), answered, busy, 1000 - replies.size());
    EXPECT_LE(replies.size(), 1000u);
}

}  // namespace
}  // namespace quil::session::testing
