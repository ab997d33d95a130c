#include <filesystem>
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

void prepare_model(RunState& state, const std::vector<records::SlmConfig>& models) {
    auto& ledger = state.ledger;
    // The public file shows the download's progress while models are prepared.
    std::jthread download_reporter([&state](std::stop_token stop) {
        set_thread_name("download-status");
        status::report_download_progress(state.context.paths.public_dir, state.progress, stop,
                                         state.clock);
    });
    std::vector<std::string> assigned;
    state.model_files_error.reset();
    for (const auto& model : models) {
        const std::string key = key_of(model);
        assigned.push_back(key);
        const std::vector<std::string> files = file_names(model);
        const std::uint32_t context_tokens =
            context_tokens_for(model, state.default_max_input_tokens);
        if (auto it = state.model_table.find(key);
            it != state.model_table.end() && it->second.files == files &&
            it->second.context_tokens == context_tokens && it->second.status.idle()) {
            continue;
        }
        records::ModelStatus status;
        status.model_id = model.model_id;
        status.model_version = model.model_version;
        status.task_type = model.task_type;
        status.set_state(records::ModelState::Error);
        const auto store = [&] {
            state.model_table[key] = ModelEntry{status, files, context_tokens};
        };
        // A model turned away before its files are looked at says why in the trace too: the
        // status file shows only the word, and for a long assignment the trace is where the
        // operator follows the models one by one.
        const auto turned_away = [&](const char* failure) {
            status.failure = failure;
            trace_line("model " + key + ": not prepared (" + failure + ")");
        };

        if (lifecycle::model_block_until(ledger, key)) {
            turned_away("model_blocklisted");
            state.event("guardrail.model_blocklisted",
                        for_model(model, {.code = "model_blocklisted", .severity = "warn"}));
            store();
            continue;
        }
        if (lifecycle::is_unfit(ledger, key)) {
            turned_away("model_unfit");
            store();
            continue;
        }
        if (!engine::engine_kind_for(model.task_type, model.inference_framework,
                                     model.inference_kind)) {
            turned_away("no_adapter_factory");
            lifecycle::mark_unfit(ledger, model.model_id, model.model_version, "no_adapter_factory");
            state.save_ledger();
            store();
            continue;
        }

        lifecycle::set_phase_marker(ledger, records::Phase::Downloading, key, false);
        state.save_ledger();
        state.context.status.activity = "preparing model " + model.model_id;
        trace_line("model " + key + ": checking " + std::to_string(files.size()) +
                   " file(s) on disk, downloading what is missing (" +
                   model.inference_framework.value_or("?") + ")");
        trace_memory_line("before model files");
        const auto files_t0 = state.clock.steady_now();
        FilesOutcome files_outcome;
        {
            StepGuard step(begin_named_step("model " + key + ": files"));
            std::jthread reporter([&](std::stop_token stop) {
                lifecycle::report_file_progress(key, *state.progress, stop, state.clock);
            });
            files_outcome = files_or_stop(state, model);
        }
        const std::uint64_t files_ms = ms_since(state.clock, files_t0);
        std::string how;
        if (files_outcome.stopped) {
            how = "interrupted by a stop";
        } else if (!*files_outcome.result) {
            how = "not usable (" +
                  std::string(lifecycle::file_error_word(files_outcome.result->error().kind)) + ")";
        } else {
            how = "present and verified";
        }
        trace_line("model " + key + ": files " + how + " after " + std::to_string(files_ms) +
                   " ms");
        // The failure word alone says "network" for a full disk too: the cause goes with it.
        std::string files_failure;
        if (!files_outcome.stopped && !*files_outcome.result) {
            const auto& error = files_outcome.result->error();
            files_failure =
                std::string(lifecycle::file_error_word(error.kind)) + ": " + error.text;
            trace_line("model " + key + ": files: " + files_failure);
            state.model_files_error = "model " + key + ": " + files_failure;
            state.run.last_error = state.model_files_error;
        }
        if (files_outcome.stopped) {
            state.context.status.activity =
                "stopped during the download of " + model.model_id + "; it resumes at the next start";
            status.failure = "stopped";
            lifecycle::set_phase_marker(ledger, records::Phase::Boot, std::nullopt, false);
            state.save_ledger();
            store();
            return;
        }
        if (!*files_outcome.result) {
            const auto& error = files_outcome.result->error();
            const std::string word(lifecycle::file_error_word(error.kind));
            status.failure = word;
            state.event("model.load_failed",
                        for_model(model, {.code = word, .message = files_failure,
                                          .severity = "error"}));
            if (error.kind == lifecycle::FileErrorKind::Md5Mismatch ||
                error.kind == lifecycle::FileErrorKind::FilesMissing) {
                std::error_code ignored;
                std::filesystem::remove_all(
                    lifecycle::model_folder_for(state.context.paths.models_dir, model.model_id,
                                                model.model_version),
                    ignored);
            }
            if (lifecycle::failure_warrants_unfit(word, error.text))
                lifecycle::mark_unfit(ledger, model.model_id, model.model_version, word);
        } else {
            const records::CachedModelMeta& meta = **files_outcome.result;
            state.event("model.download_succeeded", for_model(model, {.duration_ms = files_ms}));
            records::ModelSpec spec;
            spec.key = key;
            spec.dir = lifecycle::model_folder_for(state.context.paths.models_dir, model.model_id,
                                                   model.model_version);
            spec.task_type = meta.task_type;
            spec.inference_framework = meta.inference_framework;
            spec.inference_kind = meta.inference_kind;
            spec.quantized = meta.quantized;
            for (const auto& f : meta.files) spec.files.push_back(f.name);
            spec.dudo = model.dudo;
            spec.context_tokens = context_tokens;
            const json::Value sample = model.sample ? *model.sample : default_sample();

            // A GPU trial only where a GPU could serve the model.
            const auto& h = state.context.handover;
            const bool gpu_possible =
                engine::is_gguf(model.inference_framework)
                    ? (!h.llama_compute.backend.empty() && h.llama_compute.backend != "none")
                    : h.selection.accelerator.kind != records::Accelerator::Kind::Cpu;
            bool use_gpu = false;
            std::optional<std::string> gpu_rejected;
            if (gpu_possible && !lifecycle::gpu_demoted(ledger, key)) {
                trace_line("model " + key + ": GPU trial in a separate process: start");
                trace_memory_line("before GPU trial");
                const auto t0 = state.clock.steady_now();
                records::TrialResult trial;
                {
                    StepGuard step(begin_named_step("model " + key + ": GPU trial in a separate process"));
                    trial = engine::gpu_trial_child(state.context.paths.runtime_dir,
                                                    h.selection.variant,
                                                    (h.selection.accelerator.has_device() ? h.selection.accelerator.device : 0u),
                                                    spec, sample);
                }
                trace_line("model " + key + ": GPU trial done in " +
                           std::to_string(ms_since(state.clock, t0)) +
                           " ms: use_gpu=" + (trial.use_gpu ? "true" : "false") + " (" +
                           trial.reason + ")");
                trace_memory_line("after GPU trial");
                json::Object data;
                data.insert("use_gpu", json::Value::boolean(trial.use_gpu));
                json::json_insert_float(data, "gpu_ms", trial.gpu_ms);
                json::json_insert_float(data, "cpu_ms", trial.cpu_ms);
                data.insert("reason", json::Value(trial.reason));
                state.event("model.gpu_trial",
                            for_model(model, {.code = trial.use_gpu ? "gpu" : "cpu",
                                              .data = json::Value(std::move(data))}));
                use_gpu = trial.use_gpu;
                if (!use_gpu) gpu_rejected = trial.reason;
            }

            lifecycle::set_phase_marker(ledger, records::Phase::Loading, key, use_gpu);
            state.save_ledger();
            const std::string gpu_word = use_gpu ? "true" : "false";
            trace_line("model " + key + ": load into this process (gpu: " + gpu_word + "): start");
            const auto load_t0 = state.clock.steady_now();
            state.startup_results.erase(key);
            Result<engine::LoadReport> loaded = fail(protected_area::area_stopped_error());
            {
                StepGuard step(begin_named_step("model " + key + ": load into this process (gpu: " +
                                                gpu_word + ")"));
                if (const auto* area = state.area()) loaded = area->load(spec, sample, use_gpu);
            }
            const std::uint64_t load_ms = ms_since(state.clock, load_t0);
            trace_line("model " + key + ": load into this process " +
                       (loaded ? "done" : "FAILED") + " after " + std::to_string(load_ms) + " ms");
            if (!loaded) {
                const std::string text = loaded.error().chain_text();
                const std::string reason =
                    text.rfind("no_adapter_factory", 0) == 0 ? "no_adapter_factory" : "init_error";
                status.failure = reason;
                state.event("model.load_failed",
                            for_model(model, {.code = reason, .message = text, .severity = "error"}));
                if (lifecycle::failure_warrants_unfit(reason, text))
                    lifecycle::mark_unfit(ledger, model.model_id, model.model_version, reason);
            } else {
                const engine::LoadReport& report = *loaded;
                status.runner = report.kind_name;
                status.accelerator = report.accelerator_name;
                status.sample_ms = report.sample_ms;
                status.context_tokens = report.context_tokens;
                const std::optional<std::uint64_t> budget =
                    model.sample_latency_budget_ms ? model.sample_latency_budget_ms
                                                   : state.default_sample_budget_ms;
                if (budget && *budget != 0 && report.sample_ms > *budget) {
                    const std::string ms = std::to_string(report.sample_ms);
                    const std::string b = std::to_string(*budget);
                    status.failure = "sample_too_slow";
                    state.event("model.sample_failed",
                                for_model(model, {.duration_ms = report.sample_ms,
                                                  .code = "sample_too_slow",
                                                  .message = "sample_too_slow:" + ms + "ms>budget:" + b + "ms",
                                                  .severity = "error"}));
                    state.context.status.activity = model.model_id + " answered the warm-up in " +
                                                    ms + " ms, over the " + b + " ms budget";
                    lifecycle::mark_unfit(ledger, model.model_id, model.model_version,
                                          "sample_too_slow");
                    if (const auto* area = state.area()) (void)area->unload_model(key);
                } else {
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
                                for_model(model, {.duration_ms = load_ms,
                                                  .data = json::Value(std::move(data))}));
                }
            }
        }
        lifecycle::set_phase_marker(ledger, records::Phase::Boot, std::nullopt, false);
        state.save_ledger();
        store();
    }
    for (auto it = state.model_table.begin(); it != state.model_table.end();) {
        if (std::find(assigned.begin(), assigned.end(), it->first) == assigned.end()) {
            it = state.model_table.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace quil::run
