/*
 * Finds out whether a model should run on the GPU by trying it on a sample in a child process. On
 * the parent's side, gpu_trial_child encodes the model and sample, starts the child and reads the
 * verdict from its last output line. On the child's side, run_probe_model_child decodes them,
 * restores the llama.cpp selection and loads the ONNX runtime, in that order, before run_gpu_trial
 * builds engines. That function compares CPU and GPU runs for ONNX models, but only checks that a
 * llama.cpp model runs. On both sides an error ends as a TrialResult that says no to the GPU and
 * carries the reason.
 */
#include "engine/probe/gpu_trial.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_loader.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "engine/onnx/bundle.hpp"
#include "engine/onnx/runtime.hpp"
#include "records/accelerator.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {

// QUIL_LLAMA_RUNTIME: {"dir": text, "compute": GpuCompute}.
const json::Record<Selected>& json_record(json::Tag<Selected>) {
    // Parent and child share this record: selected_json writes with it and run_probe_model_child
    // reads with it, so a renamed field changes both ends.
    static const json::Record<Selected> record("Selected",
                                               {
                                                   json::field<&Selected::dir>("dir"),
                                                   json::field<&Selected::compute>("compute"),
                                               });
    return record;
}

namespace {

using records::TrialResult;

// The child's request may be large; more than this is not a model's description.
constexpr std::uint64_t k_spec_cap = 64 << 20;

double sample_ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

Result<SampleRun> sample(Engine& engine, const TextInput& input, std::uint64_t runs,
                         const Clock& clock) {
    auto ran = run_sample(engine, input, runs, std::nullopt, &clock);
    if (!ran) return fail(sample_run_error(ran.error()));
    return std::move(*ran);
}

}  // namespace

// The prefix counts towards the 300 characters, which leaves 286 for the error chain. Both times
// stay empty, even if a run had been measured before the error.
TrialResult trial_failure(const Error& error) {
    return TrialResult{false, std::nullopt, std::nullopt,
                       first_characters("trial failed: " + error.chain_text(), 300)};
}

// JSON text has to be UTF-8, so a folder name in other bytes gives none, and the child is then
// started without the variable.
std::optional<std::string> selected_json(const Selected& selected) {
    if (!is_valid_utf8(selected.dir)) return std::nullopt;
    return json::to_json_text(selected, json::Layout::Compact);
}

TrialResult gpu_trial_child(const std::filesystem::path& runtime_folder,
                            records::RuntimeVariant variant, std::uint32_t device,
                            const records::ModelSpec& spec, const json::Value& sample_input,
                            const ChildRunEnv& env, std::optional<std::uint32_t> max_threads) {
    // 1, 2.
    const records::TrialSpec trial{spec, sample_input};
    auto text = records::write_trial_spec(trial);
    if (!text) return trial_failure(error_from_static("cannot encode trial spec"));
    // 3.
    ChildRequest request;
    // The child is a new process and shares no memory with this one, so the current llama.cpp
    // choice has to travel in its environment.
    if (const auto selected = runtime_selection()) {
        if (auto json = selected_json(*selected)) request.env.emplace_back("QUIL_LLAMA_RUNTIME", *json);
    }
    // Zero is treated like no limit given: the variable is not added.
    if (max_threads && *max_threads != 0)
        request.env.emplace_back(std::string(k_trial_threads_variable), std::to_string(*max_threads));
    // 4. A model description too long for one argument goes on standard input.
    std::string spec_argument = std::move(*text);
    // A text of exactly the limit still goes as an argument. The text must be moved to the input
    // before "-" replaces it; that word tells the child to read its standard input.
    if (spec_argument.size() > k_spec_argument_limit) {
        request.input = std::move(spec_argument);
        spec_argument = "-";
    }
    request.args = {"--variant", std::string(onnx::variant_name(variant)), "--device",
                    std::to_string(device),   "--spec", spec_argument, "--runtime-dir",
                    runtime_folder.string()};
    const ChildOutcome outcome = run_child_process(gpu_trial_kind(spec.key), request, env);
    // 5.
    if (const auto* failed = std::get_if<ChildFailed>(&outcome)) return trial_failure(failed->error);
    if (std::holds_alternative<ChildTimedOut>(outcome)) {
        return trial_failure(error_from_static("GPU trial timed out (hung driver?)"));
    }
    // std::get throws on another alternative, so the failed and timed-out cases must be handled
    // first.
    const auto& exited = std::get<ChildExited>(outcome);
    auto result = json::read_json<TrialResult>(last_line(exited.output));
    // A readable answer wins over the exit status: a child that printed its verdict and then
    // crashed while shutting down still counts. The status is used only when the last line cannot
    // be read as a result.
    if (result) return std::move(*result);
    return trial_failure(
        format_error("GPU trial exited with {} (driver crash?)", exit_status_text(exited.status)));
}

