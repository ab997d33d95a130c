#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <set>

#include "base/text.hpp"
#include "cli/dev_infer.hpp"
#include "onnx_fixture.hpp"
#include "records/json/writer.hpp"

namespace quil::cli {
namespace {

using namespace onnx::testing;
using quil::testing::read_file;
using quil::testing::TempDir;
using quil::testing::write_file;

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// The program as an operator runs it, standard input from a file.
Ran dev_infer(const std::vector<std::string>& args, std::string_view stdin_text,
              const std::string& env = "") {
    TempDir dir;
    write_file(dir / "in.txt", stdin_text);
    std::string cmd = env + " " + QUIL_PROGRAM + " dev-infer --runtime-dir " +
                      (fs::path(QUIL_ORT_LIBRARY).parent_path().parent_path()).string();
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " < " + (dir / "in.txt") + " > " + (dir / "out.txt") + " 2> " + (dir / "err.txt");
    const int raw = std::system(cmd.c_str());
    Ran ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out.txt"),
            read_file(dir / "err.txt")};
    // A sanitizer report fails the run even where the exit status would not show it.
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(ran.err.find(report), std::string::npos) << ran.err;
    return ran;
}

// A classifier's answer holds every label once, as probabilities that add up to 1, best first.
void expect_ranked_probabilities(const json::Value& answer, std::set<std::string> labels,
                                 std::string_view top) {
    const std::string text = json::to_text(answer, json::Layout::Compact);
    ASSERT_TRUE(answer.is_object()) << text;
    const json::Object& scores = *answer.as_object();
    ASSERT_EQ(scores.size(), labels.size()) << text;
    EXPECT_EQ(scores.at(0).key, top) << text;
    double sum = 0;
    double previous = 1;
    for (const json::Member& m : scores) {
        EXPECT_EQ(labels.erase(m.key), 1u) << m.key << " in " << text;
        const auto score = m.value.as_f64();
        ASSERT_TRUE(score) << text;
        EXPECT_GE(*score, 0.0) << text;
        EXPECT_LE(*score, previous) << text;
        previous = *score;
        sum += *score;
    }
    EXPECT_NEAR(sum, 1.0, 1e-5) << text;  // each score is rounded to 6 places
}

TEST(DevInfer, RunsEachBundleAndPrintsTheLoadAndThreeRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string runner;
        std::string top_label;  // a classifier's best label (random weights: not what the text says)
    };
    const std::vector<Case> cases = {
        {{"--dir", (bundles() / "seqcls").string(), "--task-type", "iab_classify"},
         "sequence_classification", "arts & entertainment"},
        {{"--dir", (bundles() / "zeroshot").string(), "--task-type", "classification",
          "--categories", " sport , politics,cooking"},
         "zero_shot_classification", ""},
        {{"--dir", (bundles() / "t5").string(), "--task-type", "x", "--kind", "seq2seq_generation"},
         "seq2seq_generation", ""},
        {{"--dir", (bundles() / "t5").string(), "--task-type", "summary"}, "summarization", ""},
    };
    // One of the reference's texts, so that the classifier's scores can be compared with its
    // answer; the spaces and the line end around it are trimmed away before the run.
    const std::string text = "The team won the championship game last night after a dramatic overtime.";
    const std::regex load_line(
        R"re(load: \{"runner":"([a-z_0-9]+)","accelerator":"cpu","load_ms":\d+,"sample_ms":\d+\})re");
    const std::regex run_line(R"re([ \d]{4}\d\.\d ms  (\{.*\}))re");
    for (const Case& c : cases) {
        const Ran r = dev_infer(c.args, "  " + text + "\n");
        ASSERT_EQ(r.status, 0) << c.runner << r.err;
        const auto lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, load_line)) << lines[0];
        EXPECT_EQ(m[1], c.runner);
        std::string first;
        for (std::size_t i = 1; i < 4; ++i) {
            ASSERT_TRUE(std::regex_match(lines[i], m, run_line)) << lines[i];
            if (i == 1) {
                first = m[1];
            }
            EXPECT_EQ(m[1], first);
        }
        if (c.runner == "sequence_classification") {
            // dev-infer loads the quantized graph, whose integer products the runtime computes
            // with other instructions on other processors: the digits change from one machine
            // to the next (even the order of close labels), so they are compared with the
            // reference's run on this machine, not written down here.
            const json::Value answer = parse(first);
            expect_ranked_probabilities(
                answer, {"arts & entertainment", "business & finance", "health", "sports", "technology"},
                c.top_label);
            json::Object input;
            input.insert("text", json::Value(text));
            const json::Value theirs = reference_output("seqcls", c.runner, true, json::Value(std::move(input)));
            ASSERT_TRUE(theirs.is_object()) << "no reference answer for the text";
            expect_same_answer(answer, theirs, "seqcls quantized: ");
        }
        if (c.runner == "zero_shot_classification") {
            const json::Value answer = parse(first);
            EXPECT_EQ(answer.as_object()->size(), 3u);
            EXPECT_TRUE(answer.get("sport") && answer.get("politics") && answer.get("cooking"));
        }
    }
}

