#include <future>
#include <limits>
#include <thread>

#include "engine/engine.hpp"
#include "engine/probe/gpu_trial.hpp"
#include "lifecycle/ledger.hpp"
#include "lifecycle/model_files_step.hpp"
#include "records/status_parts.hpp"
#include "run/run.hpp"
#include "status/status_files.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::run {
namespace {

constexpr std::string_view k_sample_text = "Quillon Dudo warm-up sample.";
// Budgets beyond a day are taken as given but not as a deadline for the runs.
constexpr std::uint64_t k_longest_sample_budget_ms = 86'400'000;

std::uint64_t ms_since(const Clock& clock, Clock::SteadyTime t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - t0).count());
}

std::vector<std::string> file_names(const records::SlmConfig& model) {
    std::vector<std::string> out;
    for (const auto& f : model.required_files) out.push_back(f.name);
    return out;
}

registry::EventFields for_model(const records::SlmConfig& model, registry::EventFields f) {
    f.model_id = model.model_id;
    f.model_version = model.model_version;
    return f;
}

// Runs the model-files step on a thread of its own while watching the stop; the step is told to
// stop too, so that it does not write on after the stop won.
struct FilesOutcome {
    std::optional<tl::expected<records::CachedModelMeta, lifecycle::FileError>> result;
    bool stopped = false;
};

FilesOutcome files_or_stop(RunState& state, const records::SlmConfig& model) {
    std::stop_source step_stop;
    auto done = std::make_shared<std::promise<tl::expected<records::CachedModelMeta, lifecycle::FileError>>>();
    auto future = done->get_future();
    const auto& clients = state.context.handover.http_clients;
    lifecycle::FilesStepContext ctx{state.context.paths.models_dir, clients, *state.progress,
                                    *state.deps.hub, state.clock, step_stop.get_token()};
    std::thread worker([done, ctx, model]() mutable {
        set_thread_name("model-files");
        done->set_value(lifecycle::check_model_files(model, ctx));
    });
    FilesOutcome out;
    const auto stop = state.context.stop.token();
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stop.stop_requested()) {
            out.stopped = true;
            step_stop.request_stop();
            break;
        }
    }
    worker.join();
    if (!out.stopped) out.result = future.get();
    return out;
}

}  // namespace

json::Value default_sample() {
    json::Object o;
    o.insert("text", json::Value(k_sample_text));
    return json::Value(std::move(o));
}

