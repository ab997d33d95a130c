// One engine host holding an ONNX model and a llama.cpp model side by side, as the service's
// protected area will, and dev-infer run by hand on a GGUF model.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/host/engine_host.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "fakes/model_folder.hpp"
#include "fakes/temp_dir.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"

namespace quil::engine {
namespace {

namespace fs = std::filesystem;

using quil::testing::folder_spec;
using quil::testing::select_cpu_runtimes;

// For literals known to be valid JSON: the value is taken out whether or not the check passed.
json::Value parse(std::string_view text) {
    auto v = json::parse_json_text(text);
    EXPECT_TRUE(v);
    return std::move(*v);
}

// A file that can't be opened reads as an empty string, so this can be used inside a failure
// message.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HostWithBothKinds, ServesAnOnnxAndAGgufModelSideBySide) {
    ASSERT_TRUE(select_cpu_runtimes(QUIL_RUNTIME_DIR));

    EngineHost host = new_engine_host(records::Accelerator::cpu(), 1);
    const json::Value sample = parse(R"({"text":"a fine day for a walk"})");
    auto cls = load_model(
        host, folder_spec("cls@1", fs::path(QUIL_TEST_MODELS_DIR) / "onnx/seqcls", "iab_classify"),
        sample, false);
    ASSERT_TRUE(cls) << cls.error().chain_text();
    records::ModelSpec chat = folder_spec("chat@1", fs::path(QUIL_TEST_MODELS_DIR) / "gguf", "chat");
    chat.files = {"chat.gguf"};
    // The framework selects llama.cpp ahead of the task type, so "chat" need not be a task that
    // maps to an engine.
    chat.inference_framework = "GGUF";
    auto llama = load_model(host, chat, sample, true);
    ASSERT_TRUE(llama) << llama.error().chain_text();
    EXPECT_EQ(llama->kind_name, "llama_cpp");
    // No GPU compute was selected, so a GPU-allowed load still runs on the CPU.
    EXPECT_EQ(llama->accelerator_name, "cpu");
    // The host's own record must agree with the report returned by the load.
    EXPECT_FALSE(host.records.at("chat@1").gpu);
    ASSERT_TRUE(llama->context_tokens);

    // Each key reaches its own engine, and the answers do not depend on what ran in between.
    auto first = run_model(host, "chat@1", sample);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->output.get("text"));
    auto label = run_model(host, "cls@1", sample);
    ASSERT_TRUE(label) << label.error().message;
    // The classifier's answer has no "text" member, which tells it apart from a chat answer and
    // shows that the key reached the right engine.
    EXPECT_FALSE(label->output.get("text"));
    // The same question after the classifier has run: state left over from the first chat run or
    // from the other model would show up as a different text.
    auto again = run_model(host, "chat@1", sample);
    ASSERT_TRUE(again);
    EXPECT_EQ(json::to_text(again->output, json::Layout::Compact),
              json::to_text(first->output, json::Layout::Compact));

    unload_all(host);
    EXPECT_FALSE(is_model_loaded(host, "chat@1"));
    EXPECT_FALSE(is_model_loaded(host, "cls@1"));
}

TEST(HostWithBothKinds, DevInferRunsAGgufModel) {
    quil::testing::TempDir dir;
    const fs::path out = fs::path(dir.path()) / "out.txt";
    const fs::path err = fs::path(dir.path()) / "err.txt";
    // The prompt arrives on standard input. Output and errors go to separate files, so that the
    // line count below sees standard output alone. The shell returns the status of the last
    // command in the pipe, which is dev-infer and not printf.
    const std::string cmd = std::string("printf 'Say hello.' | ") + QUIL_PROGRAM +
                            " dev-infer --framework gguf --task-type chat --cpu-only --dir " +
                            QUIL_TEST_MODELS_DIR + "/gguf --runtime-dir " + QUIL_RUNTIME_DIR +
                            " > " + out.string() + " 2> " + err.string();
    const int raw = std::system(cmd.c_str());
    // The exit status means something only after a normal exit, so this is checked first.
    ASSERT_TRUE(WIFEXITED(raw));
    ASSERT_EQ(WEXITSTATUS(raw), 0) << read_text(err);
    std::vector<std::string> lines;
    std::istringstream in(read_text(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line for the runtime, one for the load and three for the runs.
    ASSERT_EQ(lines.size(), 5u) << read_text(out);
    EXPECT_EQ(lines[0], R"(llama: {"backend":"none","vramMb":0,"device":""})");
    EXPECT_TRUE(lines[1].starts_with(R"(load: {"runner":"llama_cpp","accelerator":"cpu",)"))
        << lines[1];
    for (int i = 2; i < 5; ++i) {
        EXPECT_NE(lines[i].find(" ms  {"), std::string::npos) << lines[i];
        // The time in front of " ms  " differs from run to run, so the comparison starts there:
        // the rest of each line must equal that of the first run.
        EXPECT_EQ(lines[i].substr(lines[i].find(" ms  ")), lines[2].substr(lines[2].find(" ms  ")));
    }
}

TEST(HostWithBothKinds, DevInferWithoutALlamaRuntimeSaysSo) {
    quil::testing::TempDir dir;
    // Builds a runtime folder that holds the ONNX library and nothing for llama.cpp, so the
    // missing llama.cpp runtime is what the program reports. The cpu folder must exist before a
    // link can be put in it.
    fs::create_directories(fs::path(dir.path()) / "cpu");
    fs::create_symlink(fs::path(QUIL_RUNTIME_DIR) / "cpu/libonnxruntime.so",
                       fs::path(dir.path()) / "cpu/libonnxruntime.so");
    const fs::path err = fs::path(dir.path()) / "err.txt";
    // The framework is in upper case here and in lower case in the test above; both spellings lead
    // to llama.cpp.
    const std::string cmd = std::string("printf 'x' | ") + QUIL_PROGRAM +
                            " dev-infer --framework GGUF --task-type chat --dir " +
                            QUIL_TEST_MODELS_DIR + "/gguf --runtime-dir " + dir.path() +
                            " > /dev/null 2> " + err.string();
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    // The whole of standard error is compared, so an extra warning line would fail the test too.
    EXPECT_EQ(read_text(err), "error: no llama.cpp runtime under runtime/llama\n");
}

}  // namespace
}  // namespace quil::engine
