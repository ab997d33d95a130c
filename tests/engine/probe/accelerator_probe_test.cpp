// The accelerator probe: the decision's reuse rules, the device and candidate choice, the parent
// judging children that answer, crash, hang or talk nonsense, and accelerator.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "engine/onnx/runtime.hpp"
#include "engine/probe/accelerator_probe.hpp"
#include "engine/probe/test_graph.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/faulty_launcher.hpp"
#include "fakes/process_trace.hpp"
#include "probe_support.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;
using quil::testing::ProcessTraceEnvironment;
using quil::testing::TempDir;
using records::RuntimeVariant;
using testing::ChildScript;
using testing::cpu_runtime_folder;
using testing::fake_child_env;

// Most tests here drive accelerator_probe with a scripted child in place of the real program.
// ProbeWorld lays out a runtime folder and a selection path and sets the FAKE_CHILD_ variables,
// which must be in place before the probe runs because the child reads them when it starts. A test
// then checks three witnesses: the returned decision or error text, the number of child starts
// noted in the count file, and what is left at the selection path. The remaining tests call the
// reuse, device and candidate rules directly, or run the child's side inside this process on the
// CPU runtime.
const ::testing::Environment* const trace_env =
    ::testing::AddGlobalTestEnvironment(new ProcessTraceEnvironment);

// The answer of a child that passed: one JSON object on one line. It is the default output in
// ProbeWorld, so a test that needs a failure replaces it.
const std::string k_pass =
    "{\"ok\":true,\"variant\":\"cpu\",\"accelerator\":{\"ep\":\"cpu\"},\"ms\":0.5,"
    "\"max_abs_err\":1e-9,\"error\":null}\n";

