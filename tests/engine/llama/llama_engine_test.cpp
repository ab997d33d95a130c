// The llama.cpp engine on the laid-out libraries and the generated GGUF models: loading with its
// trace lines and failures, runs with their budgets, stop marker, cancellation and token counts.
// Faults llama.cpp will not produce on demand (no room for a context, a cancel between two
// tokens, a model writing a given text) are steered through a copy of the runtime table whose
// entry points wrap the real ones.
#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_engine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.hpp"
#include "engine/llama/prompt_plan.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_guard_sensors.hpp"
#include "fakes/temp_dir.hpp"
#include "llama_test_support.hpp"

namespace quil::engine {
namespace {

using llama_test::trace_messages;
using llama_test::trace_size;

// The tokenizer file goes ahead of the model file, so a load has to pick the .gguf out of the
// list. The generation settings (`dudo`) stay unset, which gives the default budget of 128 tokens;
// tests that need another budget emplace them first.
records::ModelSpec spec_for(std::string file, std::string task_type = "chat") {
    records::ModelSpec spec;
    spec.key = "chat@1";
    spec.dir = llama_test::models_dir();
    spec.task_type = std::move(task_type);
    spec.files = {"tokenizer.json", std::move(file)};
    return spec;
}

// The use case is chosen per run, apart from the task type in the spec. The translation test sets
// both, while the raw prompt test sets only this one.
TextInput input(std::string text, std::string usecase = "") {
    TextInput in;
    in.text = std::move(text);
    in.usecase = std::move(usecase);
    return in;
}

// Dereferences the text without a check, so call it only on a run that succeeded and whose output
// holds a "text" string.
std::string answer_text(const EngineOutput& out) {
    return *out.output.get("text")->as_string();
}

// Runs before any other suite of this binary selects the runtime.
TEST(LlamaWithoutRuntime, NoModelLoadsBeforeARuntimeIsSelected) {
    // A plain TEST on purpose: the LlamaEngineTest fixture calls real_runtime() in SetUp, which
    // selects the runtime for the process and would let this load succeed.
    auto engine = load_llama_model(spec_for("chat.gguf"), false, 1);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().chain_text(), "no llama.cpp runtime installed (runtime/llama)");
}

// Selects the test runtime for the process and gives its function table. Repeated calls select the
// same directory again. A failure throws, as a reference has no empty value to return; callers
// keep using the reference after the local `rt` is gone, so the table has to live on beyond this
// call.
const LlamaRuntime& real_runtime() {
    llama_test::trace_file();
    engine::remember_runtime_selection({llama_test::runtime_dir().string(), {}});
    auto rt = process_llama_runtime().get(llama_test::runtime_dir());
    if (!rt) throw std::runtime_error(rt.error().chain_text());
    return **rt;
}

// ---- the steered runtime -----------------------------------------------------------------------

struct Steering {
    // The default is the largest 32-bit value, so no context is refused; 0 refuses each context
    // that asks for a size.
    std::uint32_t refuse_contexts_above = 0xFFFFFFFFU;  // llama_init_from_model gives null above
    std::vector<llama_token> script;                    // tokens "sampled" instead of the model's
    // Runs on across calls and across engine runs. A test that sets a second script has to reset
    // the whole struct, or the new script would start in its middle.
    std::size_t script_pos = 0;
    llama_token after_script = -1;  // then this one (-1: the model's own choice)
    // Counts calls to steered_sample, whether the token came from the script or from the model.
    std::size_t samples = 0;
    // Counted from 1: with 3, the flag is set inside the third call. `cancel` must then hold a
    // flag, as it is dereferenced without a check.
    std::size_t cancel_after = 0;  // 0: never
    CancelFlag cancel;
};
// Global because the runtime table holds plain C function pointers, which cannot carry a test's
// own state with them. SetUp resets it for each test.
Steering g_steer;

// Stands in for a machine short of memory: null is how llama.cpp reports a context it could not
// create.
llama_context* steered_init(llama_model* model, llama_context_params params) {
    // The limit itself is still allowed: with 2048, a request for 4096 gets null and one for 2048
    // reaches llama.cpp.
    if (params.n_ctx > g_steer.refuse_contexts_above) return nullptr;
    return real_runtime().llama_init_from_model(model, params);
}

// Picks the token in a fixed order: the next scripted one, then `after_script` if it is set, then
// the model's own. With the script {x, y} and `after_script` a, the engine sees x, y, a, a and so
// on until its budget or a cancel ends the run.
llama_token steered_sample(llama_sampler* chain, llama_context* ctx, std::int32_t idx) {
    ++g_steer.samples;
    // Equality sets the flag once only. The token of this call is still returned, so the engine
    // has to notice the flag before it samples again.
    if (g_steer.cancel_after != 0 && g_steer.samples == g_steer.cancel_after)
        g_steer.cancel->store(true);
    // The real sampler runs even when its pick is thrown away, since only it may stand for the
    // model's choice below. It also accepts that pick into the chain, so the chain's history
    // follows the model's tokens and not the scripted ones.
    const llama_token own = real_runtime().llama_sampler_sample(chain, ctx, idx);
    if (g_steer.script_pos < g_steer.script.size()) return g_steer.script[g_steer.script_pos++];
    return g_steer.after_script >= 0 ? g_steer.after_script : own;
}

// Copies the real table and replaces two entries, leaving the real one as it is for other engines.
// Being static, the copy is built once and keeps its address, so an engine loaded with it can go
// on calling through it for the whole test.
const LlamaRuntime& steered_runtime() {
    static const LlamaRuntime rt = [] {
        LlamaRuntime copy = real_runtime();
        copy.llama_init_from_model = &steered_init;
        copy.llama_sampler_sample = &steered_sample;
        return copy;
    }();
    return rt;
}

// Loads on one thread and throws when the load fails. A test that expects a refusal calls
// load_llama_model_with itself to see the error.
std::unique_ptr<LlamaEngine> load_steered(const records::ModelSpec& spec) {
    auto engine =
        load_llama_model_with(steered_runtime(), llama_test::runtime_dir(), spec, false, 1);
    if (!engine) throw std::runtime_error(engine.error().chain_text());
    return std::move(*engine);
}

// Tokenizes without adding a start token (the `false`) but with special tokens recognized (the
// `true`), so that "<|im_end|>" becomes the end-of-turn token and not the pieces of its spelling.
std::vector<llama_token> tokens_of(const LlamaEngine& engine, const std::string& text) {
    const auto& rt = real_runtime();
    // Room for one token per byte and eight more: a text of 10 bytes gets 18 slots.
    std::vector<llama_token> out(text.size() + 8);
    const int n =
        rt.llama_tokenize(engine.parts().vocab, text.data(), static_cast<std::int32_t>(text.size()),
                          out.data(), static_cast<std::int32_t>(out.size()), false, true);
    // llama_tokenize returns a negative number when the buffer is too small; that becomes an empty
    // list here instead of a huge size.
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// The text of one token, with no leading space stripped and special tokens not spelled out. The
// buffer is not NUL-terminated, so the returned length delimits it; a negative length (buffer too
// small) gives an empty string.
std::string piece_of(const LlamaEngine& engine, llama_token token) {
    char buf[256];
    const int n =
        real_runtime().llama_token_to_piece(engine.parts().vocab, token, buf, sizeof buf, 0, false);
    return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

class LlamaEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before the test body: several tests call load_llama_model directly, which
        // needs a selected runtime.
        real_runtime();
        g_steer = Steering{};
    }
    // The capture switch outlasts a test. Left on, it would add prompt lines to the trace of later
    // tests, and PromptLinesWhileTheLogIsCaptured expects none until it turns the switch on.
    void TearDown() override { set_runtime_capture(false); }
};

// ---- loading -----------------------------------------------------------------------------------

TEST_F(LlamaEngineTest, LoadTracesTheFileProgressAndTheRuntimesOwnLog) {
    // The trace is shared by the whole binary and only grows, so each check reads from the size
    // noted before the step it looks at.
    const auto offset = trace_size();
    set_runtime_capture(true);
    auto engine = load_llama_model(spec_for("chat.gguf"), false, 1);
    trace_runtime_line();
    ASSERT_TRUE(engine) << engine.error().chain_text();
    EXPECT_EQ((*engine)->context_tokens(), 2048u);
    EXPECT_TRUE((*engine)->is_llama());
    const auto selection = llama_selection();
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->compute, "none");
    EXPECT_EQ(selection->dir, llama_test::runtime_dir());
    EXPECT_EQ(trace_messages(offset, "llama.cpp: chat.gguf ("),
              std::vector<std::string>{"llama.cpp: chat.gguf (0 MB) on the CPU, 1 threads, "
                                       "backend directory " +
                                       llama_test::runtime_dir().string()});
    const auto progress = trace_messages(offset, "llama.cpp: model load ");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), "llama.cpp: model load 0%");
    EXPECT_EQ(progress.back(), "llama.cpp: model load 100%");
    // Starts under 0 so that the first line, 0%, passes the strict comparison; from there on a
    // repeated or falling percentage fails.
    int last = -1;
    for (const auto& line : progress) {
        // Takes what follows the last space, "40%" for instance; stoi stops at the percent sign
        // and gives 40.
        const int percent = std::stoi(line.substr(line.rfind(' ') + 1));
        EXPECT_EQ(percent % 10, 0) << line;
        EXPECT_GT(percent, last) << line;
        last = percent;
    }
    EXPECT_EQ(
        trace_messages(offset, "llama.cpp: read the model file and place its layers: done").size(),
        1u);
    EXPECT_EQ(trace_messages(offset, "llama.cpp: create the inference context (2048 tokens): done")
                  .size(),
              1u);
    // llama.cpp's own log arrives line by line, without its progress dots.
    EXPECT_EQ(trace_messages(offset, "runtime: llama_model_loader: - kv   0:").size(), 1u);
    // The label takes 38 of the 56 characters and the other 18 are spaces, so this checks that the
    // padding in llama.cpp's line reaches the trace unshortened.
    EXPECT_EQ(trace_messages(offset, "runtime: llama_model_loader: - kv   0:")[0].substr(0, 56),
              "runtime: llama_model_loader: - kv   0:                  ");
    EXPECT_TRUE(trace_messages(offset, "runtime: .").empty());
}

