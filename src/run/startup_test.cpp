/*
 * Measures how many tasks idle models can run at once and hands the first model's measure to the
 * runtime. test_startup_concurrency turns the hardware, the settings and the model's limits into a
 * PoolSizing, has the protected area run the test, and reports the outcome to log, trace and
 * events. Good outcomes are kept in state.startup_results under the model's key; the runtime's
 * measure is taken from that map, so a result must be stored before it is applied. The helpers
 * convert an outcome to the runtime's measure and to JSON.
 */
#include <cmath>

#include "records/status_parts.hpp"
#include "run/run.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::run {
namespace {

json::Value finite_or_null(double v) {
    return json::Value::from_f64(v);
}

// Rounds to a step of 1/scale, halves away from zero: with scale 1000, 1.23456 becomes 1234.56,
// then 1235, then 1.235.
double round_to(double v, double scale) {
    return std::round(v * scale) / scale;
}

lifecycle::ConcurrencyMeasure measure_of(const protected_area::StartupTestOutcome& r) {
    lifecycle::ConcurrencyMeasure m;
    m.ms_per_work = r.ms_per_work;
    for (const auto& p : r.slowdowns) m.slowdown.emplace_back(p.tasks, p.slowdown);
    m.slots = r.slots;
    return m;
}

}  // namespace

std::uint64_t most_at_once_for(std::uint64_t cores, double cpu_max_fraction,
                               std::optional<std::uint32_t> owner_setting) {
    // Rounding down keeps the share within the fraction: 10 cores at 0.75 give 7.5, so 7. A share
    // below one core, or a product that is NaN or infinite, leaves the result at 1.
    const double product = std::floor(static_cast<double>(cores) * cpu_max_fraction);
    std::uint64_t most = 1;
    if (std::isfinite(product) && product >= 1) {
        // Converting a double beyond the range of uint64 is undefined, so products from 1.8e19 up,
        // a little under 2^64 (about 1.845e19), are taken as the maximum instead.
        most = product >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(product);
    }
    // The owner's setting can only lower the result, and 0 counts as not set: from 7, a setting of
    // 4 gives 4 and one of 20 leaves 7. The result therefore stays at least 1.
    if (owner_setting && *owner_setting != 0) most = std::min<std::uint64_t>(most, *owner_setting);
    return most;
}

json::Value concurrency_event_data(const protected_area::StartupTestOutcome& r) {
    json::Object data;
    data.insert("slots", json::Value::from_u64(r.slots));
    data.insert("msPerWork", r.ms_per_work ? finite_or_null(*r.ms_per_work) : json::Value(nullptr));
    json::Value::Array slowdown;
    for (const auto& p : r.slowdowns) {
        // A pair is written as a two-element array, [tasks, slowdown], while the steps below are
        // objects with named fields.
        slowdown.emplace_back(json::Value::Array{json::Value::from_u64(p.tasks), finite_or_null(p.slowdown)});
    }
    data.insert("slowdown", json::Value(std::move(slowdown)));
    json::Value::Array steps;
    for (const auto& s : r.steps) {
        json::Object step;
        step.insert("n", json::Value::from_u64(s.tasks));
        // llround needs a finite value that fits a signed 64-bit integer (up to about 9.22e18), so
        // NaN, infinity and sizes from 9e18 up become null; 12.5 ms is written as 13.
        step.insert("ms", std::isfinite(s.ms) && std::fabs(s.ms) < 9e18 ? json::Value::from_i64(std::llround(s.ms)) : json::Value(nullptr));
        step.insert("slowdown", finite_or_null(round_to(s.x_solo, 1000.0)));
        step.insert("pass", json::Value::boolean(s.ok));
        steps.emplace_back(std::move(step));
    }
    data.insert("steps", json::Value(std::move(steps)));
    data.insert("sampleWork", finite_or_null(r.sample_work));
    data.insert("ended", r.ended ? json::Value(*r.ended) : json::Value(nullptr));
    return json::Value(std::move(data));
}