// Counts child starts as lines in the count file. A file that does not exist yet gives 0, because
// getline fails at once on a stream that did not open.
std::size_t starts_in(const std::string& count_file) {
    std::ifstream in(count_file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

// Member order matters: runtime, selection and count are built from dir, so dir has to come first,
// and being destroyed last it outlives the script. Each call of input() builds a fresh value, so a
// test can change one field without touching the next call.
struct ProbeWorld {
    TempDir dir;
    std::filesystem::path runtime = cpu_runtime_folder(dir);
    std::string selection = dir / "accelerator.json";
    std::string count = dir / "starts";
    ChildScript script;
    // By default the child notes its start and passes. A later set of the same name replaces the
    // value given here.
    ProbeWorld() { script.set("FAKE_CHILD_COUNT", count).set("FAKE_CHILD_STDOUT", k_pass); }
    AcceleratorProbeInput input() const {
        AcceleratorProbeInput in;
        in.runtime_folder = runtime;
        in.selection_path = selection;
        // The folder holds only the cpu runtime, so this card never leads to a GPU attempt. It
        // matters through the fingerprint, which is made from the card list and the installed
        // variants.
        in.gpus = {GpuInfo{"Card", "acme", 8192, "1.0"}};
        return in;
    }
};

// Three calls share one selection file, and the start count tells them apart: 1 after the first
// decision, still 1 after the reuse, 2 once the driver has changed.
TEST(AcceleratorProbe, DecidesOnceAndReusesTheDecisionWhileTheMachineIsTheSame) {
    ProbeWorld w;
    auto first = accelerator_probe(w.input(), fake_child_env());
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_EQ(first->variant, RuntimeVariant::Cpu);
    // A cpu decision names no device, even though the input lists a card.
    EXPECT_FALSE(first->device_name.has_value());
    ASSERT_EQ(first->attempts.size(), 1u);
    EXPECT_EQ(starts_in(w.count), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(w.selection.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits. 0600 means
    // that the owner alone may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto stored = records::read_selection(*read_file_bytes(w.selection));
    ASSERT_TRUE(stored);
    // The stored fingerprint must equal one computed afresh from the same cards and variants. If
    // the two could differ on an unchanged machine, no decision would ever be reused.
    EXPECT_EQ(stored->fingerprint.size(), 24u);
    EXPECT_EQ(stored->fingerprint,
              accelerator_fingerprint(w.input().gpus, {RuntimeVariant::Cpu}));

    // Equal decided_at texts alone could come from two decisions made close together, so the
    // unchanged start count is what proves the reuse.
    auto again = accelerator_probe(w.input(), fake_child_env());
    ASSERT_TRUE(again);
    EXPECT_EQ(starts_in(w.count), 1u);  // no child
    EXPECT_EQ(again->decided_at, stored->decided_at);

    // The driver version is part of the fingerprint. Going from 1.0 to 2.0 makes the stored
    // decision stale although the card is the same.
    auto new_driver = w.input();
    new_driver.gpus[0].driver = "2.0";
    ASSERT_TRUE(accelerator_probe(new_driver, fake_child_env()));
    EXPECT_EQ(starts_in(w.count), 2u);
}

// The first run writes a good file, and two of the bad texts are made from it. That way they
// differ from an accepted file in one respect only.
TEST(AcceleratorProbe, ABadOrFutureFileIsDecidedAgain) {
    ProbeWorld w;
    ASSERT_TRUE(accelerator_probe(w.input(), fake_child_env()));
    const std::string good = *read_file_bytes(w.selection);
    auto stored = *records::read_selection(good);
    std::string future = good;
    // The stored time has to appear in the file exactly as it was read back. If find returned
    // npos, replace would throw std::out_of_range and end the test.
    const auto at = future.find(stored.decided_at);
    future.replace(at, stored.decided_at.size(), "2999-01-01T00:00:00+00:00");
    // Dropping the opening brace and putting a new start in front gives an object that holds the
    // variant key twice. Both the reader and this case depend on duplicates being refused rather
    // than the last one winning.
    const std::string duplicate = "{\"variant\":\"cpu\"," + good.substr(1);
    // The first two texts are valid JSON but not a whole selection. The future one is well formed
    // and is turned down for its time alone.
    const std::string bad[] = {"[]", "{\"variant\":\"cpu\"}", duplicate, future, "not json"};
    std::size_t expected = 1;
    for (const auto& text : bad) {
        quil::testing::write_file(w.selection, text);
        ASSERT_TRUE(accelerator_probe(w.input(), fake_child_env())) << text;
        // The count begins at 1 from the run above and must grow by exactly one per text, ending
        // at 6. A text that was accepted would leave it unchanged.
        EXPECT_EQ(starts_in(w.count), ++expected) << text;
    }
}

// A decision lasts seven days, 7 * 86400 = 604800 seconds, and the limit itself is already too
// old: an age of 604799 s is current, 604800 s is not.
TEST(AcceleratorProbe, AgeSettingAndLibraryDecideReuse) {
    ProbeWorld w;
    const auto input = w.input();
    const std::string fp = accelerator_fingerprint(input.gpus, {RuntimeVariant::Cpu});
    // A fixed instant on a whole second keeps the ages below exact, with no dependence on the real
    // clock.
    const Clock::SystemTime now = Clock::SystemTime(std::chrono::seconds(1'800'000'000));
    records::Selection s;
    s.fingerprint = fp;
    s.decided_at = rfc3339_utc_text(now - 604799s);
    EXPECT_TRUE(selection_is_current(s, input, fp, now));
    s.decided_at = rfc3339_utc_text(now - 604800s);
    EXPECT_FALSE(selection_is_current(s, input, fp, now));
    // A time even one second ahead of now is refused. Otherwise a clock that was once set wrong
    // could keep a decision alive far beyond its seven days.
    s.decided_at = rfc3339_utc_text(now + 1s);
    EXPECT_FALSE(selection_is_current(s, input, fp, now));
    s.decided_at = rfc3339_utc_text(now);
    EXPECT_FALSE(selection_is_current(s, input, "0" + fp.substr(1), now));
    auto cuda = input;
    cuda.accelerator_setting = "cuda";
    EXPECT_TRUE(selection_is_current(s, cuda, fp, now));  // a cpu decision suits any setting
    s.variant = RuntimeVariant::Coreml;                  // not installed here
    EXPECT_FALSE(selection_is_current(s, input, fp, now));
}

TEST(AcceleratorProbe, DeviceAndCandidates) {
    const std::vector<GpuInfo> two{{"small", "acme", 8192, {}}, {"big", "acme", 16384, {}}};
    // With no device asked for, the card with more memory wins: 16384 beats 8192, so the answer is
    // index 1 and not the first in the list.
    EXPECT_EQ(choose_device(two, std::nullopt).device, 1u);
    EXPECT_EQ(choose_device(two, 0u).device, 0u);
    // An index beyond the list is kept as asked, but no card comes with it. Code that uses the
    // choice must therefore check gpu before reading it.
    EXPECT_EQ(choose_device(two, 5u).device, 5u);
    EXPECT_FALSE(choose_device(two, 5u).gpu.has_value());
    const std::vector<GpuInfo> virtual_only{{"basic", "microsoft", 0, {}}};
    EXPECT_FALSE(choose_device(virtual_only, std::nullopt).gpu.has_value());

    TempDir dir;
    const auto runtime = cpu_runtime_folder(dir);
    // A coreml folder with a library file in it still adds no candidate here, and neither does
    // asking for cuda, which is not installed. All four settings fall back to cpu.
    std::filesystem::create_directories(runtime / "coreml");
    quil::testing::write_file((runtime / "coreml/libonnxruntime.so").string(), "x");
    for (const std::string setting : {"auto", "coreml", "cuda", "cpu"}) {
        EXPECT_EQ(probe_candidates(runtime, setting), std::vector{RuntimeVariant::Cpu}) << setting;
    }
    // The library file, not the folder, makes a variant count as installed. With the cpu one gone
    // the list is empty, and the probe reports an error instead of a decision.
    std::filesystem::remove(runtime / "cpu/libonnxruntime.so");
    EXPECT_TRUE(probe_candidates(runtime, "auto").empty());
    AcceleratorProbeInput input;
    input.runtime_folder = runtime;
    input.selection_path = dir / "accelerator.json";
    auto none = accelerator_probe(input, fake_child_env());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain_text(),
              "its inference runtime is missing from " + runtime.string() +
                  " (install Quillon Dudo again)");
}

// Each row scripts one child and gives the exact error expected. The crash hint appears for a
// non-zero exit or a signal, but not for a silent exit with status 0. A child that answers ok
// false has its own error text passed on after the variant name.
TEST(AcceleratorProbe, ChildrenThatGiveNoUsableAnswerFailTheDecision) {
    const struct {
        const char* mode;
        std::string out;
        const char* exit;
        std::string error;
    } cases[] = {
        {"print", "", "0", "CPU: the test process ended without an answer (exit status: 0)"},
        {"print", "", "3",
         "CPU: the test process ended without an answer (exit status: 3); it most likely "
         "crashed"},
        {"signal", "", "0",
         "CPU: the test process ended without an answer (signal: 11 (SIGSEGV)); it most likely "
         "crashed"},
        {"print", "garbage\n", "0",
         "CPU: the test process's answer could not be read (expected value at line 1 column 1): "
         "garbage"},
        {"print",
         "{\"ok\":false,\"variant\":\"cpu\",\"accelerator\":{\"ep\":\"cpu\"},\"ms\":0,"
         "\"max_abs_err\":null,\"error\":\"it computed a wrong result (max abs error 1.23e-2)\"}",
         "0", "CPU: it computed a wrong result (max abs error 1.23e-2)"},
    };
    for (const auto& c : cases) {
        // A new world for each row, so no selection file or start count carries over from the row
        // before.
        ProbeWorld w;
        // The signal row sets no signal number, so its expected 11 is what the fake child uses
        // when none is given.
        w.script.set("FAKE_CHILD_MODE", c.mode).set("FAKE_CHILD_STDOUT", c.out).set(
            "FAKE_CHILD_EXIT", c.exit);
        auto decided = accelerator_probe(w.input(), fake_child_env());
        ASSERT_FALSE(decided) << c.error;
        EXPECT_EQ(decided.error().chain_text(), c.error);
        // A failed decision must not be stored. With no file there, the next call probes again
        // instead of reusing the failure.
        EXPECT_FALSE(std::filesystem::exists(w.selection));
    }
}

// Two failures outside the child's control: the program cannot be started (ENOENT, 2), and waiting
// for it fails (ECHILD, 10). Each has its own wording, so a report tells them apart.
TEST(AcceleratorProbe, ChildrenThatCannotStartOrBeWatched) {
    ProbeWorld w;
    ChildRunEnv missing;
    missing.program = "/nonexistent/program";
    auto not_started = accelerator_probe(w.input(), missing);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().chain_text(),
              "CPU: the test process could not be started: No such file or directory (os error 2)");
    // The environment holds a plain pointer to the launcher, so the launcher is declared first and
    // outlives its use.
    const quil::testing::FailingWaitLauncher failing;
    auto env = fake_child_env();
    env.launcher = &failing;
    auto not_watched = accelerator_probe(w.input(), env);
    ASSERT_FALSE(not_watched);
    EXPECT_EQ(not_watched.error().chain_text(),
              "CPU: the test process could not be watched: No child processes (os error 10)");
}

TEST(AcceleratorProbe, AHungChildIsKilledAtItsLimit) {
    ProbeWorld w;
    w.script.set("FAKE_CHILD_MODE", "sleep");
    quil::testing::FakeClock clock;
    // Fake time moves on by itself, so the 120 s limit is reached without the test waiting that
    // long.
    clock.set_auto_advance(true);
    auto env = fake_child_env();
    env.clock = &clock;
    auto decided = accelerator_probe(w.input(), env);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().chain_text(),
              "CPU: the test did not finish in 120 s (a hung driver?)");
    EXPECT_FALSE(
        quil::testing::trace_lines_with("accelerator probe (cpu): child ").empty());
}

// The test graph and the child's side, on this machine's CPU runtime.
TEST(ProbeChild, TheTestGraphPassesOnTheCpu) {
    // The fixed numbers below pin the reference itself. A check of the graph against the reference
    // alone would not notice if both changed together.
    const auto reference = test_graph_reference();
    double sum = 0;
    for (double v : reference)
        sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(std::max_element(reference.begin(), reference.end()) - reference.begin(), 9);
    EXPECT_NEAR(reference[9], 0.08189, 1e-5);
    EXPECT_NEAR(reference[8], 0.04912, 1e-5);

    TempDir dir;
    const auto runtime = cpu_runtime_folder(dir);
    // This runs the child's work in the test process. The 3 leaves no mark on the result, whose
    // accelerator equals plain cpu().
    auto result = run_probe_child("cpu", 3, runtime);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok) << result->error.value_or("");
    EXPECT_LT(result->max_abs_err, 1e-6);
    EXPECT_GT(result->ms, 0.0);
    EXPECT_EQ(result->accelerator, records::Accelerator::cpu());
    const std::string line = probe_result_line(*result);
    // Exactly one line ending matters because the parent reads the last line of the output, and a
    // second one would make that line empty.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_TRUE(line.starts_with("{\"ok\":true,\"variant\":\"cpu\",\"accelerator\":{\"ep\":\"cpu\"}"));

    // Variant names are matched with their case. An unknown name is an error, not a result with ok
    // false, so there is no answer line to print for it.
    auto unknown = run_probe_child("CPU", 0, runtime);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().chain_text(), "unknown runtime variant CPU");
}

TEST(ProbeChild, TheTestGraphRefusesAnInputOfTheWrongLength) {
    TempDir dir;
    // The library has to be loaded before a session can be built from it.
    ASSERT_TRUE(onnx::load_onnx_runtime(cpu_runtime_folder(dir), RuntimeVariant::Cpu));
    const auto bytes = test_graph_bytes();
    auto session = onnx::build_session_from_bytes(bytes, records::Accelerator::cpu(), 1);
    ASSERT_TRUE(session) << session.error().chain_text();
    // One value short of the 256 the graph takes. The refusal names both numbers.
    auto short_input = run_test_graph(*session, std::vector<float>(255, 0.0f));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().chain_text(), "the test graph takes 256 values, got 255");
}

