/*
 * Decides how many tasks a loaded model can serve at once and builds the RunnerPool for that
 * count. A llama.cpp model on a GPU gives up its own context; device memory before and after
 * yields a plan, one shared context is made for the planned count, and test runs pick the count to
 * keep. Other engine kinds get separate runners that divide the threads, while a llama.cpp model
 * on the CPU stays at one slot. A Draft gathers notes, timings and the slowdown curve on the way,
 * and outcome_of turns it into the report returned with the pool.
 */
#include "engine/pool/pool_builder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_helpers.hpp"
#include "engine/onnx/bundle.hpp"
#include "engine/onnx/runtime.hpp"
#include "engine/pool/llama_runner.hpp"
#include "engine/pool/pool_trials.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

constexpr std::uint64_t k_mib = 1024 * 1024;
constexpr std::uint64_t k_other_accelerator_limit = 4;
constexpr std::uint64_t k_default_cache_per_task = 512 * k_mib;
constexpr std::uint64_t k_fixed_cost = 256 * k_mib;
constexpr std::uint32_t k_least_batch_extra = 32;
constexpr std::size_t k_default_sample_chars = 3072;
constexpr std::string_view k_built_in_paragraph =
    "The committee met on Tuesday to review the quarterly results and the proposed changes to "
    "the regional delivery network. Several members raised concerns about the cost of the new "
    "routing software, while others pointed to the measured reduction in late deliveries since "
    "the pilot began in March.";

double round_to(double value, double scale) { return std::round(value * scale) / scale; }

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
    return n;
}

// Upper bound for the search, from 1 to 32. The two settings treat 0 differently: most_at_once is
// raised to 1, while max_parallel_tasks of 0 sets no limit. Values of 16 and 6 give 6.
std::uint64_t first_limit_of(const PoolSizing& sizing) {
    std::uint64_t first = sizing.most_at_once
                              ? std::clamp<std::uint64_t>(*sizing.most_at_once, 1,
                                                          k_most_tasks_at_once)
                              : k_most_tasks_at_once;
    if (sizing.max_parallel_tasks && *sizing.max_parallel_tasks != 0)
        first = std::min(first, *sizing.max_parallel_tasks);
    return first;
}

// A sample budget of 2000 ms and a fraction of 0.5 give a cap of 1000 ms. Writing the test as
// !(fraction > 0.0) also turns away NaN, which would pass a plain <= 0 check.
std::optional<double> latency_cap_of(const PoolSizing& sizing) {
    const double fraction = sizing.latency_cap_fraction;
    if (!sizing.sample_budget_ms || *sizing.sample_budget_ms == 0 || !(fraction > 0.0) ||
        fraction > 1.0)
        return std::nullopt;
    return static_cast<double>(*sizing.sample_budget_ms) * fraction;
}

std::optional<double> work_per_output_token(const ModelRecord& record) {
    if (record.spec.dudo && record.spec.dudo->sizing)
        return record.spec.dudo->sizing->work_per_output_token;
    return std::nullopt;
}

std::chrono::nanoseconds since(const Clock& clock, Clock::SteadyTime start) {
    const auto now = clock.steady_now();
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                       : std::chrono::nanoseconds(0);
}

// The pool's figures while it is built.
struct Draft {
    std::vector<std::string> lines;
    std::optional<FitOutcome> fit;
    std::optional<double> ms_per_unit;
    std::optional<std::string> failed;
    // Starts with one task at slowdown 1, so add_to_curve has a previous point to compare with
    // from its first call.
    std::vector<SlowdownPoint> curve{{1, 1.0}};
    double sample_work = 0.0;
    std::uint64_t slots = 1;
};

// A failure outranks the fit: its text replaces the fit's closing note and ms_per_work stays
// unset, while steps, curve and notes already gathered are still reported.
StartupTestOutcome outcome_of(const Draft& d, std::chrono::nanoseconds elapsed) {
    StartupTestOutcome out;
    out.slots = std::max<std::uint64_t>(d.slots, 1);
    if (!d.failed && d.ms_per_unit && *d.ms_per_unit > 0) out.ms_per_work = d.ms_per_unit;
    out.sample_work = d.sample_work;
    out.slowdowns = d.curve;
    if (d.fit) {
        for (const auto& p : d.fit->points)
            out.steps.push_back(
                TestStep{p.tasks, p.time_ms, p.slowdown, p.throughput, p.samples, p.accepted});
        out.ended = d.fit->note;
    }
    if (d.failed) out.ended = d.failed;
    out.notes = d.lines;
    out.elapsed = elapsed;
    return out;
}

