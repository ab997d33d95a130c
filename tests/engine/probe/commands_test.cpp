// The three child commands run by hand, as a person (or the service) runs them, and the
// accelerator probe end to end with the real program as its child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "engine/probe/accelerator_probe.hpp"
#include "engine/probe/gpu_trial.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"
#include "probe_support.hpp"
#include "records/json/reader.hpp"
#include "records/model_description.hpp"

namespace quil::engine {
namespace {

namespace fs = std::filesystem;
using quil::testing::ProcessTraceEnvironment;
using quil::testing::read_file;
using quil::testing::TempDir;

// These tests start the real program, not the fake child. The command tests go through run, which
// builds a shell line, sends both output streams to files and returns them with the exit status.
// The checks then hold each command to its contract: a verdict is one JSON line on standard output
// with status 0, while a refusal without a verdict leaves that stream empty and puts the error on
// the other. The last test lets accelerator_probe start the program itself and follows the
// decision into the file and the trace.
const ::testing::Environment* const trace_env =
    ::testing::AddGlobalTestEnvironment(new ProcessTraceEnvironment);

// The status stays -1 unless the command line exited normally, so it cannot be mistaken for an
// exit code, which runs from 0 to 255.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Inside single quotes the shell takes each character as it is, so JSON arguments arrive whole. A
// quote in the text closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(std::string_view text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

// env is put in front unquoted so that the shell reads NAME=value as an assignment for this one
// command; quoted as a whole it would be taken for the program's name. The arguments are quoted
// one by one.
Ran run(const std::vector<std::string>& args, const std::string& env = "") {
    TempDir dir;
    std::string cmd = env + " " + QUIL_PROGRAM;
    for (const auto& a : args)
        cmd += " " + shell_quoted(a);
    // With /dev/null as input, a command that reads standard input sees its end at once and cannot
    // hang the test.
    cmd += " < /dev/null > " + (dir / "out") + " 2> " + (dir / "err");
    const int raw = std::system(cmd.c_str());
    // Both files are read while the result is built, before dir goes out of scope and takes them
    // with it.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

TEST(ChildCommands, ProbePrintsOneVerdictLine) {
    TempDir dir;
    const auto runtime = testing::cpu_runtime_folder(dir);
    const std::string trace = dir / "trace.log";
    // This child gets a trace file of its own, so the lines checked below can only come from this
    // run.
    const Ran passed = run({"probe", "--variant", "cpu", "--runtime-dir", runtime.string()},
                           "QUIL_TRACE_FILE=" + trace);
    EXPECT_EQ(passed.status, 0) << passed.err;
    auto result = json::read_json<records::ProbeResult>(passed.out);
    ASSERT_TRUE(result) << passed.out;
    EXPECT_TRUE(result->ok);
    // A single line ending shows that nothing but the verdict went to standard output, where the
    // parent looks for it.
    EXPECT_EQ(std::count(passed.out.begin(), passed.out.end(), '\n'), 1);
    const std::string lines = read_file(trace);
    EXPECT_NE(lines.find("==== probe process starts"), std::string::npos);
    EXPECT_NE(lines.find("probe: create a session on the accelerator: done in"), std::string::npos);
    EXPECT_NE(lines.find("accelerator probe process ends: passed"), std::string::npos);

    // A runtime that is not installed is still a verdict: status 0, ok false, and the device asked
    // for, 2, repeated in the accelerator. Only the start is compared because the message goes on
    // with the temporary path.
    const Ran missing = run({"probe", "--variant", "cuda", "--device", "2", "--runtime-dir",
                             runtime.string()});
    EXPECT_EQ(missing.status, 0);
    EXPECT_TRUE(missing.out.starts_with(
        "{\"ok\":false,\"variant\":\"cuda\",\"accelerator\":{\"ep\":\"cuda\",\"device\":2},"
        "\"ms\":0.0,\"max_abs_err\":null,\"error\":\"the inference runtime did not load: ONNX "
        "Runtime variant `cuda` not installed under "))
        << missing.out;

    // A variant name that does not exist gives no verdict. The parent would see an empty output
    // and status 1, so the reason is on the error stream alone.
    const Ran unknown = run({"probe", "--variant", "CPU", "--runtime-dir", runtime.string()});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "error: unknown runtime variant CPU\n");
}

// The cpu folder lists devices, yet its compute entry is the none entry. A list that is not empty
// therefore does not mean that there is a GPU to compute on.
TEST(ChildCommands, ProbeLlamaReportsTheDevicesOfAFolder) {
    const Ran cpu = run({"probe-llama", "--dir", std::string(QUIL_RUNTIME_DIR) + "/llama/cpu"});
    EXPECT_EQ(cpu.status, 0) << cpu.err;
    auto report = json::read_json<records::ProbeReport>(cpu.out);
    ASSERT_TRUE(report) << cpu.out;
    EXPECT_EQ(report->compute, records::new_none_entry());
    EXPECT_FALSE(report->devices.empty());

    // A folder without a runtime is an error with status 1 and no report, unlike the missing
    // variant in the probe command.
    TempDir empty;
    const Ran none = run({"probe-llama", "--dir", empty.path()});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.err.starts_with("error: ")) << none.err;
}

TEST(ChildCommands, ProbeModelAlwaysAnswersOneLine) {
    TempDir dir;
    const auto runtime = testing::cpu_runtime_folder(dir);
    const fs::path bundle = fs::path(QUIL_TEST_MODELS_DIR) / "onnx/seqcls";
    records::ModelSpec spec;
    spec.key = "seqcls@1";
    spec.dir = bundle;
    spec.task_type = "sequence_classification";
    spec.inference_framework = "onnx";
    spec.inference_kind = "sequence_classification";
    // Paths are stored relative to the bundle because the spec carries the folder separately in
    // dir. Folders are skipped, so the list holds files alone.
    for (const auto& e : fs::recursive_directory_iterator(bundle))
        if (!e.is_directory()) spec.files.push_back(fs::relative(e.path(), bundle).string());
    const auto spec_text = records::write_trial_spec(
        records::TrialSpec{spec, *json::read_json<json::Value>("{\"text\":\"a good day\"}")});
    ASSERT_TRUE(spec_text);

    const Ran cpu = run({"probe-model", "--variant", "cpu", "--spec", *spec_text, "--runtime-dir",
                         runtime.string()});
    EXPECT_EQ(cpu.status, 0) << cpu.err;
    auto verdict = json::read_json<records::TrialResult>(cpu.out);
    ASSERT_TRUE(verdict) << cpu.out;
    // On the cpu variant there is nothing to compare with, but the model still runs once on the
    // CPU and its time is reported.
    EXPECT_EQ(verdict->reason, "no gpu accelerator");
    EXPECT_TRUE(verdict->cpu_ms.has_value());

    // Unlike the probe command, this one turns even an unknown variant into a verdict with status
    // 0. The reason names the variant although the spec is empty too, so the variant is judged
    // first.
    const Ran metal = run({"probe-model", "--variant", "metal", "--spec", "{}", "--runtime-dir",
                           runtime.string()});
    EXPECT_EQ(metal.status, 0);
    EXPECT_EQ(metal.out,
              "{\"use_gpu\":false,\"gpu_ms\":null,\"cpu_ms\":null,\"reason\":\"trial failed: "
              "unknown runtime variant metal\"}\n");
}

// No cards are given, so the decision rests on the cpu runtime alone and one attempt is enough.
// The same file mode is expected as with the fake child.
TEST(AcceleratorProbeEndToEnd, OneRealChildDecidesOnThisMachine) {
    TempDir dir;
    AcceleratorProbeInput input;
    input.runtime_folder = testing::cpu_runtime_folder(dir);
    input.selection_path = dir / "accelerator.json";
    ChildRunEnv env;
    env.program = QUIL_PROGRAM;
    auto decided = accelerator_probe(input, env);
    ASSERT_TRUE(decided) << decided.error().chain_text();
    EXPECT_EQ(decided->variant, records::RuntimeVariant::Cpu);
    ASSERT_EQ(decided->attempts.size(), 1u);
    EXPECT_TRUE(decided->attempts[0].ok);
    struct stat st {};
    ASSERT_EQ(::stat(input.selection_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(quil::testing::trace_lines_with("accelerator probe (cpu): child process").size(), 1u);
    // The parent writes the exit status and its own judgement in one line, so "passed" here means
    // that it has read and accepted the child's answer.
    EXPECT_EQ(
        quil::testing::trace_lines_with("exited (exit status: 0), passed after").size(), 1u);
    // The child wrote its own lines to the same trace.
    EXPECT_FALSE(quil::testing::trace_lines_with("[probe ").empty());
}

}  // namespace
}  // namespace quil::engine