// run_gpu_trial reaches engines only through this table, so a caller can pass other loaders and
// run the comparison without real models.
const TrialLoaders& real_trial_loaders() {
    static const TrialLoaders loaders{
        [](const records::ModelSpec& spec, EngineKind kind, const records::Accelerator& a,
           std::uint64_t threads) { return onnx::load_onnx_bundle(spec, kind, a, threads); },
        [](const records::ModelSpec& spec, bool gpu, std::uint64_t threads) {
            return load_llama_engine(spec, gpu, threads);
        },
    };
    return loaders;
}

// The CPU output sets the rule. If it has a "text" member, only that text is compared, and
// exactly; other objects are compared as scores by key. Outputs that are not both objects must be
// equal.
bool trial_outputs_agree(const json::Value& cpu, const json::Value& gpu) {
    const json::Object* c = cpu.as_object();
    const json::Object* g = gpu.as_object();
    if (c == nullptr || g == nullptr) return cpu == gpu;
    if (const json::Value* text = c->find("text")) {
        const json::Value* other = g->find("text");
        return other != nullptr && *other == *text;
    }
    // The first three keys must match in order, so two leading labels that change places count as
    // a difference even if their scores are close. If just one side has a member at a position,
    // that also differs.
    for (std::size_t i = 0; i < 3; ++i) {
        const bool in_c = i < c->size();
        const bool in_g = i < g->size();
        if (in_c != in_g) return false;
        if (in_c && c->at(i).key != g->at(i).key) return false;
    }
    // Up to ten CPU members are looked up by key, so order no longer matters here. Scores of 0.90
    // and 0.91 agree, while 0.88 and 0.91 do not.
    for (std::size_t i = 0; i < std::min<std::size_t>(c->size(), 10); ++i) {
        const json::Member& m = c->at(i);
        const json::Value* other = g->find(m.key);
        if (other == nullptr) return false;
        const double cv = m.value.as_f64().value_or(0.0);
        const auto gv = other->as_f64();
        if (!gv) return false;
        const double diff = std::abs(*gv - cv);
        // NaN needs its own test because NaN > 0.02 is false and would pass as agreement.
        if (std::isnan(diff) || diff > 0.02) return false;
    }
    return true;
}

// An error means that the trial could not be carried out, such as a load that failed; a result
// with use_gpu false is a finished verdict.
Result<TrialResult> run_gpu_trial(const EngineHost& host, const records::ModelSpec& spec,
                                  const json::Value& sample_input, const TrialLoaders& loaders,
                                  const Clock& clock) {
    // 1, 2.
    const auto kind = engine_kind_for(spec);
    if (!kind) return fail(no_adapter_error(spec));
    const TextInput input = parse_text_input(sample_input);
    // 3.
    if (*kind == EngineKind::LlamaCpp) {
        const auto selection = llama_selection();
        // Checked before loading, so no time goes into a model that has no GPU backend to run on.
        if (!selection || selection->compute == "none") {
            return TrialResult{false, std::nullopt, std::nullopt, "no gpu backend for gguf"};
        }
        if (trace_started()) set_runtime_capture(true);
        Result<SampleRun> ran = fail(error_from_static("no sample ran"));
        {
            // The inner block destroys the engine before the runtime line is written. The outcome
            // is kept in ran, so a failed load gets that line too before its error is returned.
            auto engine = loaders.llama(spec, true, host.threads);
            if (engine) {
                ran = sample(**engine, input, host.sample_runs, clock);
                trace_line("GPU trial: releasing the model");
            } else {
                ran = fail(std::move(engine).error());
            }
        }
        trace_runtime_line();
        QUIL_TRY(const SampleRun gpu, std::move(ran));
        const double gpu_ms = sample_ms(gpu.fastest);
        // No CPU run is made for this kind, so the CPU time stays empty and a sample that ran is
        // enough for a yes.
        return TrialResult{true, gpu_ms, std::nullopt,
                           fmt::format("{} gpu ({:.1f} ms)", selection->compute, gpu_ms)};
    }
    // 4.
    SampleRun cpu;
    {
        // The block releases the CPU engine before the GPU engine is loaded, so the two copies of
        // the model are not held at once. Only the sample's result outlives it.
        QUIL_TRY(EngineBox engine, loaders.onnx(spec, *kind, records::Accelerator::cpu(),
                                                host.threads));
        QUIL_TRY(cpu, sample(*engine, input, host.sample_runs, clock));
    }
    const double cpu_ms = sample_ms(cpu.fastest);
    // Tested after the CPU run, so this verdict still carries a CPU time.
    if (host.accelerator.kind == records::Accelerator::Kind::Cpu) {
        return TrialResult{false, std::nullopt, cpu_ms, "no gpu accelerator"};
    }
    SampleRun gpu;
    {
        QUIL_TRY(EngineBox engine, loaders.onnx(spec, *kind, host.accelerator, host.threads));
        QUIL_TRY(gpu, sample(*engine, input, host.sample_runs, clock));
    }
    const double gpu_ms = sample_ms(gpu.fastest);
    // Agreement is tested before speed, so a fast GPU with different output is turned down.
    if (!trial_outputs_agree(cpu.output, gpu.output)) {
        return TrialResult{false, gpu_ms, cpu_ms, "gpu output differs from cpu"};
    }
    // A tie goes to the CPU. The unrounded durations are compared, so the reason may show the same
    // number twice: 12.34 ms and 12.31 ms both print as 12.3.
    if (gpu.fastest >= cpu.fastest) {
        return TrialResult{false, gpu_ms, cpu_ms,
                           fmt::format("gpu slower ({:.1f} ms vs cpu {:.1f} ms)", gpu_ms, cpu_ms)};
    }
    return TrialResult{true, gpu_ms, cpu_ms,
                       fmt::format("gpu faster ({:.1f} ms vs cpu {:.1f} ms)", gpu_ms, cpu_ms)};
}

