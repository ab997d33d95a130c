// The shared llama.cpp context pool on the real libraries and the generated GGUF model. This
// machine has no GPU, so a stand-in device reports the memory figures (through a copy of the
// runtime table whose device entries are replaced and whose context entries are counted); the
// model itself runs on the CPU.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_test_support.hpp"
#include "engine/pool/llama_runner.hpp"
#include "engine/pool/pool_builder.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t k_gib = 1024ULL * 1024 * 1024;
constexpr std::uint64_t k_mib = 1024ULL * 1024;

const LlamaRuntime& real_runtime() {
    llama_test::trace_file();
    engine::remember_runtime_selection({llama_test::runtime_dir().string(), {}});
    auto rt = process_llama_runtime().get(llama_test::runtime_dir());
    if (!rt) throw std::runtime_error(rt.error().chain_text());
    return **rt;
}

struct FakeGpu {
    std::mutex mutex;
    std::uint64_t total = 64 * k_gib;
    std::uint64_t free = 64 * k_gib;  // before any context
    std::uint64_t per_task = 0;       // what each sequence of a live context takes
    std::uint64_t live_tasks = 0;
    std::map<llama_context*, std::uint64_t> contexts;
    std::uint32_t refuse_above = 1000;  // no context for more sequences than this
    // When set, whether a context is made, from its sequences and how many were asked for
    // before it since it was set.
    std::function<bool(std::uint32_t seqs, std::uint32_t before)> makes;
    std::uint32_t asked = 0;
    bool fail_second_task = false;  // decodes holding a token of sequence 1 fail
};
FakeGpu gpu;

char g_devices[2];
std::size_t fake_dev_count() { return 2; }
ggml_backend_dev_t fake_dev_get(std::size_t i) {
    return reinterpret_cast<ggml_backend_dev_t>(&g_devices[i]);
}
enum ggml_backend_dev_type fake_dev_type(ggml_backend_dev_t dev) {
    return dev == fake_dev_get(0) ? GGML_BACKEND_DEVICE_TYPE_CPU : GGML_BACKEND_DEVICE_TYPE_GPU;
}
const char* fake_dev_description(ggml_backend_dev_t) { return "Stand-in GPU"; }
void fake_dev_memory(ggml_backend_dev_t, std::size_t* free, std::size_t* total) {
    std::lock_guard lock(gpu.mutex);
    *total = gpu.total;
    *free = gpu.free - gpu.live_tasks * gpu.per_task;
}
llama_context* counted_init(llama_model* model, llama_context_params params) {
    {
        std::lock_guard lock(gpu.mutex);
        if (params.n_seq_max > gpu.refuse_above) return nullptr;
        if (gpu.makes && !gpu.makes(params.n_seq_max, gpu.asked++)) return nullptr;
    }
    llama_context* ctx = real_runtime().llama_init_from_model(model, params);
    if (ctx != nullptr) {
        std::lock_guard lock(gpu.mutex);
        gpu.contexts[ctx] = params.n_seq_max;
        gpu.live_tasks += params.n_seq_max;
    }
    return ctx;
}
void counted_free(llama_context* ctx) {
    {
        std::lock_guard lock(gpu.mutex);
        if (auto it = gpu.contexts.find(ctx); it != gpu.contexts.end()) {
            gpu.live_tasks -= it->second;
            gpu.contexts.erase(it);
        }
    }
    real_runtime().llama_free(ctx);
}

std::int32_t counted_decode(llama_context* ctx, llama_batch batch) {
    {
        std::lock_guard lock(gpu.mutex);
        if (gpu.fail_second_task)
            for (std::int32_t i = 0; i < batch.n_tokens; ++i)
                if (batch.seq_id[i][0] == 1) return 1;
    }
    return real_runtime().llama_decode(ctx, batch);
}