// 500 ms for 800 units gives 0.625 ms per unit, kept to four decimals. With no time or no work the
// rate stays unset, which also avoids a division by zero.
void set_ms_per_unit(Draft& d, double single_ms, double units) {
    d.sample_work = units;
    if (single_ms > 0 && units > 0) d.ms_per_unit = round_to(single_ms / units, 10000.0);
}

FitSettings fit_settings(const PoolEnvironment& env, std::uint64_t first,
                         const PoolSizing& sizing) {
    FitSettings s = env.fit_timing;
    s.most_at_once = first;
    s.max_slowdown = sizing.max_slowdown;
    s.latency_cap_ms = latency_cap_of(sizing);
    return s;
}

// How a shared-context build ends when the runner is left without a context: the model's own
// context was released to make room for the runner's, so nothing is left to serve with.
PoolBuildFailure no_context_failure() { return PoolBuildFailure{no_context_again_error(), false}; }

// The returned function holds the clock by reference and the start by value, so the clock must
// outlive the fit.
FitClock fit_clock(const Clock& clock) {
    const auto start = clock.steady_now();
    return [&clock, start] { return since(clock, start); };
}

class Builder {
  public:
    // Record, sizing and environment are kept as references and must outlive the builder. The
    // thread cap is held within 1..32, so later divisions of threads cannot end at 0 per task.
    Builder(const ModelRecord& record, const json::Value& sample, const PoolSizing& sizing,
            std::uint64_t cap, Clock::SteadyTime started, const PoolEnvironment& env)
        : m_record(record),
          m_sample(parse_text_input(sample)),
          m_sizing(sizing),
          m_cap(std::clamp<std::uint64_t>(cap, 1, k_most_tasks_at_once)),
          m_started(started),
          m_env(env),
          m_clock(env.clock != nullptr ? *env.clock : trace_clock()),
          m_first(first_limit_of(sizing)) {}

    tl::expected<BuiltPool, PoolBuildFailure> build(EngineBox engine) {
        if (m_record.kind == EngineKind::LlamaCpp) return chat(std::move(engine));
        return separate(std::move(engine));
    }

  private:
    BuiltPool done(RunnerPoolHandle pool, const Draft& draft) {
        return BuiltPool{std::move(pool), outcome_of(draft, since(m_clock, m_started))};
    }

    double units(std::string_view text, std::optional<std::uint64_t> generated) const {
        return units_of_work(text, generated, work_per_output_token(m_record));
    }

    // ---- one slot ----------------------------------------------------------------------------

    BuiltPool one_slot(EngineBox engine, std::string line) {
        Draft d;
        d.lines.push_back(std::move(line));
        // The pool is built even when timing fails; the error text then goes into the report and
        // no rate is given.
        auto timed = time_runs(*engine, m_sample, m_clock);
        if (timed) {
            set_ms_per_unit(d, timed->median_ms, units(m_sample.text, timed->generated_tokens));
        } else {
            d.failed = engine_error_text(timed.error());
        }
        std::vector<EngineBox> engines;
        engines.push_back(std::move(engine));
        return done(std::make_shared<RunnerPool>(std::move(engines)), d);
    }

    // ---- separate runners ------------------------------------------------------------------

