/*
 * Reads the ledger's clean-stop word and phase marker, tells them as one sentence, and then has
 * the crash accounting done and an event recorded. The sentence must be made first, because the
 * accounting takes both entries out of the ledger.
 */
#include "lifecycle/previous_run.hpp"

#include <cmath>

#include "trace/trace.hpp"

namespace quil::lifecycle {

std::string_view phase_text(records::Phase phase) {
    switch (phase) {
        case records::Phase::Boot:
            return "Boot";
        case records::Phase::Downloading:
            return "Downloading";
        case records::Phase::Loading:
            return "Loading";
        case records::Phase::Sampling:
            return "Sampling";
        case records::Phase::Running:
            return "Running";
    }
    return "Boot";
}

std::string previous_run_text(const records::State& state, records::TimeMs now) {
    // The clean-stop word decides, even when a marker is present as well.
    if (state.clean_shutdown) return "stopped cleanly (" + *state.clean_shutdown + ")";
    if (!state.phase) return "no record (first run, or the state was reset)";
    const records::Marker& marker = *state.phase;
    std::string text =
        "did not stop cleanly; its last step was " + std::string(phase_text(marker.phase));
    if (marker.model) text += " of " + *marker.model;
    if (marker.gpu) text += " on the GPU";
    // Through double: a marker from a clock that jumped far must not overflow the difference.
    const double age_s = (static_cast<double>(now) - static_cast<double>(marker.at)) / 1000.0;
    // Rounded to whole seconds: 12,400 ms shows as 12. A marker ahead of the clock gives a
    // negative age.
    text += ", " + std::to_string(std::llround(age_s)) + " s ago";
    return text;
}

PreviousRun check_previous_run(Ledger& ledger, const registry::Telemetry& telemetry) {
    trace_line("previous run: " + previous_run_text(ledger.state, ledger.clock->unix_millis()));
    PreviousRun run = account_previous_run(ledger);  // saves in every case
    // The event takes its phase from the marker and its code from the crash reason, so an unclean
    // end lacking either sends nothing.
    if (run.unclean && run.marker && run.crash_reason) {
        json::Object data;
        data.insert("phase", json::Value(phase_text(run.marker->phase)));
        data.insert("model", run.marker->model ? json::Value(*run.marker->model) : json::Value());
        record_event(telemetry, "sdk.crash_detected",
                     {.code = *run.crash_reason,
                      .data = json::Value(std::move(data)),
                      .severity = std::string("warn")});
    }
    return run;
}

}  // namespace quil::lifecycle