void test_startup_concurrency(RunState& state, std::optional<std::uint64_t> max_input_tokens,
                              const std::vector<records::SlmConfig>& models) {
    const lifecycle::ConcurrencySettings settings = state.runtime->copy_concurrency_settings();
    const double cpu_fraction =
        state.runtime->read_guard_limits().value_or(lifecycle::GuardLimits{}).cpu_max_fraction;
    const std::uint64_t most = most_at_once_for(state.context.handover.hardware.cpu_cores, cpu_fraction,
                                                state.context.handover.settings.max_parallel_tasks);
    // The threads a model's runners divide among them on the CPU: the same share of the cores,
    // lowered to the owner's thread cap. Without it every CPU model fits one task at a time.
    const std::uint64_t threads = most_at_once_for(state.context.handover.hardware.cpu_cores,
                                                   cpu_fraction,
                                                   state.context.handover.settings.max_cpu_threads);
    const std::optional<std::uint64_t> max_parallel = state.runtime->read_max_parallel_tasks();

    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& model = models[i];
        const std::string key = key_of(model);
        // The runtime's concurrency follows the first model in the list alone; for later ones this
        // does nothing. With no stored result it clears the measure, so an earlier one does not
        // stay in force after a failed test.
        const auto apply_first = [&] {
            if (i != 0) return;
            if (auto it = state.startup_results.find(key); it != state.startup_results.end()) {
                state.runtime->set_concurrency(measure_of(it->second));
            } else {
                state.runtime->set_concurrency(std::nullopt);
            }
        };
        const auto entry = state.model_table.find(key);
        if (entry == state.model_table.end() || !entry->second.status.idle()) continue;
        // A key with a stored result, from an earlier call or an earlier duplicate in the list, is
        // not tested again.
        if (state.startup_results.count(key) != 0) {
            apply_first();
            continue;
        }
        protected_area::PoolSizing sizing;
        sizing.most_at_once = most;
        sizing.context_tokens = entry->second.context_tokens;
        sizing.max_slowdown = settings.max_slowdown;
        sizing.memory_max_fraction = settings.memory_max_fraction;
        sizing.prefill_chunk_tokens = settings.prefill_chunk_tokens;
        sizing.threads_to_share = threads;
        sizing.max_parallel_tasks = max_parallel;
        // The model's own limit wins over the caller's; the sample budget below follows the same
        // rule with the default of the run state.
        sizing.max_input_tokens = model.max_input_tokens ? model.max_input_tokens : max_input_tokens;
        sizing.latency_cap_fraction = settings.latency_cap_fraction;
        sizing.sample_budget_ms = model.sample_latency_budget_ms ? model.sample_latency_budget_ms
                                                                 : state.default_sample_budget_ms;

        lifecycle::set_status_word(state.run, "loading_models");
        trace_line("model " + key + ": start-up test (several tasks at once): start");
        // Starts as a failure, so that when state.area() gives no area the code below reports the
        // stopped area like a failed test.
        protected_area::StartupTestReply outcome = tl::unexpected(
            protected_area::StartupTestFailure{protected_area::area_stopped_error(), false});
        {
            StepGuard step(begin_named_step("model " + key + ": start-up test"));
            if (const auto* area = state.area())
                outcome = area->startup_test(key, model.sample ? *model.sample : default_sample(), sizing);
        }
        registry::EventFields fields;
        fields.model_id = model.model_id;
        fields.model_version = model.model_version.empty() ? "1" : model.model_version;
        if (!outcome) {
            const std::string text = outcome.error().error.chain_text();
            diag::warn("quillon_dudo::run", "start-up test failed: " + text, {{"model", key}});
            trace_line("model " + key + ": start-up test failed: " + text);
            fields.code = "failed";
            fields.severity = "warn";
            fields.message = text;
            state.event("model.concurrency_tested", fields);
            // Gone from the area, whatever the text: announced as ready, its tasks would only
            // meet "model_not_ready".
            if (!outcome.error().model_kept) {
                entry->second.status.set_state(records::ModelState::Error);
                entry->second.status.failure = "init_error";
            }
            apply_first();
            continue;
        }
        const protected_area::StartupTestOutcome& r = *outcome;
        const std::string c = protected_area::describe_capacity(r);
        if (r.ms_per_work) {
            diag::info("quillon_dudo::run", "start-up test: " + c,
                       {{"model", key},
                        {"slots", static_cast<std::uint64_t>(r.slots)},
                        {"ms_per_work", *r.ms_per_work},
                        {"slowdown", protected_area::slowdown_text(r.slowdowns)}});
        } else {
            diag::info("quillon_dudo::run", "start-up test: " + c,
                       {{"model", key},
                        {"slots", static_cast<std::uint64_t>(r.slots)},
                        {"slowdown", protected_area::slowdown_text(r.slowdowns)}});
        }
        trace_line("model " + key + ": start-up test: " + c);
        state.activity(model.model_id + " runs up to " + std::to_string(r.slots) +
                       " task(s) at once (start-up test)");
        fields.code = "ok";
        fields.duration_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count());
        fields.data = concurrency_event_data(r);
        state.event("model.concurrency_tested", fields);
        // Stored on success only, so a failed model can be tested again by a later call if it is
        // idle then. apply_first reads this entry, which is why it comes after.
        state.startup_results[key] = r;
        apply_first();
    }
    // Catches a first model that was skipped before apply_first could run, for instance because it
    // was not idle: with no result of its own, no older measure may stay in force.
    if (!models.empty() && state.startup_results.count(key_of(models.front())) == 0) {
        state.runtime->set_concurrency(std::nullopt);
    }
}

}  // namespace quil::run