// Goes through the ways a load is refused, from the file list through the path to llama.cpp and
// the chat template, and pins the message of each. The last case fails late, after model and
// context exist, so it also checks the release.
TEST_F(LlamaEngineTest, RefusedModels) {
    quil::testing::TempDir tmp;
    {
        // The first 4096 bytes of a real model, so the file starts as a proper GGUF and breaks off
        // later; the other file is not GGUF from its first byte. Both output streams are
        // temporaries, closed at the end of their statements, so the content is on disk before the
        // loads.
        std::ifstream in(llama_test::models_dir() / "chat.gguf", std::ios::binary);
        std::string head(4096, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(tmp / "truncated.gguf", std::ios::binary) << head;
        std::ofstream(tmp / "text.GGUF") << "this is not a model\n";
    }
    struct Case {
        std::filesystem::path dir;
        std::vector<std::string> files;
        std::string message;
    };
    // Needed for the position of the NUL byte: after a directory of n characters come the
    // separator at n, "a" at n + 1 and the NUL at n + 2. With 10 characters it is at 12.
    const std::string dir_text = llama_test::models_dir().string();
    // A bare "gguf" is no match, as the dot is missing, while ".GGUF" in capitals is one and gets
    // as far as llama.cpp. In the last case a usable chat.gguf follows, yet the load fails: the
    // first .gguf in the list is taken and there is no falling back to the next.
    const Case cases[] = {
        {llama_test::models_dir(), {"tokenizer.json", "gguf"}, "bundle has no .gguf file"},
        {llama_test::models_dir(),
         {"../gguf/chat.gguf"},
         "path_traversal: refusing file name \"../gguf/chat.gguf\""},
        {llama_test::models_dir(), {""}, "bundle has no .gguf file"},
        {llama_test::models_dir() / std::string("a\0b", 3),
         {"chat.gguf"},
         "nul byte found in provided data at position: " + std::to_string(dir_text.size() + 2)},
        {tmp.path(), {"truncated.gguf"}, "llama.cpp could not load truncated.gguf"},
        {tmp.path(), {"text.GGUF"}, "llama.cpp could not load text.GGUF"},
        {llama_test::models_dir(),
         {"no-template.gguf", "chat.gguf"},
         "no-template.gguf carries no chat template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        records::ModelSpec spec = spec_for("x");
        spec.dir = c.dir;
        spec.files = c.files;
        const auto offset = trace_size();
        auto engine = load_llama_model(spec, false, 1);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().chain_text(), c.message);
        if (c.message.ends_with("carries no chat template")) {
            // It loaded and had a context: both are freed, the context first.
            const auto freed = trace_messages(offset, ": done in");
            // Earlier steps of the load also end in ": done in", so the two releases are read from
            // the end of the list. The assertion keeps `size() - 2` from wrapping below zero.
            ASSERT_GE(freed.size(), 2u);
            EXPECT_EQ(freed[freed.size() - 2].rfind("llama.cpp: free the inference context", 0),
                      0u);
            EXPECT_EQ(freed.back().rfind("llama.cpp: free the model", 0), 0u);
        }
    }
}

TEST_F(LlamaEngineTest, ContextsShrinkByHalvesWhenThereIsNoRoom) {
    const auto offset = trace_size();
    // The request for 8192 is refused, then 4096, and 2048 is the first size let through.
    g_steer.refuse_contexts_above = 2048;
    auto spec = spec_for("chat.gguf");
    spec.context_tokens = 8192;
    auto engine = load_steered(spec);
    EXPECT_EQ(engine->context_tokens(), 2048u);
    EXPECT_EQ(
        trace_messages(offset, "no room"),
        (std::vector<std::string>{"llama.cpp: no room for a 8192-token context, trying 4096",
                                  "llama.cpp: no room for a 4096-token context, trying 2048"}));
    auto answer = engine->run_with_usage(input("Hello there"), nullptr);
    EXPECT_TRUE(answer);

    // Now no size at all is let through, to see where the halving ends.
    const auto later = trace_size();
    g_steer.refuse_contexts_above = 0;
    // Half of 3000 is 1500, but the next size tried is 2048: the halving does not go below that.
    spec.context_tokens = 3000;
    auto refused =
        load_llama_model_with(steered_runtime(), llama_test::runtime_dir(), spec, false, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "llama.cpp could not create a context for chat.gguf");
    // Two attempts, 3000 and 2048, each with a start line and an end line.
    EXPECT_EQ(trace_messages(later, "llama.cpp: create the inference context (").size(), 4u);
    EXPECT_EQ(trace_messages(later, "no room"),
              std::vector<std::string>{"llama.cpp: no room for a 3000-token context, trying 2048"});
    EXPECT_EQ(trace_messages(later, "llama.cpp: free the model: done").size(), 1u);
}

// ---- runs --------------------------------------------------------------------------------------

class LlamaRunTest : public LlamaEngineTest {
  protected:
    // One engine serves the whole suite, which works because a run starts from an empty context.
    // This runs ahead of the fixture's SetUp, so it has to select the runtime itself.
    static void SetUpTestSuite() {
        real_runtime();
        auto loaded = load_llama_model(spec_for("chat.gguf"), false, 1);
        if (!loaded) throw std::runtime_error(loaded.error().chain_text());
        s_engine = std::move(*loaded).release();
    }
    // Frees the engine while the runtime is still in use by the process, and not during static
    // destruction, when the order would be harder to tell.
    static void TearDownTestSuite() {
        delete s_engine;
        s_engine = nullptr;
    }
    static LlamaEngine* s_engine;
};
LlamaEngine* LlamaRunTest::s_engine = nullptr;

TEST_F(LlamaRunTest, AnswersAreTheTextAloneAndRepeatable) {
    auto first = s_engine->run_with_usage(input("What is the capital of France?"), nullptr);
    ASSERT_TRUE(first) << first.error().message;
    const auto* object = first->output.as_object();
    ASSERT_NE(object, nullptr);
    // The answer object has the text as its single member; the token counts travel beside it in
    // EngineOutput.
    EXPECT_EQ(object->size(), 1u);
    EXPECT_GT(*first->input_tokens, 10u);
    // Each run starts from an empty context: the same task gives the same answer.
    auto plain = s_engine->run(input("What is the capital of France?"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, first->output);
    // NUL bytes in the task's text are dropped, not refused.
    auto with_nul = s_engine->run_with_usage(
        input(std::string("What is the\0 capital of France?", 31)), nullptr);
    ASSERT_TRUE(with_nul);
    // The literal was passed with its length, 31, so the NUL and the words after it did reach the
    // engine. Equal token counts show that nothing took the NUL's place in the prompt.
    EXPECT_EQ(with_nul->output, first->output);
    EXPECT_EQ(with_nul->input_tokens, first->input_tokens);
}

// A context on several threads has a thread pool of its own (made with it, freed after it) and
// answers as the one-thread context does: each row of the arithmetic stays with one thread.
TEST_F(LlamaRunTest, SeveralThreadsAnswerAsOneDoes) {
    // Checked first, because without this entry there would be no pool to make and equal answers
    // would say nothing about one.
    ASSERT_NE(real_runtime().ggml_threadpool_new, nullptr) << "the CPU backend's pool entry";
    auto loaded = load_llama_model(spec_for("chat.gguf"), false, 3);
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    for (const char* text : {"What is the capital of France?", "Describe the sea at night"}) {
        auto one = s_engine->run_with_usage(input(text), nullptr);
        auto three = (*loaded)->run_with_usage(input(text), nullptr);
        ASSERT_TRUE(one && three) << text;
        EXPECT_EQ(three->output, one->output) << text;
        EXPECT_EQ(three->output_tokens, one->output_tokens) << text;
    }
}

// The threads a decode computes on follow the cores the rest of the machine leaves idle: all the
// context has on an idle machine, one while other programs keep every core busy (several
// threads' spinning barriers would wait on workers that get no processor), and all again once
// the cores are idle; the answer is the same on each.
TEST_F(LlamaRunTest, ComputesOnOneThreadWhileTheCoresAreBusy) {
    testing::FakeClock clock;
    // The sensors move into `compute` below; the reference stays behind to steer them and is good
    // for as long as `compute` lives.
    auto owned = std::make_unique<testing::FakeGuardSensors>();
    testing::FakeGuardSensors& sensors = *owned;
    sensors.cpu = platform::CpuTimes{1000.0, 500.0};
    sensors.own_cpu = 1.0;
    sensors.runnable = 1;
    // Eight cores, which is why `second` adds 8 CPU seconds per second. It is declared ahead of
    // the engine that gets its address, and so is destroyed after it.
    ComputeThreads compute(std::move(owned), clock, 8);
    auto loaded =
        load_llama_model_with(real_runtime(), llama_test::runtime_dir(), spec_for("chat.gguf"),
                              false, 3, &compute);
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    LlamaEngine& engine = **loaded;
    // Lets one second pass on the eight cores: with an idle share of 0 the total grows by 8 and
    // the idle time by nothing, so every core was busy. The process's own CPU time stays put, so
    // the busy time counts as that of other programs.
    const auto second = [&](double idle_share, unsigned runnable) {
        sensors.cpu->total_s += 8.0;
        sensors.cpu->idle_s += 8.0 * idle_share;
        sensors.runnable = runnable;
        clock.advance(std::chrono::seconds(1));
    };

    auto one = s_engine->run_with_usage(input("Describe the sea at night"), nullptr);
    ASSERT_TRUE(one);
    struct Step {
        double idle_share;
        unsigned runnable;
        int threads;
    };
    // Either sign of load is enough to hold the decode to one thread: no idle time with a single
    // runnable task, or 12 runnable tasks although the cores were idle. Three threads come back
    // only when both are quiet.
    const Step steps[] = {{1.0, 1, 3}, {0.0, 12, 1}, {0.0, 1, 1}, {1.0, 12, 1}, {1.0, 1, 3}};
    for (const Step& step : steps) {
        // The readings and the clock move before the run, so that its decodes see the new state
        // and not the last step's.
        second(step.idle_share, step.runnable);
        auto out = engine.run_with_usage(input("Describe the sea at night"), nullptr);
        ASSERT_TRUE(out);
        EXPECT_EQ(engine.parts().context.threads_in_use(), step.threads)
            << step.idle_share << " " << step.runnable;
        EXPECT_EQ(out->output, one->output);
    }
}

TEST_F(LlamaRunTest, EmptyTexts) {
    auto chat = s_engine->run_with_usage(input(""), nullptr);
    ASSERT_TRUE(chat) << chat.error().message;
    EXPECT_GT(*chat->input_tokens, 1u);  // the template's turn markers
    // This use case skips the chat template, so after the two NULs are dropped nothing is left of
    // the text. The start token still gives the decode something to read.
    auto raw = s_engine->run_with_usage(input(std::string("\0\0", 2), "tool_decisions"), nullptr);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->input_tokens, 1u);  // the start token alone
}

TEST_F(LlamaRunTest, APromptThatLeavesNoRoomForTheAnswerIsRefusedBeforeDecoding) {
    auto words = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += " the";
        return text;
    };
    // Measures the tokens that the template adds, so the test does not depend on their number: if
    // ten words gave 30 tokens, 20 would be the template's and 1900 words would fill the context
    // (1900 + 20 + 128 = 2048).
    auto ten = s_engine->run_with_usage(input(words(10)), nullptr);
    ASSERT_TRUE(ten);
    const std::size_t others = *ten->input_tokens - 10;  // each " the" is one token
    // Prompt and budget (128) filling the context exactly are accepted; one token more is not.
    const std::size_t fits = 2048 - 128 - others;
    auto exact = s_engine->run_with_usage(input(words(fits)), nullptr);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(*exact->input_tokens + 128, 2048u);

    const auto offset = trace_size();
    // With the capture on, reading a prompt leaves a line in the trace, so the lack of one below
    // shows that the refusal came before any decode.
    set_runtime_capture(true);
    auto out = s_engine->run_with_usage(input(words(fits + 1)), nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "prompt does not fit the context");
    EXPECT_EQ(out.error().kind, EngineErrorKind::InputTooLarge);
    EXPECT_TRUE(trace_messages(offset, "read the prompt").empty());
    // The engine stays usable.
    EXPECT_TRUE(s_engine->run_with_usage(input("short"), nullptr));
}