const LlamaRuntime& gpu_runtime() {
    static const LlamaRuntime rt = [] {
        LlamaRuntime copy = real_runtime();
        copy.ggml_backend_dev_count = &fake_dev_count;
        copy.ggml_backend_dev_get = &fake_dev_get;
        copy.ggml_backend_dev_type = &fake_dev_type;
        copy.ggml_backend_dev_description = &fake_dev_description;
        copy.ggml_backend_dev_memory = &fake_dev_memory;
        copy.llama_init_from_model = &counted_init;
        copy.llama_free = &counted_free;
        copy.llama_decode = &counted_decode;
        return copy;
    }();
    return rt;
}

const LlamaRuntime& no_batch_runtime() {
    static const LlamaRuntime rt = [] {
        LlamaRuntime copy = gpu_runtime();
        copy.llama_batch_init = nullptr;
        return copy;
    }();
    return rt;
}

records::ModelSpec chat_spec() {
    records::ModelSpec spec;
    spec.key = "chat@1";
    spec.dir = llama_test::models_dir();
    spec.task_type = "chat";
    spec.files = {"chat.gguf"};
    records::DudoModelSettings dudo;
    records::MaxNewTokens most;
    most.limit = std::uint64_t{8};
    dudo.max_new_tokens = most;
    spec.dudo = dudo;
    return spec;
}

ModelRecord chat_record(bool on_gpu = true) {
    ModelRecord r;
    r.spec = chat_spec();
    r.gpu = on_gpu;
    r.kind = EngineKind::LlamaCpp;
    return r;
}

EngineBox load(const LlamaRuntime& rt) {
    auto engine = load_llama_model_with(rt, llama_test::runtime_dir(), chat_spec(), false, 2);
    if (!engine) throw std::runtime_error(engine.error().chain_text());
    return EngineBox(std::move(*engine));
}

json::Value sample(const std::string& text, const std::string& usecase = "") {
    json::Object o;
    o.insert("text", json::Value(text));
    if (!usecase.empty()) o.insert("usecase", json::Value(usecase));
    return json::Value(std::move(o));
}

PoolEnvironment environment() {
    PoolEnvironment env;
    env.fit_timing.min_samples = 1;
    env.fit_timing.max_samples = 2;
    env.fit_timing.sample_budget = 0.01s;
    env.fit_timing.warm_up = 0.01s;
    env.machine_memory = [] { return MachineMemory{256 * k_gib, 200 * k_gib}; };
    env.gpu_description = "Stand-in GPU";
    return env;
}

class SharedContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        real_runtime();
        std::lock_guard lock(gpu.mutex);
        gpu.total = 64 * k_gib;
        gpu.free = 64 * k_gib;
        gpu.per_task = 0;
        gpu.refuse_above = 1000;
        gpu.makes = nullptr;
        gpu.asked = 0;
        gpu.fail_second_task = false;
    }
};

std::string line_starting(const StartupTestOutcome& out, const std::string& prefix) {
    for (const auto& line : out.notes)
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

TEST_F(SharedContextTest, SizesTheContextFromDeviceMemoryAndServesAsTheEngineAlone) {
    {
        std::lock_guard lock(gpu.mutex);
        gpu.free = 20 * k_gib;  // not unified: the free figure is what there is
    }
    PoolSizing sizing;
    sizing.most_at_once = 2;
    sizing.context_tokens = 512;
    const auto offset = llama_test::trace_size();
    auto built = build_runner_pool(load(gpu_runtime()), chat_record(), sample("short"), sizing, 2,
                                   trace_clock().steady_now(), environment());
    ASSERT_TRUE(built) << built.error().error.chain_text();
    const auto& out = built->outcome;
    ASSERT_GE(out.notes.size(), 2u);
    EXPECT_EQ(out.notes[0],
              "test input: the built-in paragraph (the catalog sample is shorter), 1024 characters "
              "(about 256 tokens)");
    // 2 layers x 2048 tokens x 16 per head x 2 KV heads x 4 bytes = 0.5 MiB per task;
    // (20 GiB x 0.9 - 256 MiB) / 0.5 MiB = 36352.
    EXPECT_EQ(out.notes[1],
              "context for 2 tasks at once (2048 tokens each): 0 MiB of cache per task, 20480 MiB "
              "free after the model, memory allows 36352 (it took 0 MiB)");
    EXPECT_TRUE(built->pool->is_runner_form());
    EXPECT_GE(out.slots, 1u);
    EXPECT_LE(out.slots, 2u);
    EXPECT_FALSE(out.steps.empty());
    EXPECT_TRUE(llama_test::trace_messages(offset, "llama.cpp: unified memory").empty());

    auto direct = load(real_runtime());
    const json::Value task = sample("Tell me about rivers.");
    auto expected = direct->run_with_usage(parse_text_input(task), nullptr);
    ASSERT_TRUE(expected);
    auto answer = request_runner(*built->pool, task, nullptr);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer->output.get("text")->as_string(), *expected->output.get("text")->as_string());
    EXPECT_EQ(answer->output_tokens, expected->output_tokens);
}