std::uint32_t context_tokens_for(const records::SlmConfig& model,
                                 std::optional<std::uint64_t> default_max_input) {
    if (model.dudo && model.dudo->context_tokens) return *model.dudo->context_tokens;
    const std::optional<std::uint64_t> n =
        model.max_input_tokens ? model.max_input_tokens : default_max_input;
    std::uint64_t value = 2048;
    if (n && *n != 0) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t m = *n > max / 5 ? max / 4 : (*n * 5) / 4;
        std::uint64_t rounded = m % 256 == 0 ? m : (m > max - 256 ? max : m + (256 - m % 256));
        rounded = rounded > max - 768 ? max : rounded + 768;
        value = std::clamp<std::uint64_t>(rounded, 2048, 32768);
    }
    if (model.max_tokens && *model.max_tokens >= 2048) {
        const std::uint64_t cap = std::min<std::uint64_t>(*model.max_tokens, 4'294'967'295u);
        value = std::min(value, cap);
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

// One model on its way: what every step reads, and the status its entry gets.
struct Preparation {
    RunState& state;
    const records::SlmConfig& model;
    std::string key;
    std::vector<std::string> files;
    std::uint32_t context_tokens = 0;
    records::ModelStatus status;

    // The model table's entry for the model, replacing an earlier one.
    void store() const { state.model_table[key] = ModelEntry{status, files, context_tokens}; }
    // A model turned away before its files are looked at says why in the trace too: the status
    // file shows only the word, and for a long assignment the trace is where the operator
    // follows the models one by one.
    void turn_away(const char* failure) {
        status.failure = failure;
        trace_line("model " + key + ": not prepared (" + failure + ")");
    }
};

// The model's entry is up to date: the same files in the same order, the same context, idle.
bool already_ready(const Preparation& p) {
    const auto it = p.state.model_table.find(p.key);
    return it != p.state.model_table.end() && it->second.files == p.files &&
           it->second.context_tokens == p.context_tokens && it->second.status.idle();
}

// A crash block, an unfit verdict or no engine for it: true when the model is turned away,
// its failure set, before its files are looked at.
bool turned_away_before_files(Preparation& p) {
    auto& ledger = p.state.ledger;
    const auto& model = p.model;
    if (lifecycle::model_block_until(ledger, p.key)) {
        p.turn_away("model_blocklisted");
        p.state.event("guardrail.model_blocklisted",
                      for_model(model, {.code = "model_blocklisted", .severity = "warn"}));
        return true;
    }
    if (lifecycle::is_unfit(ledger, p.key)) {
        p.turn_away("model_unfit");
        return true;
    }
    if (!engine::engine_kind_for(model.task_type, model.inference_framework,
                                 model.inference_kind)) {
        p.turn_away("no_adapter_factory");
        lifecycle::mark_unfit(ledger, model.model_id, model.model_version, "no_adapter_factory");
        p.state.save_ledger();
        return true;
    }
    return false;
}

struct FilesStep {
    FilesOutcome outcome;
    std::uint64_t ms = 0;
    // The failure word and its cause ("network: ..."): the word alone says "network" for a full
    // disk too.
    std::string failure;
};

// The model-files step in its named step, with the file reporter, and its trace lines.
FilesStep bring_files_into_order(Preparation& p) {
    RunState& state = p.state;
    const auto& model = p.model;
    const std::string& key = p.key;
    lifecycle::set_phase_marker(state.ledger, records::Phase::Downloading, key, false);
    state.save_ledger();
    state.context.status.activity = "preparing model " + model.model_id;
    trace_line("model " + key + ": checking " + std::to_string(p.files.size()) +
               " file(s) on disk, downloading what is missing (" +
               model.inference_framework.value_or("?") + ")");
    trace_memory_line("before model files");
    const auto files_t0 = state.clock.steady_now();
    FilesStep step;
    {
        StepGuard named(begin_named_step("model " + key + ": files"));
        std::jthread reporter([&](std::stop_token stop) {
            lifecycle::report_file_progress(key, *state.progress, stop, state.clock);
        });
        step.outcome = files_or_stop(state, model);
    }
    step.ms = ms_since(state.clock, files_t0);
    const FilesOutcome& outcome = step.outcome;
    std::string how;
    if (outcome.stopped) {
        how = "interrupted by a stop";
    } else if (!*outcome.result) {
        how = "not usable (" +
              std::string(lifecycle::file_error_word(outcome.result->error().kind)) + ")";
    } else {
        how = "present and verified";
    }
    trace_line("model " + key + ": files " + how + " after " + std::to_string(step.ms) + " ms");
    if (!outcome.stopped && !*outcome.result) {
        const auto& error = outcome.result->error();
        step.failure = std::string(lifecycle::file_error_word(error.kind)) + ": " + error.text;
        trace_line("model " + key + ": files: " + step.failure);
        state.model_files_error = "model " + key + ": " + step.failure;
        state.run.last_error = state.model_files_error;
    }
    return step;
}

// A stop during the model-files step: the model resumes at the next start.
void stopped_during_files(Preparation& p) {
    p.state.context.status.activity =
        "stopped during the download of " + p.model.model_id + "; it resumes at the next start";
    p.status.failure = "stopped";
    lifecycle::set_phase_marker(p.state.ledger, records::Phase::Boot, std::nullopt, false);
    p.state.save_ledger();
    p.store();
}

// Files that failed: the event, a broken folder removed, and the unfit verdict where it helps.
void files_failed(Preparation& p, const lifecycle::FileError& error, const std::string& failure) {
    RunState& state = p.state;
    const auto& model = p.model;
    const std::string word(lifecycle::file_error_word(error.kind));
    p.status.failure = word;
    state.event("model.load_failed",
                for_model(model, {.code = word, .message = failure, .severity = "error"}));
    if (error.kind == lifecycle::FileErrorKind::Md5Mismatch ||
        error.kind == lifecycle::FileErrorKind::FilesMissing) {
        (void)lifecycle::remove_model_folder(lifecycle::model_folder_for(
            state.context.paths.models_dir, model.model_id, model.model_version));
    }
    if (lifecycle::failure_warrants_unfit(word, error.text))
        lifecycle::mark_unfit(state.ledger, model.model_id, model.model_version, word);
}

records::ModelSpec model_spec_for(const Preparation& p, const records::CachedModelMeta& meta) {
    records::ModelSpec spec;
    spec.key = p.key;
    spec.dir = lifecycle::model_folder_for(p.state.context.paths.models_dir, p.model.model_id,
                                           p.model.model_version);
    spec.task_type = meta.task_type;
    spec.inference_framework = meta.inference_framework;
    spec.inference_kind = meta.inference_kind;
    spec.quantized = meta.quantized;
    for (const auto& f : meta.files) spec.files.push_back(f.name);
    spec.dudo = p.model.dudo;
    spec.context_tokens = p.context_tokens;
    return spec;
}

struct GpuChoice {
    bool use_gpu = false;
    // Why a trial turned the GPU down.
    std::optional<std::string> rejected;
};

// A GPU trial only where a GPU could serve the model and it is not demoted; the trial runs in a
// child process, in its named step, and its outcome is an event.
GpuChoice choose_gpu(Preparation& p, const records::ModelSpec& spec, const json::Value& sample) {
    RunState& state = p.state;
    const auto& model = p.model;
    const std::string& key = p.key;
    const auto& h = state.context.handover;
    const bool gpu_possible =
        engine::is_gguf(model.inference_framework)
            ? (!h.llama_compute.backend.empty() && h.llama_compute.backend != "none")
            : h.selection.accelerator.kind != records::Accelerator::Kind::Cpu;
    GpuChoice choice;
    if (!gpu_possible || lifecycle::gpu_demoted(state.ledger, key)) return choice;
    trace_line("model " + key + ": GPU trial in a separate process: start");
    trace_memory_line("before GPU trial");
    const auto t0 = state.clock.steady_now();
    records::TrialResult trial;
    {
        StepGuard step(begin_named_step("model " + key + ": GPU trial in a separate process"));
        trial = engine::gpu_trial_child(
            state.context.paths.runtime_dir, h.selection.variant,
            (h.selection.accelerator.has_device() ? h.selection.accelerator.device : 0u), spec,
            sample, {}, h.settings.max_cpu_threads);
    }
    trace_line("model " + key + ": GPU trial done in " + std::to_string(ms_since(state.clock, t0)) +
               " ms: use_gpu=" + (trial.use_gpu ? "true" : "false") + " (" + trial.reason + ")");
    trace_memory_line("after GPU trial");
    json::Object data;
    data.insert("use_gpu", json::Value::boolean(trial.use_gpu));
    json::json_insert_float(data, "gpu_ms", trial.gpu_ms);
    json::json_insert_float(data, "cpu_ms", trial.cpu_ms);
    data.insert("reason", json::Value(trial.reason));
    state.event("model.gpu_trial", for_model(model, {.code = trial.use_gpu ? "gpu" : "cpu",
                                                     .data = json::Value(std::move(data))}));
    choice.use_gpu = trial.use_gpu;
    if (!choice.use_gpu) choice.rejected = trial.reason;
    return choice;
}

// The sample budget of the model: its own, else the registry's default; 0 is none.
std::optional<std::uint64_t> sample_budget_of(const Preparation& p) {
    return p.model.sample_latency_budget_ms ? p.model.sample_latency_budget_ms
                                            : p.state.default_sample_budget_ms;
}

struct LoadStep {
    Result<engine::LoadReport> loaded = fail(protected_area::area_stopped_error());
    std::uint64_t ms = 0;
};

// The load into the protected area (which runs and times the warm-up sample), in its named step.
LoadStep load_into_this_process(Preparation& p, const records::ModelSpec& spec,
                                const json::Value& sample, bool use_gpu) {
    RunState& state = p.state;
    const std::string& key = p.key;
    lifecycle::set_phase_marker(state.ledger, records::Phase::Loading, key, use_gpu);
    state.save_ledger();
    const std::string gpu_word = use_gpu ? "true" : "false";
    trace_line("model " + key + ": load into this process (gpu: " + gpu_word + "): start");
    const auto load_t0 = state.clock.steady_now();
    state.startup_results.erase(key);
    const std::optional<std::uint64_t> budget = sample_budget_of(p);
    // A sample run over the budget can not keep the model: it is stopped there.
    std::optional<std::chrono::milliseconds> sample_budget;
    if (budget && *budget != 0 && *budget <= k_longest_sample_budget_ms)
        sample_budget = std::chrono::milliseconds(*budget);
    LoadStep step;
    {
        StepGuard named(begin_named_step("model " + key + ": load into this process (gpu: " +
                                         gpu_word + ")"));
        if (const auto* area = state.area())
            step.loaded = area->load(spec, sample, use_gpu, sample_budget);
    }
    step.ms = ms_since(state.clock, load_t0);
    trace_line("model " + key + ": load into this process " + (step.loaded ? "done" : "FAILED") +
               " after " + std::to_string(step.ms) + " ms");
    return step;
}

void load_failed(Preparation& p, const Error& error) {
    const std::string text = error.chain_text();
    const std::string reason =
        text.rfind("no_adapter_factory", 0) == 0 ? "no_adapter_factory" : "init_error";
    p.status.failure = reason;
    p.state.event("model.load_failed",
                  for_model(p.model, {.code = reason, .message = text, .severity = "error"}));
    if (lifecycle::failure_warrants_unfit(reason, text))
        lifecycle::mark_unfit(p.state.ledger, p.model.model_id, p.model.model_version, reason);
}

// The loaded model's sample against its budget: over it, the model is unfit and unloaded;
// within it, the model is idle and ready.
void judge_loaded_model(Preparation& p, const engine::LoadReport& report, std::uint64_t load_ms,
                        const std::optional<std::string>& gpu_rejected) {
    RunState& state = p.state;
    const auto& model = p.model;
    auto& status = p.status;
    status.runner = report.kind_name;
    status.accelerator = report.accelerator_name;
    status.sample_ms = report.sample_ms;
    status.context_tokens = report.context_tokens;
    const std::optional<std::uint64_t> budget = sample_budget_of(p);
    if (budget && *budget != 0 && report.sample_ms > *budget) {
        const std::string ms = std::to_string(report.sample_ms);
        const std::string b = std::to_string(*budget);
        status.failure = "sample_too_slow";
        state.event("model.sample_failed",
                    for_model(model, {.duration_ms = report.sample_ms,
                                      .code = "sample_too_slow",
                                      .message = "sample_too_slow:" + ms + "ms>budget:" + b + "ms",
                                      .severity = "error"}));
        state.context.status.activity = model.model_id + " answered the warm-up in " + ms +
                                        " ms, over the " + b + " ms budget";
        lifecycle::mark_unfit(state.ledger, model.model_id, model.model_version, "sample_too_slow");
        if (const auto* area = state.area()) (void)area->unload_model(p.key);
        return;
    }
    status.set_state(records::ModelState::Idle);
    json::Object data;
    data.insert("runner", json::Value(report.kind_name));
    data.insert("accelerator", json::Value(report.accelerator_name));
    data.insert("load_ms", json::Value::from_u64(load_ms));
    data.insert("sample_ms", json::Value::from_u64(report.sample_ms));
    const auto rejected = report.gpu_rejected ? report.gpu_rejected : gpu_rejected;
    if (rejected) data.insert("gpu_rejected", json::Value(*rejected));
    if (report.context_tokens)
        data.insert("context_tokens", json::Value::from_u64(*report.context_tokens));
    state.event("model.load_succeeded",
                for_model(model, {.duration_ms = load_ms, .data = json::Value(std::move(data))}));
}

// Files in order: the GPU choice, the load and the sample's judgement.
void load_with_verified_files(Preparation& p, const records::CachedModelMeta& meta,
                              std::uint64_t files_ms) {
    p.state.event("model.download_succeeded", for_model(p.model, {.duration_ms = files_ms}));
    const records::ModelSpec spec = model_spec_for(p, meta);
    const json::Value sample = p.model.sample ? *p.model.sample : default_sample();
    const GpuChoice gpu = choose_gpu(p, spec, sample);
    const LoadStep load = load_into_this_process(p, spec, sample, gpu.use_gpu);
    if (!load.loaded) {
        load_failed(p, load.loaded.error());
    } else {
        judge_loaded_model(p, *load.loaded, load.ms, gpu.rejected);
    }
}

enum class AfterModel { Next, Stop };

// One model through every step; Stop when a stop came during its files.
AfterModel prepare_one_model(RunState& state, const records::SlmConfig& model) {
    Preparation p{state, model, key_of(model), file_names(model),
                  context_tokens_for(model, state.default_max_input_tokens), {}};
    if (already_ready(p)) return AfterModel::Next;
    p.status.model_id = model.model_id;
    p.status.model_version = model.model_version;
    p.status.task_type = model.task_type;
    p.status.set_state(records::ModelState::Error);
    if (turned_away_before_files(p)) {
        p.store();
        return AfterModel::Next;
    }
    const FilesStep files = bring_files_into_order(p);
    if (files.outcome.stopped) {
        stopped_during_files(p);
        return AfterModel::Stop;
    }
    if (!*files.outcome.result) {
        files_failed(p, files.outcome.result->error(), files.failure);
    } else {
        load_with_verified_files(p, **files.outcome.result, files.ms);
    }
    lifecycle::set_phase_marker(state.ledger, records::Phase::Boot, std::nullopt, false);
    state.save_ledger();
    p.store();
    return AfterModel::Next;
}

// Entries of models the registry no longer assigns go.
void forget_unassigned_models(RunState& state, const std::vector<std::string>& assigned) {
    for (auto it = state.model_table.begin(); it != state.model_table.end();) {
        if (std::find(assigned.begin(), assigned.end(), it->first) == assigned.end()) {
            it = state.model_table.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void prepare_model(RunState& state, const std::vector<records::SlmConfig>& models) {
    // The public file shows the download's progress while models are prepared.
    std::jthread download_reporter([&state](std::stop_token stop) {
        set_thread_name("download-status");
        status::report_download_progress(state.context.paths.public_dir, state.progress, stop,
                                         state.clock);
    });
    std::vector<std::string> assigned;
    state.model_files_error.reset();
    for (const auto& model : models) {
        assigned.push_back(key_of(model));
        if (prepare_one_model(state, model) == AfterModel::Stop) return;
    }
    forget_unassigned_models(state, assigned);
}

}  // namespace quil::run