TEST_F(LlamaRunTest, PromptLinesWhileTheLogIsCaptured) {
    const auto offset = trace_size();
    // Without the capture the run works the same but leaves no prompt lines.
    EXPECT_TRUE(s_engine->run_with_usage(input("not captured"), nullptr));
    EXPECT_TRUE(trace_messages(offset, "read the prompt").empty());
    set_runtime_capture(true);
    auto out = s_engine->run_with_usage(input("captured"), nullptr);
    ASSERT_TRUE(out);
    const auto lines = trace_messages(offset, "llama.cpp: read the prompt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "llama.cpp: read the prompt (" + std::to_string(*out->input_tokens) +
                            " tokens): start");
    EXPECT_TRUE(lines[1].starts_with("llama.cpp: read the prompt: done in ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" ms (code 0); writing up to 128 tokens")) << lines[1];
}

// ---- steered runs ------------------------------------------------------------------------------

TEST_F(LlamaEngineTest, AHugeBudgetIsCappedAtHalfTheContext) {
    auto spec = spec_for("chat.gguf");
    spec.dudo.emplace();
    spec.dudo->max_new_tokens = records::MaxNewTokens{std::uint64_t{1000000}};
    auto engine = load_steered(spec);
    // Set after the load because the token comes from the loaded vocabulary. As it does not end
    // the turn, only the budget can stop the run.
    g_steer.after_script = tokens_of(*engine, "a").back();  // never ends by itself
    const auto offset = trace_size();
    set_runtime_capture(true);
    auto out = engine->run_with_usage(input("Hello"), nullptr);
    ASSERT_TRUE(out) << out.error().message;
    // Half of the 2048-token context, far under the million asked for.
    EXPECT_EQ(out->output_tokens, 1024u);
    EXPECT_EQ(trace_messages(offset, "writing up to 1024 tokens").size(), 1u);
}

TEST_F(LlamaEngineTest, BudgetsAndTheEndOfTheTurn) {
    auto spec = spec_for("chat.gguf");
    spec.dudo.emplace();
    spec.dudo->max_new_tokens = records::MaxNewTokens{std::uint64_t{5}};
    auto engine = load_steered(spec);
    const llama_token a = tokens_of(*engine, "a").back();
    const llama_token end = tokens_of(*engine, "<|im_end|>").back();

    g_steer.after_script = a;
    auto full = engine->run_with_usage(input("Hello"), nullptr);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->output_tokens, 5u);
    // The engine trims its answer, so the expected text is the five pieces joined and then trimmed
    // the same way.
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += piece_of(*engine, a);
    EXPECT_EQ(answer_text(*full), std::string(trim_text(five)));

    // Clears `after_script` as well as the position. The first token sampled is now the end of the
    // turn, which is neither written nor counted.
    g_steer = Steering{};
    g_steer.script = {end};
    auto nothing = engine->run_with_usage(input("Hello"), nullptr);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(answer_text(*nothing), "");
    EXPECT_EQ(nothing->output_tokens, 0u);
}

TEST_F(LlamaEngineTest, TheStopMarkerCutsTheTranslation) {
    auto engine = load_steered(spec_for("chat.gguf", "translate"));
    const llama_token end = tokens_of(*engine, "<|im_end|>").back();
    struct Case {
        std::string written;  // what the model "writes"
        std::string answer;
        std::string counted_through;  // the text up to the token that completes the marker
    };
    // Covers a marker followed by more text, an opening tag and white space to be removed, no
    // marker at all, and a marker that is begun but not finished, whose text must still appear in
    // the answer.
    const Case cases[] = {
        {"Good morning</translation> and more", "Good morning", "Good morning</translation>"},
        {"<translation>\n Hello</translation>", "Hello", "<translation>\n Hello</translation>"},
        {"No marker at all", "No marker at all", ""},
        {"</transl", "</transl", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        g_steer = Steering{};
        g_steer.script = tokens_of(*engine, c.written);
        // Ends the turn in the cases without a full marker; in the others the run has stopped
        // before it gets here.
        g_steer.script.push_back(end);
        auto out = engine->run_with_usage(input("Bonjour", "translate"), nullptr);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(answer_text(*out), c.answer);
        // Tokens are counted up to and including the one that completes the marker.
        std::size_t expected = g_steer.script.size() - 1;
        // Only whether the field is empty matters here. Without a marker all scripted tokens but
        // the end token count; with one, the loop joins pieces until the marker is whole, so a
        // token that also holds text after the marker counts too.
        if (!c.counted_through.empty()) {
            std::string text;
            expected = 0;
            while (text.find("</translation>") == std::string::npos)
                text += piece_of(*engine, g_steer.script[expected++]);
        }
        EXPECT_EQ(out->output_tokens, expected);
        // The marker spans several tokens of this vocabulary.
        EXPECT_GT(tokens_of(*engine, "</translation>").size(), 1u);
    }
}

TEST_F(LlamaEngineTest, CancellationStopsBetweenTokens) {
    auto engine = load_steered(spec_for("chat.gguf"));
    g_steer.after_script = tokens_of(*engine, "a").back();
    g_steer.cancel = std::make_shared<std::atomic<bool>>(false);
    // The engine must give up before a fourth sample, though its budget has room for more and the
    // scripted token never ends the turn.
    g_steer.cancel_after = 3;  // set while the third token is sampled
    auto out = engine->run_with_usage(input("Hello"), g_steer.cancel);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "cancelled");
    EXPECT_EQ(out.error().kind, EngineErrorKind::Cancelled);
    EXPECT_EQ(g_steer.samples, 3u);

    // Set before the run: the prompt is read, then nothing is sampled.
    g_steer.samples = 0;
    // Keeps the hook away from the flag, which is still set from the first run.
    g_steer.cancel_after = 0;
    auto again = engine->run_with_usage(input("Hello"), g_steer.cancel);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, EngineErrorKind::Cancelled);
    EXPECT_EQ(g_steer.samples, 0u);

    // The engine stays usable; run() never sees a flag.
    g_steer.cancel->store(false);
    EXPECT_TRUE(engine->run(input("Hello")));
}

TEST_F(LlamaEngineTest, OneTasksTextDoesNotReachTheNextAnswer) {
    auto spec = spec_for("chat.gguf");
    spec.dudo.emplace();
    // The sampling setting is there so that tokens remembered from an earlier run could change the
    // next answer.
    spec.dudo->sampling = records::DudoSampling{std::nullopt, std::nullopt, std::nullopt, 1.8F};
    // Two engines from the same spec: one gets an unrelated task first, the other answers "Hello
    // there" as its first run and so serves as the reference.
    auto used = load_llama_model(spec, false, 1);
    auto fresh = load_llama_model(spec, false, 1);
    ASSERT_TRUE(used && fresh);
    ASSERT_TRUE((*used)->run(input("one two three four five six seven eight nine ten")));
    auto after = (*used)->run_with_usage(input("Hello there"), nullptr);
    auto alone = (*fresh)->run_with_usage(input("Hello there"), nullptr);
    ASSERT_TRUE(after && alone);
    EXPECT_EQ(after->output, alone->output);
    EXPECT_EQ(after->output_tokens, alone->output_tokens);
}

// ---- hand-over and release ---------------------------------------------------------------------

class NotLlama final : public Engine {
  public:
    // Bare bodies to make the class complete; the test only uses its type and never runs it.
    EngineResult<json::Value> run(const TextInput&) override { return json::Value(); }
    EngineResult<EngineOutput> run_with_usage(const TextInput&, const CancelFlag&) override {
        return EngineOutput{};
    }
};

TEST_F(LlamaEngineTest, HandOverAndRelease) {
    // An engine of another type gives null, so the caller has to check the result before using it.
    EXPECT_EQ(into_llama(std::make_unique<NotLlama>()), nullptr);
    auto loaded = load_llama_model(spec_for("chat.gguf"), false, 2);
    ASSERT_TRUE(loaded);
    // Goes through the general engine type and back; the checks below show that the loaded parts
    // came along.
    EngineBox box(std::move(*loaded));
    auto engine = into_llama(std::move(box));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->parts().threads, 2u);
    EXPECT_GT(engine->parts().file_bytes, 100000u);
    EXPECT_EQ(engine->parts().context_size, 2048u);
    // Noted after the load, so that only the release is read and exactly two lines can be
    // expected. The context goes first because it works on the model's data.
    const auto offset = trace_size();
    engine.reset();
    const auto freed = trace_messages(offset, ": done in");
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_TRUE(freed[0].starts_with("llama.cpp: free the inference context: done in"));
    EXPECT_TRUE(freed[1].starts_with("llama.cpp: free the model: done in"));
}

}  // namespace
}  // namespace quil::engine
