/*
 * Builds the JSON that tells the registry how much work the node can take, and condenses guard
 * samples into a window summary. Sending takes one fresh snapshot, logs it, compares its pause
 * with the last reported one and builds the frame from it. Metrics are fetched from the source and
 * added only when that comparison shows a change and metrics are enabled. The summary makes a
 * separate pass over the samples for each reading, and a reading nobody supplied leaves no key
 * behind.
 */
#include "registry/capacity.hpp"

#include <cmath>
#include <limits>

#include "records/fields.hpp"

namespace quil::registry {
namespace {

// The scale is the number of steps per unit: 1000 keeps three decimals (0.12345 becomes 0.123), 10
// keeps one.
double round_to(double x, double scale) {
    return std::round(x * scale) / scale;
}

// Clamps to 0..1 before rounding, so 1.7 is written as 1. NaN bypasses the clamp because the max
// and min calls would turn it into 0, a plausible but false reading.
json::Value fraction(double x) {
    const double clamped = std::isnan(x) ? x : std::min(1.0, std::max(0.0, x));
    return json::Value::from_f64(round_to(clamped, 1000.0));
}

json::Value one_decimal(double x) {
    return json::Value::from_f64(round_to(x, 10.0));
}

using Reading = std::optional<double> GuardSample::*;
using Flag = std::optional<bool> GuardSample::*;

// The infinite starting values let the first reading replace both extremes. They mean nothing
// while count is 0, so callers check count first.
struct Tally {
    std::size_t count = 0;
    double sum = 0;
    double max = -std::numeric_limits<double>::infinity();
    double min = std::numeric_limits<double>::infinity();
};

Tally tally(std::span<const GuardSample* const> samples, Reading field) {
    Tally t;
    for (const GuardSample* s : samples) {
        const std::optional<double>& v = s->*field;
        // Unset and non-finite readings are left out of the count as well, so they don't pull the
        // average down.
        if (!v || !std::isfinite(*v)) continue;
        ++t.count;
        t.sum += *v;
        t.max = std::max(t.max, *v);
        t.min = std::min(t.min, *v);
    }
    return t;
}

enum class Rule { Fraction, OneDecimal };

json::Value by_rule(Rule rule, double x) {
    return rule == Rule::Fraction ? fraction(x) : one_decimal(x);
}

void average_and_max(json::Object& out, std::span<const GuardSample* const> samples, Reading field,
                     Rule rule, const char* avg_key, const char* max_key) {
    const Tally t = tally(samples, field);
    if (t.count == 0) return;
    out.insert(avg_key, by_rule(rule, t.sum / static_cast<double>(t.count)));
    out.insert(max_key, by_rule(rule, t.max));
}

// Counts the samples where the flag is true. `known` separates "seen, but never true", written as
// 0, from "never seen", which writes no key.
void count_flag(json::Object& out, std::span<const GuardSample* const> samples, Flag field,
                const char* key) {
    bool known = false;
    std::uint64_t yes = 0;
    for (const GuardSample* s : samples) {
        const std::optional<bool>& v = s->*field;
        if (!v) continue;
        known = true;
        if (*v) ++yes;
    }
    if (known) out.insert(key, json::Value::from_u64(yes));
}

// Rounds to the nearest whole second, halves upward: 2 s and 500000000 ns give 3.
std::uint64_t window_seconds(WindowLength length) {
    const double s = static_cast<double>(length.seconds) + static_cast<double>(length.nanos) / 1e9;
    const double r = std::round(s);
    if (!(r > 0)) return 0;
    // The constant is 2^64, the first double too large for the result type. Converting such a
    // value would be undefined, so it becomes the largest integer instead.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

}  // namespace

// The enumerator's number is what the records code receives, so the values 0, 1 and 2 must keep
// their meaning there.
std::string_view heat_word(HeatLevel level) {
    return records::heat_word(static_cast<std::uint32_t>(level));
}

// The caller opens and closes the surrounding object. Unset values and an empty slowdown list
// leave their keys out rather than writing null.
void write_capacity_fields(json::Writer& w, const CapacitySnapshot& s) {
    w.field_u64("v", s.v);
    w.field_u64("slots", s.slots);
    if (s.ms_per_work) w.field_f64("msPerWork", *s.ms_per_work);
    if (!s.slowdown.empty()) records::write_slowdown_field(w, s.slowdown);
    records::write_heat_field(w, static_cast<std::uint32_t>(s.heat));
    w.field_u64("running", s.running);
    if (s.pause) {
        w.key("pause");
        w.begin_object();
        w.field_string("reason", s.pause->reason);
        if (s.pause->value) w.field_f64("value", *s.pause->value);
        if (s.pause->line) w.field_f64("line", *s.pause->line);
        w.field_bool("settling", s.pause->settling);
        w.end_object();
    }
}

std::string build_capacity_frame(const CapacitySnapshot& snapshot) {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.field_string("type", "capacity");
    write_capacity_fields(w, snapshot);
    w.end_object();
    return out;
}

json::Object build_capacity_window(std::span<const GuardSample* const> samples,
                                   WindowLength length) {
    json::Object out;
    out.insert("windowS", json::Value::from_u64(window_seconds(length)));
    out.insert("samples", json::Value::from_u64(samples.size()));
    average_and_max(out, samples, &GuardSample::cpu_total, Rule::Fraction, "cpuTotalAvg",
                    "cpuTotalMax");
    average_and_max(out, samples, &GuardSample::cpu_others, Rule::Fraction, "cpuOthersAvg",
                    "cpuOthersMax");
    average_and_max(out, samples, &GuardSample::cpu_own, Rule::Fraction, "cpuOwnAvg", "cpuOwnMax");
    average_and_max(out, samples, &GuardSample::cpu_temp_c, Rule::OneDecimal, "cpuTempCAvg",
                    "cpuTempCMax");
    average_and_max(out, samples, &GuardSample::gpu_others, Rule::Fraction, "gpuOthersAvg",
                    "gpuOthersMax");
    if (const Tally t = tally(samples, &GuardSample::gpu_busy); t.count > 0) {
        out.insert("gpuBusyMax", fraction(t.max));
    }
    average_and_max(out, samples, &GuardSample::gpu_temp_c, Rule::OneDecimal, "gpuTempCAvg",
                    "gpuTempCMax");
    average_and_max(out, samples, &GuardSample::gpu_power_w, Rule::OneDecimal, "gpuPowerWAvg",
                    "gpuPowerWMax");
    average_and_max(out, samples, &GuardSample::fan, Rule::Fraction, "fanAvg", "fanMax");
    // For the margin the smallest value is the telling one, so only the minimum is kept.
    if (const Tally t = tally(samples, &GuardSample::gpu_margin_c); t.count > 0) {
        out.insert("gpuMarginCMin", one_decimal(t.min));
    }
    if (const Tally t = tally(samples, &GuardSample::gpu_power_limit_w); t.count > 0) {
        out.insert("gpuPowerLimitW", one_decimal(t.max));
    }
    count_flag(out, samples, &GuardSample::gpu_throttle, "gpuThrottleS");
    if (const Tally t = tally(samples, &GuardSample::mem_free); t.count > 0) {
        out.insert("memFreeAvg", fraction(t.sum / static_cast<double>(t.count)));
        out.insert("memFreeMin", fraction(t.min));
    }
    count_flag(out, samples, &GuardSample::mem_pressure, "memPressureS");
    count_flag(out, samples, &GuardSample::mem_warning, "memWarningS");
    return out;
}

// Returns the text of the frame; the session's flag is its only memory between calls.
std::string send_capacity_frame(CapacitySource& source, std::string_view reason,
                                bool& paused_last_reported, const Clock& clock,
                                DiagnosticSink& diagnostics) {
    // The log entry, the pause comparison and the frame all use this one copy, so they agree even
    // if the shared state moves on meanwhile.
    const CapacitySnapshot snapshot = source.refresh_capacity();
    std::optional<std::string> pause_text;
    if (snapshot.pause) {
        pause_text = snapshot.pause->reason + (snapshot.pause->settling ? " (settling)" : "");
    }
    {
        std::vector<LogField> fields = {{"slots", snapshot.slots},
                                        {"heat", heat_word(snapshot.heat)},
                                        {"running", snapshot.running}};
        if (snapshot.ms_per_work) fields.push_back({"ms_per_work", *snapshot.ms_per_work});
        if (pause_text) fields.push_back({"pause", *pause_text});
        diagnostics.event(LogLevel::Info, k_session_target,
                          "capacity frame sent (" + std::string(reason) + ")", fields);
    }
    const bool paused_now = snapshot.pause.has_value();
    const bool changed = paused_now != paused_last_reported;
    // Updated before the early returns, so a change counts as reported even when metrics are
    // disabled and the next call does not see it again.
    paused_last_reported = paused_now;
    std::string frame = build_capacity_frame(snapshot);
    if (!changed || !source.metrics_enabled()) return frame;

    const std::optional<double> spike = source.guard_spike_window_s();
    // The window is the guard's spike window but at least 1 s, or 3 s when there are no limits:
    // 0.4 gives 1, 8 gives 8.
    const double window_s = spike ? std::max(1.0, *spike) : 3.0;
    const Clock::SteadyTime now = clock.steady_now();
    const auto window =
        std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(window_s));
    // Avoids a start before the clock's epoch: at 2 s on the clock with a 3 s window, `since` is
    // `now` itself.
    const Clock::SteadyTime since = now - Clock::SteadyTime{} < window ? now : now - window;
    json::Object metrics = source.metrics_window(since);

    // The metrics go into the finished frame by parsing it back into an object. If that fails, the
    // plain frame is returned, so the capacity report still goes out.
    auto parsed = json::parse_json_text(frame);
    if (!parsed || !parsed->is_object()) return frame;
    parsed->as_object()->insert("metrics", json::Value(std::move(metrics)));
    return json::to_text(*parsed, json::Layout::Compact);
}

}  // namespace quil::registry