    tl::expected<BuiltPool, PoolBuildFailure> separate(EngineBox engine) {
        Draft d;
        const std::uint64_t threads = std::max<std::uint64_t>(m_sizing.threads_to_share, 1);
        const bool cpu = m_record.accelerator.kind == records::Accelerator::Kind::Cpu;
        // On the CPU there are no more runners than threads, so each can have at least one: 8
        // threads and a limit of 32 give 8. Another accelerator stops at 4 whatever the thread
        // count.
        const std::uint64_t first =
            std::min(m_first, cpu ? threads : k_other_accelerator_limit);
        d.lines.push_back(fmt::format("{} on {}: {} thread(s) to share, at most {} at once",
                                      engine_kind_name(m_record.kind),
                                      accelerator_name(m_record.accelerator), threads, first));
        SeparateTrial trial;
        trial.record = m_record;
        trial.sample = m_sample;
        trial.loaded = std::move(engine);
        trial.cap = m_cap;
        trial.threads = threads;
        trial.clock = &m_clock;
        trial.load = m_env.load_runner ? m_env.load_runner : default_loader();

        // Both callbacks hold trial by reference, so what a build leaves there is seen by the next
        // run and by the code after the fit.
        const FitPreCheck pre = [&](std::uint64_t n) { return build_runners(trial, n); };
        const FitRun run = [&](std::uint64_t n) { return run_runners_at_once(trial, n); };
        auto fit = fit_tasks_at_once(pre, run, fit_settings(m_env, first, m_sizing),
                                     fit_clock(m_clock));
        if (!fit) {
            d.failed = "the sample failed: " + fit.error();
            // Engines left over from the trial can still serve, so a failed sample ends the build
            // only when none remains. The failure is reported with the pool otherwise.
            auto runners = collect_engines(std::move(trial.loaded), std::move(trial.runners));
            if (runners.empty())
                return tl::unexpected(PoolBuildFailure{error_from_string(*d.failed), true});
            d.slots = runners.size();
            return done(std::make_shared<RunnerPool>(std::move(runners)), d);
        }
        d.fit = *fit;
        std::uint64_t n = fit->chosen;
        std::vector<EngineBox> runners;
        bool rebuilt = true;
        // The last build of the fit need not be the chosen one: after a try with 4 and a choice of
        // 3, the trial still holds 4. If the rebuild fails, the surviving engines are collected
        // and the count drops to 1.
        if (trial.built != n) {
            if (auto again = build_runners(trial, n); !again) {
                d.lines.push_back(
                    fmt::format("{} runners could not be built again ({}); one slot", n, again.error()));
                n = 1;
                rebuilt = false;
                runners = collect_engines(std::move(trial.loaded), std::move(trial.runners));
            }
        }
        if (rebuilt) {
            runners = std::move(trial.runners);
            trial.loaded.reset();
        }
        if (runners.size() > n) runners.resize(n);
        if (runners.empty())
            return tl::unexpected(
                PoolBuildFailure{error_from_static("no runner left for the model"), true});

        double single_ms = fit->single_ms;
        std::optional<std::uint64_t> generated = trial.single_usage;
        // The base of the curve changes with this second timing. Say the fit timed one task at 400
        // ms with 8 threads and two tasks at 900 ms; a runner built for two, alone, takes 600 ms.
        // The slowdown is then 1.5, not 2.25, as fewer threads are not counted as contention. If
        // the timing fails, the fit's own figures stay.
        if (n >= 2) {
            // A runner built for n tasks has fewer threads than the one the fit timed alone.
            if (auto timed = time_runs(*runners.front(), m_sample, m_clock)) {
                single_ms = timed->median_ms;
                generated = timed->generated_tokens;
            }
        }
        for (const auto& p : fit->points) {
            if (!p.accepted || p.tasks < 2 || p.tasks > n) continue;
            add_to_curve(d, p.tasks, p.time_ms / single_ms);
        }
        // Integer division: 8 threads for 3 tasks give 2 each, then the cap applies.
        const std::uint64_t per_task = std::min(std::max<std::uint64_t>(threads / n, 1), m_cap);
        d.lines.push_back(fmt::format("{} thread(s) per task", per_task));
        set_ms_per_unit(d, single_ms, units(m_sample.text, generated));
        d.slots = runners.size();
        return done(std::make_shared<RunnerPool>(std::move(runners)), d);
    }

    // Keeps the curve from falling as tasks grow: after 1.4, a measured 1.3 is stored as 1.4. NaN
    // is tested first because std::max with NaN as its first argument would return it.
    static void add_to_curve(Draft& d, std::uint64_t tasks, double value) {
        const double previous = d.curve.back().slowdown;
        const double raised = std::isnan(value) ? previous : std::max(value, previous);
        d.curve.push_back(SlowdownPoint{tasks, round_to(raised, 1000.0)});
    }

    RunnerLoader default_loader() const {
        return [](const ModelRecord& record, std::uint64_t threads) -> Result<EngineBox> {
            QUIL_TRY(EngineBox loaded,
                     onnx::load_onnx_bundle(record.spec, record.kind, record.accelerator, threads));
            return loaded;
        };
    }

    // ---- chat models ---------------------------------------------------------------------

    tl::expected<BuiltPool, PoolBuildFailure> chat(EngineBox engine) {
        // Has to come before shared, which casts the engine to LlamaEngine without a check. A null
        // engine cannot fall back to one slot, so it is a failure.
        if (!engine || !engine->is_llama()) {
            if (!engine)
                return tl::unexpected(
                    PoolBuildFailure{error_from_static("no runner left for the model"), true});
            return one_slot(std::move(engine), "not a llama.cpp runner");
        }
        if (!m_record.gpu) return one_slot(std::move(engine), "GGUF on the CPU: one slot");
        return shared(std::move(engine));
    }

