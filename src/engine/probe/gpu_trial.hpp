// The GPU trial of one model: whether it should run on the GPU. The parent
// (`gpu_trial_child`) hands the model and its sample to a child (`probe-model`) and turns every
// failure into a "no"; the child (`run_probe_model_child`) builds an engine host and runs
// `run_gpu_trial`, which runs the sample on the CPU and on the GPU, compares the answers and
// the times, and decides.
//
// Thread-safety: the parent blocks its calling thread (a thread for blocking work) for up to the
// trial's limit; the trial itself runs on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/engine.hpp"
#include "engine/host/engine_host.hpp"
#include "engine/probe/child_process.hpp"
#include "records/accelerator.hpp"
#include "records/json/record.hpp"
#include "records/json/value.hpp"
#include "records/model_description.hpp"

namespace quil::engine {

// A request longer than this goes to the child on its standard input ("--spec -") rather than
// as an argument, which the system limits to 128 KiB.
inline constexpr std::size_t k_spec_argument_limit = 96 * 1024;

// "trial failed: " and the error with its causes, cut to 300 characters; no GPU, no times.
[[nodiscard]] records::TrialResult trial_failure(const Error& error);

// The parent's side; never fails.
[[nodiscard]] records::TrialResult gpu_trial_child(const std::filesystem::path& runtime_folder,
                                                   records::RuntimeVariant variant,
                                                   std::uint32_t device,
                                                   const records::ModelSpec& spec,
                                                   const json::Value& sample,
                                                   const ChildRunEnv& env = {});

// How the trial opens an engine; the real ones open ONNX bundles and GGUF files.
struct TrialLoaders {
    std::function<Result<EngineBox>(const records::ModelSpec&, EngineKind,
                                    const records::Accelerator&, std::uint64_t threads)>
        onnx;
    std::function<Result<EngineBox>(const records::ModelSpec&, bool gpu, std::uint64_t threads)>
        llama;
};
[[nodiscard]] const TrialLoaders& real_trial_loaders();

// Whether the GPU's answer agrees with the CPU's: equal values, the same "text" for generating
// engines, else the same three best labels in order and each of the CPU's first ten scores
// within 0.02.
[[nodiscard]] bool trial_outputs_agree(const json::Value& cpu, const json::Value& gpu);

// The trial on the host's accelerator, threads and sample runs.
[[nodiscard]] Result<records::TrialResult> run_gpu_trial(
    const EngineHost& host, const records::ModelSpec& spec, const json::Value& sample,
    const TrialLoaders& loaders = real_trial_loaders());

// The child's side: the verdict line's record, whatever happened. `spec_text` is the TrialSpec
// JSON ("-": read it from `stdin_fd`); `llama_runtime` is QUIL_LLAMA_RUNTIME when set.
[[nodiscard]] records::TrialResult run_probe_model_child(
    const std::string& spec_text, std::string_view variant, std::uint32_t device,
    const std::filesystem::path& runtime_dir, const std::optional<std::string>& llama_runtime,
    int stdin_fd);

// The Selected JSON that QUIL_LLAMA_RUNTIME carries; none when the folder is not UTF-8.
[[nodiscard]] std::optional<std::string> selected_json(const Selected& selected);

const json::Record<Selected>& json_record(json::Tag<Selected>);

}  // namespace quil::engine
