// The first step of every run: how the previous run of the service ended, told in one trace line,
// turned into crash history, holds and GPU demotions in the ledger, and reported to the registry
// as "sdk.crash_detected" when that run did not stop cleanly.
//
// Thread-safety: runs on the run sequence's task with the ledger it owns.
#pragma once

#include <string>
#include <string_view>

#include "lifecycle/ledger.hpp"
#include "records/ledger.hpp"
#include "registry/telemetry.hpp"

namespace quil::lifecycle {

// "Boot", "Downloading", "Loading", "Sampling" or "Running".
[[nodiscard]] std::string_view phase_text(records::Phase phase);

// What the trace says about the previous run, from the ledger as the start found it:
// "stopped cleanly (host_stop)", "no record (first run, or the state was reset)" or
// "did not stop cleanly; its last step was Loading of m@1 on the GPU, 12 s ago".
[[nodiscard]] std::string previous_run_text(const records::State& state, records::TimeMs now);

// Writes "previous run: " and the text to the trace, takes the marker and the clean-stop word out,
// does the crash accounting, saves the ledger (in every case) and then, after an unclean end,
// records "sdk.crash_detected" with the suspicion code and {"phase", "model"}.
PreviousRun check_previous_run(Ledger& ledger, const registry::Telemetry& telemetry);

}  // namespace quil::lifecycle
