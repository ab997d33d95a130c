/*
 * Takes an engine host through loading, sample runs, reloads, failures and unloading, and checks
 * its reports, its records and the lines it traces. Each test has a host of its own on the CPU
 * with one thread. The specs all load under the key m@1, so a second load in a test is a reload of
 * the same model. The trace checks count lines exactly, so an added load or unload changes the
 * numbers further down.
 */
#include <gtest/gtest.h>

#include "engine/host/engine_host.hpp"
#include "fakes/process_trace.hpp"
#include "onnx_fixture.hpp"

namespace quil::engine {
namespace {

using namespace onnx::testing;
using quil::testing::trace_lines_with;

// The initialiser registers the environment before main runs the tests; GoogleTest owns the object
// and deletes it, so this pointer must not be deleted.
const auto* const g_trace =
    ::testing::AddGlobalTestEnvironment(new quil::testing::ProcessTraceEnvironment);

class Host : public ::testing::Test {
  protected:
    void SetUp() override { load_runtime(); }
    // Members are built before SetUp is called, so the host is created first and the runtime is
    // loaded after it, still ahead of any model.
    EngineHost host = new_engine_host(records::Accelerator::cpu(), 1);
    // The categories are there for the zero-shot model, which refuses a request without them; the
    // classifier runs with the same sample.
    const json::Value sample = parse(R"({"text":"a fine day","categories":["weather","sport"]})");
};

TEST_F(Host, LoadRunReloadAndUnload) {
    records::ModelSpec cls = spec_for(bundles() / "seqcls", "iab_classify");
    auto report = load_model(host, cls, sample, false);
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(report->kind_name, "sequence_classification");
    EXPECT_EQ(report->accelerator_name, "cpu");
    EXPECT_FALSE(report->context_tokens);
    // The load time can't be below the sample time, as the sample runs are part of the load.
    EXPECT_GE(report->load_ms, report->sample_ms);
    EXPECT_TRUE(is_model_loaded(host, "m@1"));
    EXPECT_FALSE(host.records.at("m@1").gpu);
    EXPECT_EQ(trace_lines_with("engine: load m@1 (sequence_classification, gpu allowed: false)").size(), 1u);
    // A load runs the sample three times, the first as a warm-up, so there is a line for run 3 and
    // none for run 4.
    EXPECT_EQ(trace_lines_with("sample run 1 (warm-up): done in").size(), 1u);
    EXPECT_EQ(trace_lines_with("sample run 3: done in").size(), 1u);
    EXPECT_TRUE(trace_lines_with("sample run 4").empty());
    EXPECT_EQ(trace_lines_with("engine: m@1 is loaded on cpu and its sample ran").size(), 1u);

    auto first = run_model(host, "m@1", sample);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->output.as_object()->size(), 5u);

    // A reload that fails at the folder, and one whose sample fails, keep the engine in service.
    records::ModelSpec broken = spec_for(bundles() / "broken/no-config", "iab_classify");
    auto failed = load_model(host, broken, sample, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), "config.json missing");
    records::ModelSpec bad_graph = spec_for(bundles() / "broken/wrong-input-names", "iab_classify");
    // This bundle gets as far as its sample, unlike the one before, which is why just one failed
    // warm-up is traced.
    failed = load_model(host, bad_graph, sample, false);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().chain_text().find("input"), std::string::npos) << failed.error().chain_text();
    EXPECT_EQ(trace_lines_with("sample run 1 (warm-up): FAILED").size(), 1u);
    auto still = run_model(host, "m@1", sample);
    ASSERT_TRUE(still);
    // The same answer as before the two failed reloads shows that the first engine is still the
    // one in use.
    EXPECT_EQ(still->output, first->output);
    EXPECT_EQ(host.records.at("m@1").kind, EngineKind::SequenceClassification);

    // A reload that works replaces engine and record.
    records::ModelSpec zs = spec_for(bundles() / "zeroshot", "classification");
    ASSERT_TRUE(load_model(host, zs, sample, false));
    EXPECT_EQ(host.records.at("m@1").kind, EngineKind::ZeroShotClassification);
    auto zero_shot = run_model(host, "m@1", sample);
    ASSERT_TRUE(zero_shot);
    EXPECT_EQ(zero_shot->output.as_object()->size(), 2u);
    auto needs = run_model(host, "m@1", parse(R"({"text":"x"})"));
    ASSERT_FALSE(needs);
    EXPECT_EQ(needs.error().kind, EngineErrorKind::CategoriesRequired);

    unload_all(host);
    // One model, not two: the reload replaced the entry under m@1 and added none.
    EXPECT_EQ(trace_lines_with("engine: unloading 1 model(s)").size(), 1u);
    EXPECT_FALSE(is_model_loaded(host, "m@1"));
    EXPECT_TRUE(host.records.empty());
    auto gone = run_model(host, "m@1", sample);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, EngineErrorKind::ModelNotReady);
    EXPECT_EQ(gone.error().message, "model m@1 not loaded");
    // Unloading an empty host says only that nothing is loaded.
    unload_all(host);
    EXPECT_EQ(trace_lines_with("engine: unloading").size(), 1u);
    // The first unload also ends with this line, so two calls give two of them, while the
    // "unloading" line stays at one.
    EXPECT_EQ(trace_lines_with("engine: nothing is loaded").size(), 2u);
}

TEST_F(Host, NoEngineForTheSpecLeavesNoTrace) {
    records::ModelSpec spec = spec_for(bundles() / "seqcls", "translate");
    auto r = load_model(host, spec, sample, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "no_adapter_factory: translate / None");
    // The spec is refused before the load is announced, so a task without an engine leaves no load
    // line.
    EXPECT_TRUE(trace_lines_with("engine: load m@1 (").empty());
    spec.inference_framework = "GGUF";
    r = load_model(host, spec, sample, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "no llama.cpp runtime installed (runtime/llama)");
    EXPECT_TRUE(host.engines.empty());
}

TEST_F(Host, TheGpuIsUsedOnlyWhenAllowedAndAProviderThatIsMissingFailsTheLoad) {
    // A host set up for CoreML, to show that the last argument of load_model decides whether its
    // accelerator is used.
    EngineHost gpu_host = new_engine_host(records::Accelerator::coreml(), 2);
    records::ModelSpec spec = spec_for(bundles() / "seqcls", "iab_classify");
    auto on_cpu = load_model(gpu_host, spec, sample, false);
    ASSERT_TRUE(on_cpu);
    EXPECT_EQ(on_cpu->accelerator_name, "cpu");
    EXPECT_FALSE(gpu_host.records.at("m@1").gpu);
    auto on_gpu = load_model(gpu_host, spec, sample, true);
    // A provider that can't be had is an error; the host doesn't quietly fall back to the CPU.
    ASSERT_FALSE(on_gpu);
    EXPECT_FALSE(on_gpu.error().chain_text().empty());
    // The failed reload left the record and the engine of the CPU load in place, and that engine
    // still answers.
    EXPECT_EQ(gpu_host.records.at("m@1").accelerator, records::Accelerator::cpu());
    EXPECT_TRUE(run_model(gpu_host, "m@1", sample));
}

}  // namespace
}  // namespace quil::engine