TEST_F(SharedContextTest, UnifiedMemoryIsTheTotalLessTheModelAndTheMachineCheck) {
    PoolSizing sizing;
    sizing.most_at_once = 1;
    PoolEnvironment env = environment();
    env.machine_memory = [] { return MachineMemory{64 * k_gib, 20 * k_gib}; };
    const auto offset = llama_test::trace_size();
    auto built = build_runner_pool(load(gpu_runtime()), chat_record(),
                                   sample("Which tool?", "TOOL_DECISIONS"), sizing, 2,
                                   trace_clock().steady_now(), env);
    ASSERT_TRUE(built) << built.error().error.chain_text();
    // The tool-decision sample is used as it is, however short.
    EXPECT_EQ(built->outcome.notes[0], "test input: the catalog sample, 11 characters (about 3 tokens)");
    // 64 GiB all free: unified; 64 GiB less the file, then the machine's 20 - 16 GiB wins.
    const auto lines = llama_test::trace_messages(offset, "llama.cpp: unified memory: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("llama.cpp: unified memory: 4096 MiB free on the machine less a "
                             "quarter of RAM, Metal says 655",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(line_starting(built->outcome, "context for 1 tasks at once").find("4096 MiB free"),
              std::string::npos);
}

// A task longer than the input limit is refused, so the test input is never longer: measured
// with it, a count would look slower than any task the node takes.
TEST_F(SharedContextTest, TheTestInputStaysWithinTheInputLimit) {
    {
        std::lock_guard lock(gpu.mutex);
        gpu.free = 20 * k_gib;
    }
    PoolSizing sizing;
    sizing.most_at_once = 1;
    sizing.context_tokens = 4096;
    sizing.max_input_tokens = 300;
    auto built = build_runner_pool(load(gpu_runtime()), chat_record(), sample("short"), sizing, 2,
                                   trace_clock().steady_now(), environment());
    ASSERT_TRUE(built) << built.error().error.chain_text();
    EXPECT_EQ(built->outcome.notes[0],
              "test input: the built-in paragraph (the catalog sample is shorter), 1200 characters "
              "(about 300 tokens)");
}

TEST_F(SharedContextTest, AContextOverTheBudgetIsRetriedSmaller) {
    {
        std::lock_guard lock(gpu.mutex);
        gpu.free = 20 * k_gib;
        gpu.per_task = 7 * k_gib / 8;  // 8 tasks take 7 GiB
    }
    PoolSizing sizing;
    sizing.most_at_once = 8;
    sizing.memory_max_fraction = 0.3;  // a 6 GiB budget
    const auto offset = llama_test::trace_size();
    auto built = build_runner_pool(load(gpu_runtime()), chat_record(),
                                   sample("Which tool?", "tool_decisions"), sizing, 2,
                                   trace_clock().steady_now(), environment());
    ASSERT_TRUE(built) << built.error().error.chain_text();
    const auto retried = llama_test::trace_messages(offset, "tasks at once took");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0],
              "llama.cpp: 8 tasks at once took 7168 MiB of GPU memory, over the 6144 MiB budget; "
              "trying 6");
    EXPECT_EQ(line_starting(built->outcome, "context for ").rfind("context for 6 tasks at once", 0),
              0u);
    EXPECT_LE(built->outcome.slots, 6u);
}

