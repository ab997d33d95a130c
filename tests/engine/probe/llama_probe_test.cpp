// The llama.cpp probe over installed variants: a GPU found, the CPU fallback, variants that
// crash or answer nothing usable, and the child's own choice of device.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/probe/llama_probe.hpp"
#include "fakes/process_trace.hpp"
#include "probe_support.hpp"

namespace quil::engine {
namespace {

namespace fs = std::filesystem;
using quil::testing::ProcessTraceEnvironment;
using quil::testing::TempDir;
using testing::ChildScript;
using testing::fake_child_env;

// Runs the llama.cpp probe over a temporary runtime folder whose variants are empty shells. For
// each variant tried the probe starts the fake child, which prints the report that the test has
// put into its variables. The tests check the order of trying, when the search stops, and what
// remains when children crash or report badly. The last one calls the device choice and naming
// functions directly, without a child.
const ::testing::Environment* const trace_env =
    ::testing::AddGlobalTestEnvironment(new ProcessTraceEnvironment);

const std::string k_none =
    "{\"compute\":{\"backend\":\"none\",\"vramMb\":0,\"device\":\"\"},\"ms\":3,\"devices\":[\"CPU "
    "[cpu] type=0, 1000 MiB\"]}\n";
// Has no devices list and is still accepted, while a report without ms is refused further down.
const std::string k_gpu =
    "{\"compute\":{\"backend\":\"metal\",\"vramMb\":16384,\"device\":\"Card\"},\"ms\":40}\n";

// A runtime folder whose llama.cpp variants "metal" and "cpu" look installed.
fs::path llama_folder(const TempDir& dir) {
    const fs::path root = fs::path(dir.path()) / "runtime";
    for (const char* kind : {"metal", "cpu"}) {
        fs::create_directories(root / "llama" / kind);
        // The files only need to exist for a variant to count as installed; the fake child never
        // loads them.
        for (const char* lib : {"libggml-base.so", "libggml.so", "libllama.so"})
            std::ofstream(root / "llama" / kind / lib) << "not a library";
    }
    return root;
}

// The fake child appends one line per start, so this counts the children started. A file that does
// not exist gives 0.
std::size_t lines_in(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

TEST(LlamaProbe, TheFirstVariantWithAGpuWinsAndLaterOnesAreNotTried) {
    TempDir dir;
    ChildScript script;
    script.set("FAKE_CHILD_COUNT", dir / "starts").set("FAKE_CHILD_STDOUT", k_gpu);
    const auto root = llama_folder(dir);
    const auto selected = llama_probe(root, fake_child_env());
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->dir, (root / "llama/metal").string());
    EXPECT_EQ(selected->compute, (records::GpuCompute{"metal", 16384, "Card"}));
    // One start means that the cpu variant was never tried once metal had reported a GPU.
    EXPECT_EQ(lines_in(dir / "starts"), 1u);
}

TEST(LlamaProbe, WithoutAGpuTheFirstAnsweringVariantRunsOnTheCpu) {
    TempDir dir;
    ChildScript script;
    script.set("FAKE_CHILD_STDOUT", k_none);
    const auto root = llama_folder(dir);
    const auto both_none = llama_probe(root, fake_child_env());
    ASSERT_TRUE(both_none);
    // Both variants give the same report, so the order of trying decides and metal comes first.
    EXPECT_EQ(both_none->dir, (root / "llama/metal").string());
    EXPECT_EQ(both_none->compute, records::new_none_entry());

    // The suffix is the last part of the child's --dir, so only the metal child dies. The cpu
    // child still prints the report set above.
    script.set("FAKE_CHILD_MODE_metal", "crash").set("FAKE_CHILD_SIGNAL", "9");
    const auto metal_crashed = llama_probe(root, fake_child_env());
    ASSERT_TRUE(metal_crashed);
    EXPECT_EQ(metal_crashed->dir, (root / "llama/cpu").string());
}

TEST(LlamaProbe, NoUsableAnswerFromAnyVariantGivesNothing) {
    TempDir dir;
    const auto root = llama_folder(dir);
    // A report followed by a blank line: the last line is empty.
    ChildScript script;
    script.set("FAKE_CHILD_STDOUT", k_none + "\n").set("FAKE_CHILD_STDERR", "ggml: no device\n");
    EXPECT_FALSE(llama_probe(root, fake_child_env()));
    // Replaces the output set before; the report is otherwise whole, so the missing ms alone makes
    // it unusable.
    script.set("FAKE_CHILD_STDOUT", "{\"compute\":{\"backend\":\"none\",\"vramMb\":0,\"device\":\"\"}}");
    EXPECT_FALSE(llama_probe(root, fake_child_env()));  // no ms
    // With no variant folder there is nothing to try, which gives nothing as well.
    TempDir empty;
    EXPECT_FALSE(llama_probe(empty.path(), fake_child_env()));
}

TEST(LlamaProbe, DeviceChoiceAndNames) {
    // "MTL" is mapped to "metal"; the other names are only put in lower case.
    EXPECT_EQ(backend_name("MTL"), "metal");
    EXPECT_EQ(backend_name("Metal"), "metal");
    EXPECT_EQ(backend_name("CUDA"), "cuda");
    using D = LlamaDevice;
    // The fields are name, backend, type and memory in MiB, as device_line prints them. A type 0
    // device is not chosen even with 64000 MiB. Equal devices leave the first one, A. Type 1 beats
    // type 2 although it has 4000 MiB against 32000, and a device without a backend name is not
    // used.
    EXPECT_EQ(choose_llama_gpu({D{"CPU", "cpu", 0, 64000}}), records::new_none_entry());
    EXPECT_EQ(choose_llama_gpu({D{"A", "cuda", 1, 8000}, D{"B", "cuda", 1, 8000}}).device, "A");
    EXPECT_EQ(choose_llama_gpu({D{"I", "vulkan", 2, 32000}, D{"G", "cuda", 1, 4000}}).device, "G");
    EXPECT_EQ(choose_llama_gpu({D{"G", "", 1, 4000}}), records::new_none_entry());
    EXPECT_EQ(device_line(D{"Card", "metal", 1, 16384}), "Card [metal] type=1, 16384 MiB");
}

}  // namespace
}  // namespace quil::engine
