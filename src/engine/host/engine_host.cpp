/*
 * Loads models into a host, runs tasks on them and unloads them. A load picks the engine kind,
 * opens the engine, proves it with sample runs, and only then changes the host's maps, so a failed
 * load leaves them untouched. A task goes to the direct engine under its key, or else to the
 * runner pool there. The model's record supplies the flag that decides whether the task is counted
 * as GPU work.
 */
#include "engine/host/engine_host.hpp"

#include <atomic>

#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_loader.hpp"
#include "engine/onnx/bundle.hpp"
#include "engine/onnx/runtime.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

std::atomic<bool> g_llama_cpu_only{false};

std::chrono::nanoseconds elapsed_since(Clock::SteadyTime start) {
    const auto now = trace_clock().steady_now();
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                       : std::chrono::nanoseconds(0);
}

// One unit of GPU work for as long as it lives, when there is GPU work at all.
class GpuWork {
  public:
    explicit GpuWork(bool gpu) : m_gpu(gpu) {
        if (m_gpu) note_work_started();
    }
    GpuWork(const GpuWork&) = delete;
    GpuWork& operator=(const GpuWork&) = delete;
    // Ending the interval in the destructor covers early error returns too, so each started
    // interval is matched by an end.
    ~GpuWork() {
        if (m_gpu) end_busy_interval();
    }

  private:
    bool m_gpu;
};

struct Opened {
    EngineBox engine;
    ModelRecord record;
    std::string accelerator_name;
};

// Opens the engine and fills in the record and accelerator name to go with it, without touching
// the host, which is const here.
Result<Opened> open_engine(const EngineHost& host, const records::ModelSpec& spec,
                           EngineKind kind, bool gpu_allowed) {
    Opened out;
    out.record.spec = spec;
    out.record.kind = kind;
    if (kind == EngineKind::LlamaCpp) {
        const auto selection = runtime_selection();
        const std::string compute = selection ? selection->compute.backend : "none";
        // Three conditions must hold together: the caller allows the GPU, the process does not
        // hold llama.cpp to the CPU, and the chosen runtime has GPU compute. With no selection
        // recorded, compute is "none", so the selection has to be remembered before a load that
        // should use the GPU.
        const bool gpu = gpu_allowed && !llama_held_to_cpu() && compute != "none";
        if (gpu) {
            out.accelerator_name =
                compute == "vulkan" || compute == "metal" || compute == "cuda" ? compute : "cpu";
            out.record.accelerator = host.accelerator;
        } else {
            out.accelerator_name = "cpu";
            out.record.accelerator = records::Accelerator::cpu();
        }
        out.record.gpu = gpu;
        QUIL_TRY(out.engine, load_llama_engine(spec, gpu, host.threads));
        return out;
    }
    out.record.accelerator = gpu_allowed ? host.accelerator : records::Accelerator::cpu();
    // Derived from the accelerator actually chosen, so a host whose own accelerator is the CPU
    // gives false even when the GPU is allowed.
    out.record.gpu = out.record.accelerator.kind != records::Accelerator::Kind::Cpu;
    out.accelerator_name = std::string(accelerator_name(out.record.accelerator));
    QUIL_TRY(out.engine, onnx::load_onnx_bundle(spec, kind, out.record.accelerator, host.threads));
    return out;
}

}  // namespace

void hold_llama_to_cpu(bool held) { g_llama_cpu_only.store(held); }
bool llama_held_to_cpu() { return g_llama_cpu_only.load(); }

EngineHost new_engine_host(const records::Accelerator& accelerator, std::uint64_t threads) {
    EngineHost host;
    host.accelerator = accelerator;
    host.threads = threads;
    host.sample_runs = 2;
    return host;
}