// An empty return means the output is usable. Sixteen times 0.0625 passes although it is not the
// reference, so this check looks at the count and at NaN, and leaves accuracy to the comparison
// with the reference.
TEST(ProbeChild, ShortOrNotANumberOutputsAreWrong) {
    EXPECT_FALSE(unusable_test_output(std::vector<float>(16, 0.0625f)));
    EXPECT_EQ(unusable_test_output({}), "it computed a wrong result (0 of 16 values are numbers)");
    std::vector<float> nan_inside(16, 0.0625f);
    // NaN needs a check of its own because each ordered comparison with it is false, so a test for
    // an error above the limit could let it through. One NaN in 16 leaves 15 numbers.
    nan_inside[3] = std::nanf("");
    EXPECT_EQ(unusable_test_output(nan_inside),
              "it computed a wrong result (15 of 16 values are numbers)");
}

// The form has two decimals and an exponent without a plus sign or padding: 12 gives 1.20e1, where
// printf would write 1.20e+01. 0.01 covers an exact power of ten, where a rounding slip could
// shift the exponent by one.
TEST(ProbeChild, ExponentText) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.0123, "1.23e-2"}, {0.5, "5.00e-1"}, {12, "1.20e1"}, {0.01, "1.00e-2"},
                 {0.0346, "3.46e-2"}};
    for (const auto& c : cases)
        EXPECT_EQ(exponent_text(c.value), c.text);
}

}  // namespace
}  // namespace quil::engine