    // Free memory is read twice, around the release of the engine's own context; the growth
    // between the readings is taken as what that context had cost. Without a device the figures
    // stay 0.
    struct Device {
        ggml_backend_dev_t dev = nullptr;
        std::uint64_t free_before = 0;
        std::uint64_t total = 0;
        std::uint64_t free_after = 0;
    };

    static std::uint64_t device_free(const LlamaRuntime& rt, ggml_backend_dev_t dev) {
        std::size_t free = 0;
        std::size_t total = 0;
        rt.ggml_backend_dev_memory(dev, &free, &total);
        return free;
    }

    // Prefers the GPU whose description equals the wanted one, else takes the first GPU,
    // integrated ones included. Returns null when the backend lists none, and callers then skip
    // the memory queries.
    ggml_backend_dev_t find_device(const LlamaRuntime& rt) const {
        const std::string wanted = m_env.gpu_description.value_or(selected_gpu_description());
        ggml_backend_dev_t first = nullptr;
        const std::size_t count = rt.ggml_backend_dev_count();
        for (std::size_t i = 0; i < count; ++i) {
            ggml_backend_dev_t dev = rt.ggml_backend_dev_get(i);
            if (dev == nullptr) continue;
            const auto type = rt.ggml_backend_dev_type(dev);
            if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU)
                continue;
            const char* description = rt.ggml_backend_dev_description(dev);
            if (!wanted.empty() && description != nullptr && lossy_utf8(description) == wanted)
                return dev;
            if (first == nullptr) first = dev;
        }
        return first;
    }

    static std::string selected_gpu_description() {
        const auto selection = runtime_selection();
        return selection ? selection->compute.device : std::string();
    }

    // What the memory allows for the shared context: the figures of steps 7 to 12.
    struct MemoryPlan {
        // The model's context size rounded up to a multiple of 256: 2000 becomes 2048, and 0
        // becomes 256.
        std::uint32_t tokens_per_task = 0;
        std::uint64_t cache = 0;
        // Cost of a context apart from its per-task cache. If the release freed 400 MiB and the
        // cache is put at 256 MiB, 144 MiB count as fixed; when no gain was seen, k_fixed_cost
        // stands in.
        std::uint64_t fixed = 0;
        // Zero means nothing is known; the plan then stays at one task.
        std::uint64_t available = 0;
        std::uint64_t allows = 1;
        // Zero turns off the budget check in make_shared_context.
        double budget = 0.0;
        std::uint64_t tasks = 1;
        std::uint32_t extra = 0;
    };

    // The context made for `tasks` tasks at once, and the device memory it took when known.
    struct MadeContext {
        llama_context* context = nullptr;
        std::optional<std::uint64_t> took;
    };

    tl::expected<BuiltPool, PoolBuildFailure> shared(EngineBox engine) {
        Draft d;
        const TextInput sample = shared_sample(d);
        auto* llama = static_cast<LlamaEngine*>(engine.get());
        const LlamaRuntime& rt = *llama->parts().runtime;
        // 3. The batch entry points; without them the engine serves alone.
        if (!has_batch_api(rt)) {
            // Still possible because the engine has its context until keep_only_the_model runs;
            // past that point there is no way back to this fallback.
            return one_slot(std::move(engine), "one slot: this llama.cpp build has no batch API");
        }
        // The order matters here: the first memory reading must be taken while the engine's
        // context exists, and the plan needs the second one taken after its release.
        Device device = device_before_release(rt);
        RunnerSetup setup = keep_only_the_model(std::move(engine), rt, device);
        MemoryPlan plan = plan_memory(rt, setup, device);
        auto made = make_shared_context(rt, setup, device, plan);
        if (!made) return tl::unexpected(std::move(made).error());
        auto pool = start_shared_runner(std::move(setup), rt, *made, plan, d);
        if (!pool) return tl::unexpected(std::move(pool).error());
        return fit_through_the_runner(std::move(*pool), sample, plan, d);
    }

    // 1., 2. The sample text, long enough to load a slot's context.
    TextInput shared_sample(Draft& d) const {
        const std::string usecase = [&] {
            const std::string_view own = trim_text(m_sample.usecase);
            return std::string(own.empty() ? trim_text(m_record.spec.task_type) : own);
        }();
        std::string source = "the catalog sample";
        std::string text = m_sample.text;
        if (!equals_lowered(usecase, "tool_decisions")) {
            // Counts four characters per token and aims at half the context, between 256 and 1024
            // tokens. A context of 1024 gives 2048 characters and one of 8192 gives 4096. An input
            // limit of 300 tokens lowers either to 1200.
            std::size_t target =
                !m_sizing.context_tokens || *m_sizing.context_tokens == 0
                    ? k_default_sample_chars
                    : 4 * std::clamp<std::size_t>(*m_sizing.context_tokens / 2, 256, 1024);
            if (m_sizing.max_input_tokens && *m_sizing.max_input_tokens != 0)
                target = std::min<std::uint64_t>(target, 4 * std::min<std::uint64_t>(
                                                              *m_sizing.max_input_tokens, 1 << 20));
            if (char_count(text) < target) {
                std::string built(k_built_in_paragraph);
                while (built.size() < target) {
                    built += ' ';
                    built += k_built_in_paragraph;
                }
                // The paragraph is plain ASCII, so bytes equal characters and the cut cannot split
                // one.
                built.resize(target);
                text = std::move(built);
                source = "the built-in paragraph (the catalog sample is shorter)";
            }
        }
        const std::size_t chars = char_count(text);
        d.lines.push_back(fmt::format("test input: {}, {} characters (about {} tokens)", source,
                                      chars, (chars + 3) / 4));
        TextInput sample = m_sample;
        sample.text = text;
        return sample;
    }

    // 4., 5. The device and its memory before the engine's context goes.
    Device device_before_release(const LlamaRuntime& rt) const {
        Device device;
        device.dev = find_device(rt);
        if (device.dev != nullptr) {
            std::size_t free = 0;
            std::size_t total = 0;
            rt.ggml_backend_dev_memory(device.dev, &free, &total);
            device.free_before = free;
            device.total = total;
        }
        return device;
    }

    // 6. Keep the model; release the engine's own sampler and context.
    static RunnerSetup keep_only_the_model(EngineBox engine, const LlamaRuntime& rt,
                                           Device& device) {
        RunnerSetup setup;
        setup.engine = std::move(*into_llama(std::move(engine))).take_parts();
        setup.engine.sampler.reset();
        setup.engine.context.reset();
        // Read last, after sampler and context are gone but with the model still loaded, so it
        // shows what is left for a new context.
        if (device.dev != nullptr) device.free_after = device_free(rt, device.dev);
        return setup;
    }

    // 7. to 12. The cache per task, the fixed cost, the memory available, what it allows.
    MemoryPlan plan_memory(const LlamaRuntime& rt, const RunnerSetup& setup,
                           const Device& device) const {
        MemoryPlan plan;
        const bool freed_some = device.free_after > device.free_before;
        const std::uint64_t freed = freed_some ? device.free_after - device.free_before : 0;

        // 7. Cache per task.
        plan.tokens_per_task =
            (std::max<std::uint32_t>(setup.engine.context_size, 1) + 255) / 256 * 256;
        std::uint64_t cache = 0;
        llama_model* model = setup.engine.model.get();
        if (rt.llama_model_n_layer && rt.llama_model_n_embd && rt.llama_model_n_head &&
            rt.llama_model_n_head_kv && rt.llama_model_n_layer(model) > 0 &&
            rt.llama_model_n_embd(model) > 0 && rt.llama_model_n_head(model) > 0 &&
            rt.llama_model_n_head_kv(model) > 0) {
            const auto layers = static_cast<std::uint64_t>(rt.llama_model_n_layer(model));
            const auto embd = static_cast<std::uint64_t>(rt.llama_model_n_embd(model));
            const auto heads = static_cast<std::uint64_t>(rt.llama_model_n_head(model));
            const auto kv = static_cast<std::uint64_t>(rt.llama_model_n_head_kv(model));
            // With 32 layers, 2048 tokens, an embedding of 4096, 32 heads and 8 key/value heads
            // this is 32 * 2048 * 128 * 8 * 4 bytes, or 256 MiB per task.
            cache = layers * plan.tokens_per_task * (embd / heads) * kv * 4;
        } else {
            // Without the model's figures, the whole memory freed stands for one task's cache,
            // which makes the fixed cost 0; with no measured gain the default is used.
            cache = freed_some ? freed : k_default_cache_per_task;
        }
        // The cache is a divisor below and must not be 0.
        plan.cache = std::max<std::uint64_t>(cache, 1);
        // 8. Fixed cost.
        plan.fixed =
            freed_some ? (freed > plan.cache ? freed - plan.cache : 0) : k_fixed_cost;
        // 9. Available memory; nearly all free means unified memory shared with the model.
        std::uint64_t available = device.free_after;
        // A device that still reports 98% free with a model loaded is not counting the model, so
        // its file size is taken off. Of 16384 MiB with 16200 free, a 4096 MiB file leaves 12288.
        // A file larger than the device gives 0.
        if (device.total != 0 &&
            0.98 * static_cast<double>(device.total) <= static_cast<double>(device.free_after)) {
            const std::uint64_t file = setup.engine.file_bytes;
            available = device.total > file ? device.total - file : 0;
        }
        // 10. The machine check.
        if (device.dev != nullptr) {
            const auto machine =
                m_env.machine_memory ? m_env.machine_memory() : read_machine_memory();
            if (machine) {
                // A quarter of RAM is held back for the rest of the machine: with 32 GiB in total
                // and 20 GiB free, 12 GiB count. The comparison keeps the unsigned subtraction
                // from wrapping.
                const std::uint64_t quarter = machine->total_bytes / 4;
                const std::uint64_t machine_free =
                    machine->free_bytes > quarter ? machine->free_bytes - quarter : 0;
                if (available == 0 || available > machine_free) {
                    trace_line(fmt::format("llama.cpp: unified memory: {} MiB free on the machine "
                                           "less a quarter of RAM, Metal says {} MiB",
                                           machine_free / k_mib, available / k_mib));
                    available = std::max<std::uint64_t>(machine_free, 1);
                }
            }
        }
        plan.available = available;
        // 11., 12. Memory allows, tasks at once, budget, batch extra.
        if (available > 0) {
            // With 12288 MiB available and a fraction of 0.8 the budget is 9830 MiB; less 144 MiB
            // fixed, at 256 MiB per task, that allows 37 tasks. The limit m_first then applies.
            // When the fixed cost eats the budget, room falls below 1 and one task is still
            // planned.
            plan.budget = static_cast<double>(available) * m_sizing.memory_max_fraction;
            const double room =
                (plan.budget - static_cast<double>(plan.fixed)) / static_cast<double>(plan.cache);
            plan.allows = room >= 1.0 ? static_cast<std::uint64_t>(std::floor(room)) : 1;
        }
        plan.tasks = std::clamp<std::uint64_t>(std::min(m_first, plan.allows), 1,
                                               k_most_tasks_at_once);
        plan.extra = std::max<std::uint32_t>(m_sizing.prefill_chunk_tokens, k_least_batch_extra);
        return plan;
    }

    // 13. The context, halving while there is no room or it takes more than the budget; the
    // plan's task count follows.
    static tl::expected<MadeContext, PoolBuildFailure> make_shared_context(
        const LlamaRuntime& rt, RunnerSetup& setup, const Device& device, MemoryPlan& plan) {
        // The loop ends because the task count falls on each retry and a context for one task is
        // accepted whatever it took. The count is changed through the reference, so plan.tasks
        // matches the context that is returned. That context is a bare pointer until
        // start_shared_runner wraps it.
        llama_model* model = setup.engine.model.get();
        std::uint64_t& tasks = plan.tasks;
        const double budget = plan.budget;
        MadeContext made;
        while (true) {
            made.context = create_llama_context(rt, model, static_cast<std::uint32_t>(tasks),
                                                plan.tokens_per_task, plan.extra,
                                                setup.engine.threads);
            if (made.context == nullptr) {
                // One task is the least there is, so nothing smaller can be tried, and the
                // engine's own context is already gone.
                if (tasks < 2) {
                    setup.engine.model.reset();
                    return tl::unexpected(no_context_failure());
                }
                trace_line(fmt::format("llama.cpp: no room for {} tasks at once, trying {}", tasks,
                                       tasks / 2));
                tasks /= 2;
                continue;
            }
            made.took.reset();
            if (device.dev != nullptr) {
                const std::uint64_t now_free = device_free(rt, device.dev);
                // If more memory is free now than before, something else released some and the
                // cost cannot be told. It then counts as 0 and passes the budget check.
                if (now_free <= device.free_after) made.took = device.free_after - now_free;
            }
            const double took_bytes = made.took ? static_cast<double>(*made.took) : 0.0;
            if (budget > 0 && tasks >= 2 && took_bytes > budget) {
                // Scales the count by how far the budget was overrun: 8 tasks that took 6000 MiB
                // against 4000 give 5. The limit of tasks - 1 guarantees progress even if rounding
                // lands on the same count.
                std::uint64_t next = static_cast<std::uint64_t>(
                    std::floor(static_cast<double>(tasks) * budget / took_bytes));
                next = std::min(next, tasks - 1);
                if (next == 0) next = 1;
                trace_line(fmt::format("llama.cpp: {} tasks at once took {} MiB of GPU memory, "
                                       "over the {} MiB budget; trying {}",
                                       tasks, *made.took / k_mib,
                                       static_cast<std::uint64_t>(budget) / k_mib, next));
                // Freed before the next try, so the smaller context does not have to fit beside
                // this one.
                free_llama_context(rt, made.context);
                tasks = next;
                continue;
            }
            return made;
        }
    }

    // 14. to 16. The runner thread on the context, and the pool around it.
    static tl::expected<RunnerPoolHandle, PoolBuildFailure> start_shared_runner(
        RunnerSetup setup, const LlamaRuntime& rt, const MadeContext& made,
        const MemoryPlan& plan, Draft& d) {
        llama_context* context = made.context;
        const std::uint64_t tasks = plan.tasks;
        setup.context = LlamaContext(&rt, context);
        // 14. A slot's share as the context reports it.
        std::uint32_t in_use = plan.tokens_per_task;
        if (rt.llama_n_ctx_seq) {
            const std::uint32_t seq = rt.llama_n_ctx_seq(context);
            // The reported share can lower the planned one but not raise it; prepare checks
            // prompts against the result.
            if (seq > 0 && seq < in_use) in_use = seq;
        }
        // These values must match the ones the context was created with, because the runner sizes
        // its slots and its batch from them.
        setup.tasks_at_once = static_cast<std::uint32_t>(tasks);
        setup.slot_context_tokens = in_use;
        setup.prefill_budget = plan.extra;
        // 15. The runner thread.
        auto started = start_llama_runner(std::move(setup));
        if (!started) return tl::unexpected(PoolBuildFailure{std::move(started).error(), false});
        // 16.
        d.lines.push_back(fmt::format(
            "context for {} tasks at once ({} tokens each): {} MiB of cache per task, {} MiB free "
            "after the model, memory allows {} (it took {} MiB)",
            tasks, in_use, plan.cache / k_mib, plan.available / k_mib, plan.allows,
            made.took ? std::to_string(*made.took / k_mib) : std::string("?")));

        // The pool holds the runner's one long-lived sender: a pool dropped here (the build ends
        // without it) closes the channel, and the runner ends before the pool's wait for it.
        auto pool = std::make_shared<RunnerPool>(std::move(started->sender),
                                                 std::move(started->thread), tasks);
        pool->watch_runner_health(std::move(started->has_context));
        return pool;
    }

    // 17. to 22. The fit through the runner, the context shrunk to the chosen count, the curve.
    tl::expected<BuiltPool, PoolBuildFailure> fit_through_the_runner(
        RunnerPoolHandle pool, const TextInput& sample, const MemoryPlan& plan, Draft& d) {
        const std::uint64_t tasks = plan.tasks;
        // 17. The fit through the runner.
        SharedTrial trial{*pool->sender(), sample, true, plan.allows, tasks, std::nullopt};
        const FitPreCheck pre = [&](std::uint64_t n) { return fit_shared_context(trial, n); };
        const FitRun run = [&](std::uint64_t n) { return run_shared_context_at_once(trial, n); };
        auto fit = fit_tasks_at_once(pre, run, fit_settings(m_env, tasks, m_sizing),
                                     fit_clock(m_clock));
        if (!fit) {
            // 18. The pool still serves one task at a time, if the runner still holds a context.
            (void)resize_runner(*pool, 1);
            // The resize result is ignored, as a refused or fallen-back resize still leaves a
            // context to serve one task; this flag alone shows whether one exists.
            if (!pool->usable()) return tl::unexpected(no_context_failure());
            d.failed = "the sample failed in the shared context: " + fit.error();
            d.slots = 1;
            return done(std::move(pool), d);
        }
        d.fit = *fit;
        // 19. Shrink to the chosen count. The runner holds the count of its last resize; one
        // that fails while the context stands (tasks still running) leaves that count.
        const std::uint64_t n = std::clamp<std::uint64_t>(fit->chosen, 1, tasks);
        std::uint64_t held = trial.current;
        // The last trial may have left the runner at another count, larger or smaller than the
        // choice. With a context for 8 and a choice of 5 it shrinks; a choice of 8 after a trial
        // at 4 grows it back.
        if (n < tasks || trial.current != n) {
            auto resized = resize_runner(*pool, n);
            if (!resized) {
                d.lines.push_back(fmt::format("context kept at {} ({})", held,
                                              resized.error().chain_text()));
            } else if (*resized != n) {
                // The runner fell back to its earlier count. If 5 was asked for and 8 came back,
                // the context holds 8 while the pool serves 5.
                held = *resized;
                d.lines.push_back(fmt::format(
                    "context kept at {} (a context for {} tasks could not be made)", held, n));
            } else {
                held = *resized;
                d.lines.push_back(fmt::format("context resized to {}", held));
            }
        }
        // A resize whose creations all failed left the runner without a context.
        if (!pool->usable()) return tl::unexpected(no_context_failure());
        // 20. Never more than the context holds.
        const std::uint64_t slots = std::min(n, held);
        d.slots = slots;
        // 21.
        std::vector<FitPoint> points = fit->points;
        // The fit may have tried counts in another order, while the curve needs them rising
        // because a value is held to at least the one before it.
        std::stable_sort(points.begin(), points.end(),
                         [](const FitPoint& a, const FitPoint& b) { return a.tasks < b.tasks; });
        // The fit's slowdown is used as it stands, with no second timing as in separate: the
        // single run and the parallel ones went through the same runner.
        for (const auto& p : points)
            if (p.accepted && p.tasks >= 2 && p.tasks <= slots) add_to_curve(d, p.tasks, p.slowdown);
        // 22.
        set_ms_per_unit(d, fit->single_ms, units(sample.text, trial.single_usage));
        return done(std::move(pool), d);
    }

    const ModelRecord& m_record;
    TextInput m_sample;
    const PoolSizing& m_sizing;
    std::uint64_t m_cap;
    Clock::SteadyTime m_started;
    const PoolEnvironment& m_env;
    const Clock& m_clock;
    std::uint64_t m_first;
};

}  // namespace

