// The GPU trial: the parent turning every child outcome into a verdict, the comparison of
// answers, and the trial's decisions on engines that answer as a GPU build would.
#include <gtest/gtest.h>

#include "engine/core/runtime_selection.hpp"
#include "engine/probe/gpu_trial.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/process_trace.hpp"
#include "probe_support.hpp"
#include "records/json/reader.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;
using quil::testing::ProcessTraceEnvironment;
using records::TrialResult;
using testing::ChildScript;
using testing::fake_child_env;

// Tests both sides of the GPU trial. The child tests start the fake child program, script it
// through environment variables, and compare the verdict the parent makes of its output and its
// end. The later tests call the decision code in this process, with loaders that hand out engines
// of fixed answers and fixed times; those engines move one shared fake clock, so the measured
// milliseconds are exact. The last test stores a runtime selection for the whole process, so a
// test added after it would see that selection.
const ::testing::Environment* const trace_env =
    ::testing::AddGlobalTestEnvironment(new ProcessTraceEnvironment);

records::ModelSpec spec_of(std::string key = "m@1") {
    records::ModelSpec spec;
    spec.key = std::move(key);
    spec.dir = "/models/m";
    spec.task_type = "sequence_classification";
    spec.inference_framework = "onnx";
    spec.inference_kind = "sequence_classification";
    spec.files = {"model.onnx"};
    return spec;
}

// The result is dereferenced unchecked, so the text passed in must be valid JSON.
json::Value parse(std::string_view text) {
    return *json::read_json<json::Value>(text);
}

// Starts one child process per call. The key is open to the caller because its length decides how
// large the model description grows.
TrialResult trial(const ChildRunEnv& env = fake_child_env(), std::string key = "m@1") {
    return gpu_trial_child("/runtime", records::RuntimeVariant::Cuda, 0, spec_of(std::move(key)),
                           parse("{\"text\":\"hi\"}"), env);
}

TEST(GpuTrialChild, EveryOutcomeBecomesAVerdict) {
    const std::string answer =
        "{\"use_gpu\":true,\"gpu_ms\":1.5,\"cpu_ms\":4.0,\"reason\":\"gpu faster (1.5 ms vs cpu "
        "4.0 ms)\"}\n";
    const TrialResult yes{true, 1.5, 4.0, "gpu faster (1.5 ms vs cpu 4.0 ms)"};
    // A complete answer line wins over the way the child ended: signal 6 after the answer still
    // gives yes. Without a usable answer the reason names the signal or the exit status. An object
    // with only use_gpu is not usable, since it lacks a reason, so it reports exit status 0. The
    // last row shows that missing times and a missing final newline are accepted.
    const struct {
        const char* mode;
        std::string out;
        const char* signal;
        TrialResult expected;
    } cases[] = {
        {"print", answer, "0", yes},
        {"signal", answer, "6", yes},  // the answer counts whatever the end
        {"signal", "", "11",
         {false, {}, {}, "trial failed: GPU trial exited with signal: 11 (SIGSEGV) (driver crash?)"}},
        {"print", "{\"use_gpu\":true}\n", "0",
         {false, {}, {}, "trial failed: GPU trial exited with exit status: 0 (driver crash?)"}},
        {"print", "{\"use_gpu\":false,\"reason\":\"no gpu accelerator\"}", "0",
         {false, {}, {}, "no gpu accelerator"}},
    };
    // The script is made inside the loop so that its destructor removes the variables of one case
    // before the next one starts.
    for (const auto& c : cases) {
        ChildScript script;
        script.set("FAKE_CHILD_MODE", c.mode).set("FAKE_CHILD_STDOUT", c.out).set(
            "FAKE_CHILD_SIGNAL", c.signal);
        EXPECT_EQ(trial(), c.expected) << c.out;
    }
}

TEST(GpuTrialChild, AHungTrialIsKilledAndSaysNo) {
    ChildScript script;
    script.set("FAKE_CHILD_MODE", "sleep");
    quil::testing::FakeClock clock;
    // The fake child sleeps for good, so the call can only return because the parent gives up. The
    // timeout runs on the clock handed in through env, which advances by itself and spares the
    // test a real wait.
    clock.set_auto_advance(true);
    auto env = fake_child_env();
    env.clock = &clock;
    EXPECT_EQ(trial(env).reason, "trial failed: GPU trial timed out (hung driver?)");
}

TEST(GpuTrialChild, AHugeModelDescriptionGoesOnStandardInput) {
    ChildScript script;
    script.set("FAKE_CHILD_MODE", "spec");
    // In spec mode the fake child reports the length of the description and how it arrived, so
    // only the ending is compared. The key of 200 * 1024 = 204800 bytes is beyond the 128 KiB that
    // Linux allows for a single argument; such a description must be passed as "-" and written to
    // standard input.
    EXPECT_TRUE(trial().reason.ends_with(" argument"));
    EXPECT_TRUE(trial(fake_child_env(), std::string(200 * 1024, 'k')).reason.ends_with(" stdin"));
}