TEST_F(SharedContextTest, NoRoomHalvesTheTasksAndNoneAtAllEndsTheBuild) {
    {
        std::lock_guard lock(gpu.mutex);
        gpu.refuse_above = 2;
    }
    PoolSizing sizing;
    sizing.most_at_once = 8;
    auto offset = llama_test::trace_size();
    auto built = build_runner_pool(load(gpu_runtime()), chat_record(),
                                   sample("Which tool?", "tool_decisions"), sizing, 2,
                                   trace_clock().steady_now(), environment());
    ASSERT_TRUE(built) << built.error().error.chain_text();
    EXPECT_EQ(llama_test::trace_messages(offset, "llama.cpp: no room for "),
              (std::vector<std::string>{"llama.cpp: no room for 8 tasks at once, trying 4",
                                        "llama.cpp: no room for 4 tasks at once, trying 2"}));
    built->pool.reset();

    EngineBox engine = load(gpu_runtime());
    {
        std::lock_guard lock(gpu.mutex);
        gpu.refuse_above = 0;
    }
    auto none = build_runner_pool(std::move(engine), chat_record(), sample("x"), sizing, 2,
                                  trace_clock().steady_now(), environment());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().error.chain_text(),
              "llama.cpp could not create a context for the model again");
    EXPECT_FALSE(none.error().no_runner_left);
}

TEST_F(SharedContextTest, ASampleThatFailsShrinksTheContextToOneAndThePoolStillServes) {
    // A tool-decision sample is used as it is: this one cannot fit a slot's context.
    std::string huge(20000, 'a');
    for (std::size_t i = 0; i < huge.size(); i += 5) huge[i] = ' ';
    PoolSizing sizing;
    sizing.most_at_once = 4;
    auto built = build_runner_pool(load(gpu_runtime()), chat_record(),
                                   sample(huge, "tool_decisions"), sizing, 2,
                                   trace_clock().steady_now(), environment());
    ASSERT_TRUE(built) << built.error().error.chain_text();
    const auto& out = built->outcome;
    EXPECT_EQ(out.ended, "the sample failed in the shared context: InputTooLarge: prompt does not "
                         "fit the context");
    EXPECT_FALSE(out.ms_per_work);
    EXPECT_EQ(line_starting(out, "context for ").rfind("context for 4 tasks at once", 0), 0u);
    EXPECT_EQ(out.slots, 1u);
    EXPECT_EQ(built->pool->slots(), 1u);
    {
        // The context for 4 is gone; one for a single task took its place.
        std::lock_guard lock(gpu.mutex);
        ASSERT_EQ(gpu.contexts.size(), 1u);
        EXPECT_EQ(gpu.contexts.begin()->second, 1u);
    }
    EXPECT_TRUE(built->pool->usable());
    auto direct = load(real_runtime());
    const json::Value task = sample("Tell me about rivers.");
    auto expected = direct->run_with_usage(parse_text_input(task), nullptr);
    ASSERT_TRUE(expected);
    auto answer = request_runner(*built->pool, task, nullptr);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer->output.get("text")->as_string(), *expected->output.get("text")->as_string());
}