// The owner's limit can only lower the count: "2" gives 2, "16" gives 4, and "0", "4x" or an empty
// text give the default 4. At most ten digits are read, so the sum stays far below the 64-bit
// range.
std::uint64_t trial_threads(const std::optional<std::string>& owner_limit) {
    constexpr std::uint64_t k_trial_threads = 4;
    if (!owner_limit || owner_limit->empty() || owner_limit->size() > 10) return k_trial_threads;
    std::uint64_t n = 0;
    for (const char c : *owner_limit) {
        if (c < '0' || c > '9') return k_trial_threads;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n == 0 ? k_trial_threads : std::min(n, k_trial_threads);
}

TrialResult run_probe_model_child(const std::string& spec_text, std::string_view variant_word,
                                  std::uint32_t device, const std::filesystem::path& runtime_dir,
                                  const std::optional<std::string>& llama_runtime, int stdin_fd,
                                  std::uint64_t threads) {
    // 2.
    auto variant = records::parse_runtime_variant(variant_word);
    if (!variant) return trial_failure(variant.error());
    // 3.
    std::string text = spec_text;
    if (spec_text == "-") {
        auto read = read_stream_to_end(stdin_fd, k_spec_cap);
        if (!read) return trial_failure(read.error());
        text = std::move(*read);
    }
    auto trial = records::read_trial_spec(text);
    if (!trial) return trial_failure(trial.error());
    // 4, 5.
    trace_line("GPU trial of " + trial->spec.key + " begins");
    trace_memory_line("trial start");
    // 6.
    if (llama_runtime && is_valid_utf8(*llama_runtime)) {
        if (auto selected = json::read_json<Selected>(*llama_runtime)) {
            remember_runtime_selection(*selected);
        }
    }
    // 7. The step's closing line is "done" whether the load worked or not.
    Result<records::RuntimeVariant> loaded = fail(error_from_static("not loaded"));
    // The result comes out through the captured variable, which holds a failure until the load
    // assigns it.
    timed_step("trial: load the inference runtime",
               [&] { loaded = onnx::load_onnx_runtime(runtime_dir, *variant); });
    if (!loaded) return trial_failure(loaded.error());
    // 8, 9.
    EngineHost host = new_engine_host(records::variant_accelerator(*variant, device), threads);
    // The verdict uses the fastest run, so with two runs a slow first one, which may include
    // warm-up, does not decide.
    host.sample_runs = 2;
    auto result = run_gpu_trial(host, trial->spec, trial->sample);
    // 10.
    trace_memory_line("trial end");
    if (!result) {
        trace_line("GPU trial failed: " + result.error().chain_text());
    } else {
        trace_line(fmt::format("GPU trial verdict: use_gpu={} ({})", result->use_gpu,
                               result->reason));
    }
    trace_line("GPU trial process ends");
    // 11.
    if (!result) return trial_failure(result.error());
    return std::move(*result);
}

}  // namespace quil::engine