Result<LoadReport> load_model(EngineHost& host, const records::ModelSpec& spec,
                              const json::Value& sample, bool gpu_allowed) {
    const auto kind = engine_kind_for(spec);
    // Returns before any engine is opened or the trace is written.
    if (!kind) return fail(no_adapter_error(spec));
    const TextInput input = parse_text_input(sample);
    const auto start = trace_clock().steady_now();
    trace_line(fmt::format("engine: load {} ({}, gpu allowed: {})", spec.key,
                           engine_kind_name(*kind), gpu_allowed));
    if (trace_started()) set_runtime_capture(true);

    auto opened = open_engine(host, spec, *kind, gpu_allowed);
    // A placeholder that is replaced when the engine opens; otherwise the open error is returned
    // before this one is looked at.
    Result<SampleRun> sampled = fail(error_from_static("no sample ran"));
    if (opened) {
        // Lives to the end of this block, so the sample runs count as GPU work but opening the
        // engine does not.
        const GpuWork work(opened->record.gpu);
        auto ran = run_sample(*opened->engine, input, host.sample_runs);
        if (ran)
            sampled = std::move(*ran);
        else
            sampled = fail(sample_run_error(ran.error()));
    }
    // Placed ahead of the error returns so that failed loads reach it as well.
    trace_runtime_line();
    // Must come before the check of `sampled`, which still holds its placeholder after a failed
    // open and would hide the real cause.
    if (!opened) return fail(std::move(opened).error());
    if (!sampled) return fail(std::move(sampled).error());

    trace_line(fmt::format("engine: {} is loaded on {} and its sample ran", spec.key,
                           opened->accelerator_name));
    LoadReport report;
    // Read before the engine is moved into the map below, after which this pointer is empty.
    report.context_tokens = opened->engine->context_tokens();
    report.kind_name = std::string(engine_kind_name(*kind));
    report.accelerator_name = opened->accelerator_name;
    // The cast drops fractions, so a fastest run of 1.9 ms is reported as 1.
    report.sample_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sampled->fastest).count());
    // A new direct engine replaces a pool under the key; the pool ends when its last handle goes.
    host.pools.erase(spec.key);
    // An engine already under the key is destroyed only by the assignments here, so the old and
    // new engines both exist while the sample runs.
    host.records.insert_or_assign(spec.key, std::move(opened->record));
    host.engines.insert_or_assign(spec.key, std::move(opened->engine));
    report.load_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_since(start)).count());
    return report;
}

EngineResult<RunOutcome> run_model(EngineHost& host, const std::string& key,
                                   const json::Value& input) {
    const auto record = host.records.find(key);
    // Covers both routes below, since records are looked up by key for direct engines and pools
    // alike. A key without a record counts as no GPU work.
    const GpuWork work(record != host.records.end() && record->second.gpu);
    const auto found = host.engines.find(key);
    if (found != host.engines.end()) {
        const TextInput parsed = parse_text_input(input);
        // Started after parsing, so the duration covers the engine's run alone.
        const auto start = trace_clock().steady_now();
        auto output = found->second->run(parsed);
        if (!output) return tl::unexpected(std::move(output).error());
        return RunOutcome{std::move(*output), elapsed_since(start)};
    }
    const auto pooled = host.pools.find(key);
    if (pooled == host.pools.end())
        return tl::unexpected(
            EngineError{"model " + key + " not loaded", EngineErrorKind::ModelNotReady});
    // The copied handle keeps the pool alive for the whole request.
    const RunnerPoolHandle pool = pooled->second;
    // No other holder of this new flag exists here, so this function itself never cancels the
    // request. The duration returned is the pool's own measurement.
    auto answer =
        request_runner(*pool, input, std::make_shared<std::atomic<bool>>(false));
    if (!answer) return tl::unexpected(std::move(answer).error());
    return RunOutcome{std::move(answer->output), answer->duration};
}

bool is_model_loaded(const EngineHost& host, const std::string& key) {
    return host.engines.contains(key) || host.pools.contains(key);
}

void unload_all(EngineHost& host) {
    if (const std::size_t n = host.engines.size() + host.pools.size(); n > 0) {
        trace_line(fmt::format("engine: unloading {} model(s)", n));
        host.engines.clear();
        host.pools.clear();
    }
    // Cleared even when no engine or pool was loaded, so no record outlasts this call.
    host.records.clear();
    trace_line("engine: nothing is loaded");
}

}  // namespace quil::engine