double units_of_work(std::string_view text, std::optional<std::uint64_t> generated_tokens,
                     std::optional<double> work_per_output_token) {
    // A weight that is missing, negative, NaN, infinite or above 10000 counts as 0, so the work
    // then rests on the input text alone.
    const double per_token = work_per_output_token && std::isfinite(*work_per_output_token) &&
                                     *work_per_output_token >= 0.0 &&
                                     *work_per_output_token <= 10000.0
                                 ? *work_per_output_token
                                 : 0.0;
    // Four characters make one unit, rounded up: 10 characters give 3. With a weight of 2 and 5
    // generated tokens the total is 13.
    const double chars = static_cast<double>((char_count(text) + 3) / 4);
    return chars + per_token * static_cast<double>(generated_tokens.value_or(0));
}

std::optional<MachineMemory> read_machine_memory() {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kib = 0;
        // Lines that are not a key followed by a number are skipped rather than ending the read.
        if (!(fields >> key >> kib)) continue;
        if (key == "MemTotal:") total = kib * 1024;
        if (key == "MemAvailable:") available = kib * 1024;
    }
    if (!total || !available) {
        // Without the kernel's estimate, the free pages alone.
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long free_pages = ::sysconf(_SC_AVPHYS_PAGES);
        const long page = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || free_pages < 0 || page <= 0) return std::nullopt;
        // Both factors are widened before the multiplication, which could overflow where long has
        // 32 bits.
        return MachineMemory{static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page),
                             static_cast<std::uint64_t>(free_pages) *
                                 static_cast<std::uint64_t>(page)};
    }
    return MachineMemory{*total, *available};
}

tl::expected<BuiltPool, PoolBuildFailure> build_runner_pool(
    EngineBox engine, const ModelRecord& record, const json::Value& sample,
    const PoolSizing& sizing, std::uint64_t threads_per_task_cap, Clock::SteadyTime started,
    const PoolEnvironment& environment) {
    // The builder keeps references to these arguments, so it lives no longer than this call.
    Builder builder(record, sample, sizing, threads_per_task_cap, started, environment);
    return builder.build(std::move(engine));
}

}  // namespace quil::engine