// After the test the pool offers no more tasks at once than its runner's context holds; a runner
// left with no context at all ends the build as no context at the start does, and the model is
// lost rather than offered with nothing behind it.
TEST_F(SharedContextTest, ThePoolOffersNoMoreThanItsContextHolds) {
    using Makes = std::function<bool(std::uint32_t seqs, std::uint32_t before)>;
    struct Case {
        const char* name;
        // A second task's decodes fail, so the fit settles on 1; the failing batch ends every
        // copy of the sample it holds, so none is left running for the last resize to wait
        // for. The contexts asked for from the build's first are then: 2 (the build's), 1 and
        // 2 (the fit's), and the last resize's tries: 1 beside the old context, 1 without it,
        // 2 (the old count again).
        bool fit_keeps_one;
        Makes makes;
        std::optional<std::uint64_t> slots;  // none: the build ends
        std::uint64_t held = 0;               // the sequences of the context left
        std::string line{};  // the last note, or why the test ended when the sample failed
    };
    const std::vector<Case> cases{
        {"the last resize succeeds", true, [](std::uint32_t, std::uint32_t) { return true; }, 1,
         1, "context resized to 1"},
        {"the last resize keeps the old count", true,
         [](std::uint32_t seqs, std::uint32_t before) { return before < 3 || seqs == 2; }, 1, 2,
         "context kept at 2 (a context for 1 tasks could not be made)"},
        {"the last resize leaves no context", true,
         [](std::uint32_t, std::uint32_t before) { return before < 3; }, std::nullopt},
        // The fit's first resize, to 1, keeps 2: the sample fails, and the pool serves one task.
        {"the sample fails, the old count kept", false,
         [](std::uint32_t seqs, std::uint32_t) { return seqs != 1; }, 1, 2,
         "the sample failed in the shared context: a context for 1 tasks could not be made (kept "
         "2)"},
        {"the sample fails, no context left", false,
         [](std::uint32_t, std::uint32_t before) { return before < 1; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineBox engine = load(gpu_runtime());
        {
            std::lock_guard lock(gpu.mutex);
            gpu.makes = c.makes;
            gpu.asked = 0;
            gpu.fail_second_task = c.fit_keeps_one;
        }
        PoolSizing sizing;
        sizing.most_at_once = 2;
        auto built = build_runner_pool(std::move(engine), chat_record(),
                                       sample("Which tool?", "tool_decisions"), sizing, 2,
                                       trace_clock().steady_now(), environment());
        {
            std::lock_guard lock(gpu.mutex);
            gpu.makes = nullptr;
            gpu.fail_second_task = false;
        }
        if (!c.slots) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().error.chain_text(),
                      "llama.cpp could not create a context for the model again");
            EXPECT_FALSE(built.error().no_runner_left);
            std::lock_guard lock(gpu.mutex);
            EXPECT_TRUE(gpu.contexts.empty());
            continue;
        }
        ASSERT_TRUE(built) << built.error().error.chain_text();
        const auto& out = built->outcome;
        EXPECT_EQ(out.slots, *c.slots);
        if (c.fit_keeps_one) {
            EXPECT_EQ(out.notes.back(), c.line);
        } else {
            EXPECT_EQ(out.ended, c.line);
        }
        EXPECT_GE(built->pool->slots(), out.slots);
        {
            std::lock_guard lock(gpu.mutex);
            ASSERT_EQ(gpu.contexts.size(), 1u);
            EXPECT_EQ(gpu.contexts.begin()->second, c.held);
        }
        EXPECT_TRUE(built->pool->usable());
        auto answer = request_runner(*built->pool, sample("Tell me about rivers."), nullptr);
        EXPECT_TRUE(answer) << answer.error().message;
    }
}

TEST_F(SharedContextTest, ChatModelsThatCannotShareAContextGetOneSlot) {
    struct Case {
        const char* name;
        EngineBox engine;
        ModelRecord record;
        std::string line;
    };
    std::vector<Case> cases;
    cases.push_back({"on the CPU", load(real_runtime()), chat_record(false),
                     "GGUF on the CPU: one slot"});
    cases.push_back({"no batch API", load(no_batch_runtime()), chat_record(true),
                     "one slot: this llama.cpp build has no batch API"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolSizing sizing;
        auto built = build_runner_pool(std::move(c.engine), c.record, sample("hello"), sizing, 2,
                                       trace_clock().steady_now(), environment());
        ASSERT_TRUE(built) << built.error().error.chain_text();
        EXPECT_EQ(built->outcome.notes, std::vector<std::string>{c.line});
        EXPECT_EQ(built->outcome.slots, 1u);
        EXPECT_FALSE(built->pool->is_runner_form());
        ASSERT_EQ(built->outcome.slowdowns.size(), 1u);
        EXPECT_TRUE(built->outcome.ms_per_work);
        auto answer = request_runner(*built->pool, sample("hello"), nullptr);
        EXPECT_TRUE(answer);
    }
}

}  // namespace
}  // namespace quil::engine
