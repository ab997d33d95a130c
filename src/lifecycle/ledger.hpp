// The crash and unfit ledger's operations: loading init-state.json at start, the crash
// accounting of the previous run, the step marker, unfit verdicts and crash holds, the list sent
// at registration, the crash-loop brake on registration attempts, and the clean stop.
//
// The file is replaced whole through a temporary sibling, so a crash while saving leaves either
// the old or the new ledger, never a torn one.
//
// Thread-safety: the ledger belongs to the run context and is used one call at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "records/ledger.hpp"

namespace quil::lifecycle {

inline constexpr records::TimeMs k_day_ms = 86'400'000;
inline constexpr records::TimeMs k_week_ms = 604'800'000;
inline constexpr records::TimeMs k_attempt_window_ms = 60'000;
inline constexpr records::TimeMs k_cooldown_ms = 300'000;

struct Ledger {
    records::State state;
    std::string path;  // init-state.json
    const Clock* clock = &system_clock();
};

// init-state.json of the state folder; the empty ledger when the file is missing (silently) or
// unreadable, not UTF-8, or not a ledger (with a warning in the trace and the diagnostic log).
[[nodiscard]] Ledger load_guard_state(const std::string& state_folder,
                                      const Clock& clock = system_clock());

// Writes the whole ledger; the error is returned for the curious, callers may ignore it.
VoidResult save_guard_state(const Ledger& ledger);

void set_phase_marker(Ledger& ledger, records::Phase phase, std::optional<std::string> model,
                      bool gpu);
void mark_unfit(Ledger& ledger, const std::string& model_id, const std::string& model_version,
                const std::string& reason);
void prune_unfit(Ledger& ledger);
[[nodiscard]] bool is_unfit(Ledger& ledger, const std::string& key);
// Whether a failed preparation of a model earns it the 24 h unfit verdict, from the failure word
// and the error's text with its causes. A network failure while fetching its files, and a load
// that failed only because the service's own protected area had stopped, say nothing about the
// model on this machine: a verdict would keep a good model away for a day after a passing fault.
[[nodiscard]] bool failure_warrants_unfit(std::string_view reason, std::string_view error_text);
// The hold's end while the model is held.
[[nodiscard]] std::optional<records::TimeMs> model_block_until(Ledger& ledger,
                                                               const std::string& key);
// True while the model may not use the GPU.
[[nodiscard]] bool gpu_demoted(const Ledger& ledger, const std::string& key);

struct UnfitEntry {
    std::string model_id;
    std::string model_version;
    std::string reason;
    bool operator==(const UnfitEntry&) const = default;
};
[[nodiscard]] std::vector<UnfitEntry> unfit_for_registration(Ledger& ledger);

// What the start learned about the previous run.
struct PreviousRun {
    bool unclean = false;
    std::optional<records::Marker> marker;
    std::optional<std::string> clean_shutdown;
    // "gpu_crash_suspected" or "oom_suspected" after an unclean end: the crash event's reason.
    std::optional<std::string> crash_reason;
    bool blocked = false;  // the marker's model was put on hold
};
// Takes the marker and the clean-stop reason out, does the crash accounting and saves.
[[nodiscard]] PreviousRun account_previous_run(Ledger& ledger);

// A registration attempt: false when it starts the crash-loop cooldown (the caller then waits
// until cooldown_until). Saves either way.
[[nodiscard]] bool note_register_attempt(Ledger& ledger);
// The time the cooldown ends, while it lies in the future.
[[nodiscard]] std::optional<records::TimeMs> cooldown_left(const Ledger& ledger);
// The connected phase came far enough: the newest attempt is taken back.
void take_back_attempt(Ledger& ledger);
// "host_stop" or "identity_reset".
void record_clean_stop(Ledger& ledger, const std::string& reason);

}  // namespace quil::lifecycle