// The child sees none of the service's settings but the owner's thread limit, which its
// engines keep to.
TEST(GpuTrialChild, TheOwnersThreadLimitReachesTheChild) {
    ChildScript script;
    script.set("FAKE_CHILD_MODE", "threads");
    const auto with = [](std::optional<std::uint32_t> limit) {
        return gpu_trial_child("/runtime", records::RuntimeVariant::Cuda, 0, spec_of(),
                               parse("{\"text\":\"hi\"}"), fake_child_env(), limit)
            .reason;
    };
    // The fake child answers with the value of QUIL_MAX_CPU_THREADS. A limit of 2 arrives as "2";
    // no limit and a limit of 0 both leave the variable unset, which it reports as "none".
    EXPECT_EQ(with(2), "2");
    EXPECT_EQ(with(std::nullopt), "none");
    EXPECT_EQ(with(0), "none");

    // Reading the limit back: 1 to 4 are taken as they are and "64" is held to 4. Text that is
    // absent, empty, zero, negative, followed by other characters or far too large also ends at 4.
    const std::pair<std::optional<std::string>, std::uint64_t> threads[] = {
        {std::nullopt, 4}, {"1", 1}, {"3", 3}, {"4", 4}, {"64", 4},
        {"0", 4},          {"", 4},  {"-1", 4}, {"2x", 4}, {"99999999999", 4},
    };
    for (const auto& [text, expected] : threads)
        EXPECT_EQ(trial_threads(text), expected) << text.value_or("(unset)");
}

TEST(GpuTrialChild, FailuresAreCutAtThreeHundredCharacters) {
    std::string long_text;
    for (int i = 0; i < 400; ++i)
        long_text += "\xc3\xa9";
    const TrialResult r = trial_failure(error_from_string(long_text));
    EXPECT_TRUE(r.reason.starts_with("trial failed: "));
    // The limit counts characters, not bytes. The prefix "trial failed: " takes 14 of the 300,
    // which leaves 286 letters of two bytes each: 14 + 572 = 586 bytes. A cut by bytes could split
    // a letter and leave invalid UTF-8.
    EXPECT_EQ(r.reason.size(), 14u + 2u * 286u);
    EXPECT_FALSE(r.use_gpu);
}