TEST(DevInfer, FailuresEndWithTheErrorAndStatusOne) {
    const Ran missing = dev_infer({"--dir", (bundles() / "broken/no-config").string(),
                                   "--task-type", "iab_classify"}, "x");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "error: config.json missing\n");
    const Ran variant = dev_infer({"--dir", "/nonexistent", "--task-type", "x", "--variant", "gpu"}, "x");
    EXPECT_EQ(variant.status, 1);
    EXPECT_EQ(variant.err, "error: unknown runtime variant gpu\n");
    const Ran coreml = dev_infer({"--dir", "/nonexistent", "--task-type", "x", "--variant", "coreml"}, "x");
    EXPECT_EQ(coreml.status, 1);
    EXPECT_TRUE(coreml.err.starts_with("error: ONNX Runtime variant `coreml` not installed under "))
        << coreml.err;
    const Ran not_utf8 = dev_infer({"--dir", (bundles() / "seqcls").string(), "--task-type",
                                    "iab_classify"}, "\xff\xfe");
    EXPECT_EQ(not_utf8.status, 1);
    EXPECT_EQ(not_utf8.err, "error: stream did not contain valid UTF-8\n");
}

TEST(DevInfer, KeepsATraceWhenAskedTo) {
    TempDir dir;
    const Ran r = dev_infer({"--dir", (bundles() / "seqcls").string(), "--task-type", "iab_classify"},
                            "hello", "QUIL_TRACE_FILE=" + (dir / "trace.log"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trace = read_file(dir / "trace.log");
    for (const char* line : {" dev ", "memory [start]: ", "engine: load dev@1 (sequence_classification, gpu allowed: false)",
                             "sample run 3: done in ", "engine: nothing is loaded"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

// Where nothing else turns it off (no CI variables, and an operator's "0"), the runtime would start
// its telemetry uploader: files under the home folder, and a thread that runs on into the exit
// handlers and reads what they free.
TEST(DevInfer, StartsNoTelemetryUploaderOfTheRuntime) {
    TempDir dir;
    const fs::path home = fs::path(dir.path()) / "home";
    fs::create_directories(home);
    std::string env = "env -i PATH=/usr/bin:/bin HOME=" + home.string() +
                      " XDG_CACHE_HOME=" + (home / ".cache").string() + " ORT_DISABLE_TELEMETRY=0" +
                      // Were an upload tried, it would go no further than this machine.
                      " https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env += std::string(" ") + name + "='" + value + "'";
    const Ran r = dev_infer({"--dir", (bundles() / "seqcls").string(), "--task-type", "iab_classify"},
                            "hello", env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(home))
        left += entry.path().string() + "\n";
    EXPECT_EQ(left, "");
}

TEST(DevInferPieces, TaskInput) {
    struct Case {
        std::optional<std::string> usecase;
        std::string task_type;
        std::optional<std::string> categories;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "summary", std::nullopt, R"({"text":"a  b"})"},
        {" Tool_Decisions ", "summary", std::nullopt, R"({"text":"  a  b \n","usecase":" Tool_Decisions "})"},
        {std::nullopt, "tool_decisions", std::nullopt, R"({"text":"  a  b \n"})"},
        {"  ", "TOOL_DECISIONS", std::nullopt, R"({"text":"  a  b \n","usecase":"  "})"},
        {std::nullopt, "x", " a , b ,c", R"({"text":"a  b","categories":["a","b","c"]})"},
        {std::nullopt, "x", "a,,b,", R"({"text":"a  b","categories":["a","","b",""]})"},
        {std::nullopt, "x", "", R"({"text":"a  b","categories":[""]})"},
    };
    for (const Case& c : cases) {
        DevInfer args;
        args.usecase = c.usecase;
        args.task_type = c.task_type;
        args.categories = c.categories;
        EXPECT_EQ(json::to_text(dev_task_input(args, "  a  b \n"), json::Layout::Compact), c.want);
    }
}

TEST(DevInferPieces, NumbersAndPrintedOutputs) {
    EXPECT_EQ(parse_context_tokens("+4096"), 4096u);
    EXPECT_EQ(parse_context_tokens("4294967295"), 4294967295u);
    for (const char* bad : {"4294967296", "-1", "", "+", "12 ", " 12", "1e3"})
        EXPECT_FALSE(parse_context_tokens(bad)) << bad;

    EXPECT_EQ(run_line(12.34, json::Value("x")), "   12.3 ms  \"x\"\n");
    EXPECT_EQ(run_line(12345.67, json::Value("x")), "12345.7 ms  \"x\"\n");
    // 400 bytes of JSON print whole; 401 are cut to 400 and marked; a cut never splits a character.
    const std::string exact(398, 'a');
    EXPECT_EQ(shown_output(json::Value(exact)), "\"" + exact + "\"");
    EXPECT_EQ(shown_output(json::Value(exact + "b")), "\"" + exact + "b\xE2\x80\xA6");
    const std::string wide = std::string(398, 'a') + "\xC3\xA9";  // byte 400 inside "é"
    EXPECT_EQ(shown_output(json::Value(wide)), "\"" + std::string(398, 'a') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace quil::cli
