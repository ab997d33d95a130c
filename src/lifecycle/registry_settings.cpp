/*
 * Turns the registry's JSON into connection settings and guardrails, and applies the guardrails to
 * the running service. Reading tolerates bad input: a missing or unusable entry gets a fallback
 * without spoiling its neighbours. Applying follows a fixed order: the runtime's earlier
 * concurrency state is read, the new settings go in, then the guard, CPU priority, thread count
 * and parallel tasks follow. The state object remembers what was last told, started or sent, so
 * that repeated calls act on changes.
 */
#include "lifecycle/registry_settings.hpp"

#include <cmath>
#include <sstream>

#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil::lifecycle {

namespace {

// Missing and non-object values both become null, and member and number accept null, so a lookup
// through absent sections ends in the caller's fallback without checks on the way.
const json::Object* object_of(const json::Value* value) {
    return value ? value->as_object() : nullptr;
}

const json::Value* member(const json::Object* object, std::string_view key) {
    return object ? object->find(key) : nullptr;
}

std::optional<double> number(const json::Object* object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->as_f64();
}

bool finite_positive(std::optional<double> v) {
    return v && std::isfinite(*v) && *v > 0;
}

// Usable values are pulled to the nearest bound; absent, zero, negative, NaN and infinite ones
// become the fallback. For the ping interval, with bounds 15 and 120 and fallback 30, 5 gives 15,
// 300 gives 120 and 0 gives 30.
double clamped_or(std::optional<double> v, double lo, double hi, double fallback) {
    if (!finite_positive(v)) return fallback;
    return std::clamp(*v, lo, hi);
}

bool is_word(const json::Object* object, std::string_view key, std::string_view word) {
    const auto* value = member(object, key);
    const auto* text = value ? value->as_string() : nullptr;
    return text && *text == word;
}

// Within [lo, hi], or (lo, hi] when `open_low`.
double ranged(std::optional<double> v, double lo, double hi, double fallback,
              bool open_low = false) {
    // Unlike in clamped_or, a value outside the range becomes the fallback, not the nearest bound:
    // with a range of 1.1 to 10 and fallback 2.0, 12 gives 2.0. The open low end is for fractions
    // where 0 must not be accepted.
    if (!v || std::isnan(*v)) return fallback;
    const bool low_ok = open_low ? *v > lo : *v >= lo;
    return low_ok && *v <= hi ? *v : fallback;
}

// Drops each underscore and raises a lower-case ASCII letter after it: "gpu_temp_soft_c" becomes
// "gpuTempSoftC".
std::string camel_of(std::string_view snake) {
    std::string out;
    bool upper = false;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

std::string plain_number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

std::optional<double> camel_case_key(const json::Object& object, std::string_view snake_key) {
    const json::Value* value = object.find(snake_key);
    // The camelCase spelling is tried only when the snake_case key is absent. A snake_case key
    // holding something other than a number therefore hides a valid camelCase one, and the answer
    // is empty.
    if (!value) value = object.find(camel_of(snake_key));
    if (!value || !value->is_number()) return std::nullopt;
    return value->as_f64();
}

ConnectionSettings read_connection_settings(const json::Value* connection) {
    ConnectionSettings out;
    const auto* root = object_of(connection);
    if (!root) return out;
    // Tells an absent connection object from an empty one: the first leaves the struct's own
    // defaults, the second gets the fallbacks written below.
    out.present = true;
    const auto* keep_alive = object_of(member(root, "keep_alive"));
    const auto* reconnect = object_of(member(root, "reconnect"));
    const auto* reregister = object_of(member(root, "reregister"));

    out.ping_interval =
        Seconds(clamped_or(number(keep_alive, "ping_interval_seconds"), 15, 120, 30));
    out.fixed_strategy = is_word(reconnect, "strategy", "fixed");
    out.initial_delay_ms = clamped_or(number(reconnect, "initial_delay_ms"), 250, 60000, 1000);
    out.multiplier = clamped_or(number(reconnect, "multiplier"), 1, 4, 2);
    out.max_delay_ms = clamped_or(number(reconnect, "max_delay_ms"), 5000, 3600000, 30000);
    // Zero is a valid choice here, but finite_positive would reject it, so it is tested first.
    // Absent, negative or non-finite values leave the default of ConnectionSettings in place.
    if (const auto jitter = number(reconnect, "jitter_ms"); jitter && *jitter == 0) {
        out.jitter_ms = 0;
    } else if (finite_positive(jitter)) {
        out.jitter_ms = std::min(*jitter, 30000.0);
    }
    if (const auto* attempts = member(reconnect, "give_up_after_attempts");
        attempts && attempts->is_u64()) {
        out.give_up_after_attempts = static_cast<std::uint32_t>(*attempts->as_u64());
    }
    out.max_staleness =
        Seconds(clamped_or(number(reregister, "max_staleness_seconds"), 3600, 604800, 86400));
    out.on_refusal_retry =
        Seconds(clamped_or(number(reregister, "on_refusal_retry_seconds"), 60, 86400, 600));
    out.retry_slow_on_auth_failure = is_word(reregister, "on_auth_failure", "retry_slow");
    return out;
}

const json::Value* find_connection_object(const json::Value& config_settings) {
    const auto* root = config_settings.as_object();
    if (!root) return nullptr;
    const json::Value* section = root->find("macos-app");
    // "native" is looked up only when "macos-app" is absent. If the section found has no
    // connection, the top-level one is used, even when the other section has its own.
    if (!section) section = root->find("native");
    if (const auto* from_section = object_of(section) ? section->get("connection") : nullptr)
        return from_section;
    return root->find("connection");
}

Guardrails read_guardrails(const json::Value* guardrails) {
    Guardrails out;
    const auto* root = object_of(guardrails);

    if (const auto* c = object_of(member(root, "concurrency"))) {
        auto& s = out.concurrency;
        const auto* enabled = c->find("enabled");
        // On only for the boolean true. The thermal and metrics switches below lean the other way:
        // within their sections, only the boolean false turns them off.
        s.enabled = enabled && enabled->is_bool() && *enabled->as_bool();
        s.max_slowdown = ranged(camel_case_key(*c, "max_slowdown"), 1.1, 10, 2.0);
        s.memory_max_fraction = ranged(camel_case_key(*c, "memory_max_fraction"), 0, 1, 0.9, true);
        s.latency_cap_fraction =
            ranged(camel_case_key(*c, "latency_cap_fraction"), 0, 1, 0.7, true);
        // The range check comes before the conversion, so the number fits in 32 bits; a fractional
        // part is cut off.
        s.prefill_chunk_tokens = static_cast<std::uint32_t>(
            ranged(camel_case_key(*c, "prefill_chunk_tokens"), 32, 8192, 512));
    }

    if (const auto* t = object_of(member(root, "thermal"))) {
        auto& l = out.limits;
        auto get = [&](std::string_view key, double lo, double hi, double fallback,
                       bool open_low = false) {
            return ranged(camel_case_key(*t, key), lo, hi, fallback, open_low);
        };
        l.gpu_temp_margin_soft_c = get("gpu_temp_margin_soft_c", 0, 50, 10);
        l.gpu_temp_margin_hard_c = get("gpu_temp_margin_hard_c", 0, 50, 5);
        l.gpu_temp_soft_c = get("gpu_temp_soft_c", 30, 110, 80);
        l.gpu_temp_hard_c = get("gpu_temp_hard_c", 30, 110, 85);
        l.gpu_power_max_fraction = get("gpu_power_max_fraction", 0, 1, 0.85, true);
        l.gpu_busy_max_fraction = get("gpu_busy_max_fraction", 0, 1, 0.9, true);
        l.cpu_max_fraction = get("cpu_max_fraction", 0, 1, 0.5, true);
        l.cpu_temp_soft_c = get("cpu_temp_soft_c", 30, 110, 80);
        l.cpu_temp_hard_c = get("cpu_temp_hard_c", 30, 110, 90);
        l.sample_window_s = get("sample_window_s", 1, 120, 10);
        l.cooldown_s = get("cooldown_s", 0, 3600, 120);
        l.cpu_others_max_fraction = get("cpu_others_max_fraction", 0, 1, 0.5, true);
        l.cpu_total_max_fraction = get("cpu_total_max_fraction", 0, 1, 0.9, true);
        l.gpu_others_max_fraction = get("gpu_others_max_fraction", 0, 1, 0.2, true);
        l.fan_max_fraction = get("fan_max_fraction", 0, 1, 0.8, true);
        l.memory_free_min_fraction = get("memory_free_min_fraction", 0, 0.5, 0.1, true);
        l.spike_window_s = get("spike_window_s", 1, 60, 3);
        l.settle_s = get("settle_s", 0, 3600, 60);
        // Must come after settle_s, which is its lower bound. With settle_s at 900, a settle_max_s
        // of 700 is out of range and becomes 900, the larger of 900 and 600, so the longest settle
        // time never falls below the shortest.
        l.settle_max_s = get("settle_max_s", l.settle_s, 7200, std::max(l.settle_s, 600.0));
        l.settle_fraction = get("settle_fraction", 0, 1, 0.8, true);
        l.gpu_busy_window_s = get("gpu_busy_window_s", 10, 3600, 60);
        const auto* enabled = t->find("enabled");
        l.enabled = !(enabled && enabled->is_bool()) || *enabled->as_bool();
    }

    if (const auto* m = object_of(member(root, "metrics"))) {
        const json::Value* interval = m->find("interval_s");
        if (!interval) interval = m->find("intervalS");
        const auto seconds = interval && interval->is_number() ? interval->as_f64() : std::nullopt;
        // Out of range means the fallback here too: an interval of 5 s gives 60, not 10.
        out.conditions.interval = Seconds(ranged(seconds, 10, 900, 60));
        const auto* enabled = m->find("enabled");
        out.conditions.enabled = !(enabled && enabled->is_bool() && !*enabled->as_bool());
    }
    return out;
}

// Rounds because the product can land just below a whole number: 0.29 * 100 is 28.999999999999996
// in double, and cutting that off would print 28 %.
std::string percent_text(double fraction) {
    return std::to_string(static_cast<long long>(std::llround(fraction * 100))) + " %";
}

void read_concurrency_settings(RegistrySettingsState& state, PriorityState& priority,
                               RuntimeState& runtime, const json::Value* guardrails,
                               const RegistrySettingsDeps& deps) {
    const auto read = read_guardrails(guardrails);
    const bool guard_on = read.limits.enabled;
    const bool several = read.concurrency.enabled;
    auto activity = [&](const std::string& line) {
        if (deps.activity) deps.activity(line);
    };

    // Both are read before apply_registry_settings hands over the new concurrency settings: was_on
    // to notice a switch, measured to be put back at the end when several tasks are allowed.
    const bool was_on = runtime.is_concurrency_enabled();
    const auto measured = runtime.read_concurrency();
    if (!guard_on) runtime.clear_samples();
    RegistrySettings settings{.max_parallel_tasks = std::nullopt,
                              .guard_limits = read.limits,
                              .concurrency = read.concurrency};
    // An owner's limit of 0 leaves max_parallel_tasks empty, just as an absent one does.
    if (deps.owner_max_parallel_tasks && *deps.owner_max_parallel_tasks > 0)
        settings.max_parallel_tasks = *deps.owner_max_parallel_tasks;
    runtime.apply_registry_settings(settings);
    runtime.set_conditions_setting(read.conditions);

    // Only a switch of the guard is told; limits that change while it stays on are applied above
    // without a new line.
    if (state.guard_known != guard_on) {
        state.guard_known = guard_on;
        const auto owner = runtime.read_owner_lines();
        if (!guard_on) {
            trace_line("heat and load guard: off (the row's thermal.enabled is false)");
            activity("the heat and load guard is turned off by Quillon for this device type");
        } else {
            // This merged copy serves the trace text only; the steps further down go on with
            // read.limits.
            const auto l = guard::apply_owner_lines(read.limits, owner);
            const std::string busy = l.gpu_busy_max_fraction >= 1
                                         ? std::string("no limit")
                                         : percent_text(l.gpu_busy_max_fraction);
            trace_line("heat and load guard: on (lines: other programs' CPU " +
                       percent_text(l.cpu_others_max_fraction) + ", all CPU " +
                       percent_text(l.cpu_total_max_fraction) + ", other programs' GPU " +
                       percent_text(l.gpu_others_max_fraction) + ", fans " +
                       percent_text(l.fan_max_fraction) + ", free memory " +
                       percent_text(l.memory_free_min_fraction) + "; averaged over " +
                       plain_number(l.sample_window_s) + " s, settle " + plain_number(l.settle_s) +
                       "-" + plain_number(l.settle_max_s) + " s at " +
                       percent_text(l.settle_fraction) + " of each line; own GPU time at most " +
                       busy + " of " + plain_number(l.gpu_busy_window_s) + " s)");
            activity(
                "pauses by itself while this machine is hot or its owner's programs need it, "
                "and comes back once things are calm");
        }
    }

    if (guard_on && !state.guard_thread_started) {
        // Never cleared in this function, so turning the guard off and on again does not start a
        // second thread.
        state.guard_thread_started = true;
        if (deps.start_guard_thread) deps.start_guard_thread();
    }

    // Has to be set before apply_cpu_priority, which receives it through priority. Either feature
    // alone is enough to ask for lowering.
    priority.lowering_wanted = several || guard_on;
    apply_cpu_priority(priority, runtime, deps.set_priority);

    if (priority.lowering_wanted) {
        const double cap = read.limits.cpu_max_fraction;
        const std::string text = cap > 0 && cap < 1
                                     ? "no hard cap for the service: the threads per task hold the "
                                       "share, the threads run below normal priority"
                                     : "no cap";
        // Only the text is compared, so a share moving from 0.5 to 0.6 logs nothing new.
        if (state.cpu_share_text != text) {
            const std::string label = several ? "several tasks at once" : "heat and load guard";
            trace_line("CPU share (" + label + "): " + text);
            diag::info(k_runloop_target, "CPU share (" + label + ")", {{"cpu_cap", text}});
            state.cpu_share_text = text;
        }
    } else if (state.cpu_share_text) {
        trace_line("CPU share: lifted (no cap)");
        state.cpu_share_text.reset();
    }

    // At least 1, because std::clamp below needs a low bound that is not above the high one.
    const std::uint64_t start = std::max<std::uint64_t>(deps.start_threads, 1);
    std::uint64_t threads = start;
    if (guard_on) {
        // With 10 logical cores and a fraction of 0.5 this gives 5 threads. A start count of 4
        // holds it at 4, since the guard may lower the number but not raise it; a single core
        // gives 0, which becomes 1.
        threads = static_cast<std::uint64_t>(
            std::floor(static_cast<double>(deps.logical_cores) * read.limits.cpu_max_fraction));
        threads = std::clamp<std::uint64_t>(threads, 1, start);
    }
    if (state.threads_sent != threads) {
        // The first call logs nothing when the count equals the one chosen at start, though the
        // callback still receives it.
        if (state.threads_sent || threads != start) {
            trace_line("threads per task: " + std::to_string(threads) + " (of " +
                       std::to_string(deps.logical_cores) +
                       " logical cores; chosen at start: " + std::to_string(start) + ")");
        }
        if (deps.set_threads_per_task) deps.set_threads_per_task(threads);
        state.threads_sent = threads;
    }

    const auto& l = read.limits;
    // With a total of 0.9 and a settle fraction of 0.8 the line lies at 72 %. A CPU share of 50 %
    // stays below it, while 75 % reaches it, and the service's own load could then keep a pause
    // from ending.
    if (guard_on && l.cpu_max_fraction >= l.cpu_total_max_fraction * l.settle_fraction) {
        trace_line(
            "heat and load guard: the CPU share (" +
            std::to_string(std::llround(l.cpu_max_fraction * 100)) +
            " %) reaches the whole-machine settle line (" +
            std::to_string(std::llround(l.cpu_total_max_fraction * l.settle_fraction * 100)) +
            " %): the app alone could keep a pause from settling");
    }

    if (several) {
        runtime.set_concurrency(measured);
        if (deps.set_several_at_once) deps.set_several_at_once(true);
        if (!was_on) {
            const auto& c = read.concurrency;
            trace_line("several tasks at once: on (max slowdown " + plain_number(c.max_slowdown) +
                       ", memory " + plain_number(c.memory_max_fraction * 100) +
                       " %, prefill chunk " + std::to_string(c.prefill_chunk_tokens) + " tokens)");
            const std::string owner_cap =
                deps.owner_max_parallel_tasks
                    ? "Some(" + std::to_string(*deps.owner_max_parallel_tasks) + ")"
                    : std::string("None");
            diag::info(k_runloop_target, "several tasks at once: on", {{"owner_cap", owner_cap}});
            activity(
                "several tasks at once turned on by Quillon; each model measures what it "
                "can run together");
        }
    } else if (was_on) {
        // Sent only when the runtime had the feature on before this call, whereas true is sent on
        // each call that has it on.
        if (deps.set_several_at_once) deps.set_several_at_once(false);
        trace_line("several tasks at once: off again");
        activity("several tasks at once turned off: one task at a time");
    }
}

}  // namespace quil::lifecycle