TEST(TrialOutputs, Agreement) {
    // Scores may drift a little: 0.5 against 0.51 agrees, 0.5 against 0.53 does not. Swapping the
    // labels b and c moves each by 0.1 and fails. Where the answer holds a text, the text must be
    // equal and the score beside it is ignored, as 1 against 9 shows.
    const struct {
        const char* cpu;
        const char* gpu;
        bool agree;
    } cases[] = {
        {"{\"a\":0.5,\"b\":0.3,\"c\":0.2}", "{\"a\":0.51,\"b\":0.29,\"c\":0.2}", true},
        {"{\"a\":0.5,\"b\":0.3,\"c\":0.2}", "{\"a\":0.5,\"c\":0.3,\"b\":0.2}", false},
        {"{\"a\":0.5,\"b\":0.3,\"c\":0.2}", "{\"a\":0.53,\"b\":0.3,\"c\":0.2}", false},
        {"{\"text\":\"hi\",\"score\":1}", "{\"text\":\"hi\",\"score\":9}", true},
        {"{\"text\":\"hi\"}", "{\"text\":\"ho\"}", false},
        {"{}", "{}", true},
        {"[1,2]", "[1,2]", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trial_outputs_agree(parse(c.cpu), parse(c.gpu)), c.agree) << c.cpu << c.gpu;
}

// The trial's clock: each run of a stand-in engine moves it by the time that run takes.
quil::testing::FakeClock& trial_clock() {
    // One clock for the whole process: the engines advance it, and the same object must be passed
    // to run_gpu_trial, or the trial would measure no time at all.
    static quil::testing::FakeClock clock;
    return clock;
}

// An engine that answers a fixed output after a fixed time, as a CPU or GPU build would.
class TimedEngine final : public Engine {
  public:
    TimedEngine(json::Value output, std::chrono::milliseconds took)
        : m_output(std::move(output)), m_took(took) {}
    EngineResult<json::Value> run(const TextInput&) override {
        // Moving the clock inside the call makes the time measured around it equal to m_took.
        trial_clock().advance(m_took);
        return m_output;
    }
    EngineResult<EngineOutput> run_with_usage(const TextInput& input, const CancelFlag&) override {
        // Goes through run, so the clock moves exactly once whichever entry point the trial uses.
        auto out = run(input);
        return EngineOutput{*out, {}, {}};
    }

  private:
    json::Value m_output;
    std::chrono::milliseconds m_took;
};

TrialLoaders loaders(const char* gpu_output, std::chrono::milliseconds gpu_took) {
    TrialLoaders l;
    // Captures by value because the loader outlives this call. Only the pointer to gpu_output is
    // copied, so the text must live as long as the loaders; the callers pass literals.
    l.onnx = [=](const records::ModelSpec&, EngineKind, const records::Accelerator& a,
                 std::uint64_t) -> Result<EngineBox> {
        // The CPU side is the same in every case, a 0.6 and b 0.4 after 20 ms, so a case varies
        // only the GPU's answer and time.
        if (a.kind == records::Accelerator::Kind::Cpu)
            return std::make_unique<TimedEngine>(parse("{\"a\":0.6,\"b\":0.4}"), 20ms);
        return std::make_unique<TimedEngine>(parse(gpu_output), gpu_took);
    };
    // Fails by default; the final gguf step puts a working loader in its place.
    l.llama = [](const records::ModelSpec&, bool, std::uint64_t) -> Result<EngineBox> {
        return fail(error_from_static("no llama here"));
    };
    return l;
}

TEST(RunGpuTrial, DecidesByAnswerAndTime) {
    EngineHost gpu_host = new_engine_host(records::Accelerator::cuda(0), 4);
    // The engines take the same time on each run, so one sample gives the exact figures that the
    // reasons below print.
    gpu_host.sample_runs = 1;
    const auto faster = run_gpu_trial(gpu_host, spec_of(), parse("{\"text\":\"x\"}"),
                                      loaders("{\"a\":0.6,\"b\":0.4}", 1ms), trial_clock());
    ASSERT_TRUE(faster) << faster.error().chain_text();
    EXPECT_TRUE(faster->use_gpu);
    EXPECT_EQ(faster->reason, "gpu faster (1.0 ms vs cpu 20.0 ms)");
    // Same answers, but 60 ms against 20 ms: being right is not enough, the GPU must also be
    // faster.
    const auto slower = run_gpu_trial(gpu_host, spec_of(), parse("{\"text\":\"x\"}"),
                                      loaders("{\"a\":0.6,\"b\":0.4}", 60ms), trial_clock());
    ASSERT_TRUE(slower);
    EXPECT_FALSE(slower->use_gpu);
    EXPECT_EQ(slower->reason, "gpu slower (60.0 ms vs cpu 20.0 ms)");
    // The labels are swapped, so a is 0.4 instead of 0.6. Being faster at 1 ms does not help: the
    // answers are compared too, and both times are still recorded.
    const auto differs = run_gpu_trial(gpu_host, spec_of(), parse("{\"text\":\"x\"}"),
                                       loaders("{\"b\":0.6,\"a\":0.4}", 1ms), trial_clock());
    ASSERT_TRUE(differs);
    EXPECT_EQ(differs->reason, "gpu output differs from cpu");
    EXPECT_TRUE(differs->gpu_ms && differs->cpu_ms);

    // Without a GPU the trial still runs the model on the CPU and records that time, but there is
    // no GPU time.
    EngineHost cpu_host = new_engine_host(records::Accelerator::cpu(), 4);
    const auto cpu_only = run_gpu_trial(cpu_host, spec_of(), parse("{\"text\":\"x\"}"),
                                        loaders("{}", 1ms), trial_clock());
    ASSERT_TRUE(cpu_only);
    EXPECT_EQ(cpu_only->reason, "no gpu accelerator");
    EXPECT_FALSE(cpu_only->gpu_ms.has_value());
    EXPECT_TRUE(cpu_only->cpu_ms.has_value());

    auto gguf = spec_of();
    gguf.inference_framework = "gguf";
    // No llama.cpp selection has been remembered at this point, so the verdict is a plain no and
    // not an error.
    const auto no_backend =
        run_gpu_trial(gpu_host, gguf, parse("{}"), loaders("{}", 1ms), trial_clock());
    ASSERT_TRUE(no_backend);
    EXPECT_EQ(no_backend->reason, "no gpu backend for gguf");

    // A GPU build of llama.cpp chosen for the process (kept once; this test is the binary's last).
    engine::remember_runtime_selection({"/runtime/llama/metal", {"metal", 16384, "Card"}});
    auto l = loaders("{}", 1ms);
    // Refuses the CPU, so the yes after 2 ms comes from the GPU engine alone. No CPU time exists
    // to compare with, which is why the reason gives only the GPU's.
    l.llama = [](const records::ModelSpec&, bool gpu, std::uint64_t) -> Result<EngineBox> {
        if (!gpu) return fail(error_from_static("asked for the cpu"));
        return std::make_unique<TimedEngine>(parse("{\"text\":\"hi\"}"), 2ms);
    };
    const auto on_gpu = run_gpu_trial(gpu_host, gguf, parse("{}"), l, trial_clock());
    ASSERT_TRUE(on_gpu) << on_gpu.error().chain_text();
    EXPECT_TRUE(on_gpu->use_gpu);
    EXPECT_EQ(on_gpu->reason, "metal gpu (2.0 ms)");
    EXPECT_FALSE(on_gpu->cpu_ms.has_value());
}

}  // namespace
}  // namespace quil::engine
