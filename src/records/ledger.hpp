// The crash and unfit ledger (init-state.json in the state folder): `State` with its phase
// `Marker`, the `UnfitVerdict` of each model found unfit, and its collections of times. Times
// are signed 64-bit counts of milliseconds since the Unix epoch. Written whole in the compact
// layout; maps carry no order (written sorted by model).
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/json/record.hpp"
#include "records/map_codec.hpp"
#include "records/status_parts.hpp"

namespace quil::records {

using TimeMs = std::int64_t;

// The step the service was in when the ledger was last written.
struct Marker {
    Phase phase = Phase::Boot;
    std::optional<std::string> model;
    bool gpu = false;
    TimeMs at = 0;
    friend bool operator==(const Marker&, const Marker&) = default;
};

// A model found unfit on this machine until `until`.
struct UnfitVerdict {
    std::string model_id;
    std::string model_version;
    std::string reason;
    TimeMs until = 0;
    friend bool operator==(const UnfitVerdict&, const UnfitVerdict&) = default;
};

using TimeList = std::vector<TimeMs>;
using TimeListMap = std::map<std::string, TimeList>;
using TimeMap = std::map<std::string, TimeMs>;
using UnfitMap = std::map<std::string, UnfitVerdict>;

struct State {
    std::optional<Marker> phase;
    // The reason word of the last clean stop ("host_stop", "identity_reset"); unset while a
    // run is going on or when the last run did not stop cleanly.
    std::optional<std::string> clean_shutdown;
    TimeListMap model_crashes;
    TimeMap model_blocks;
    TimeMap gpu_demotions;
    UnfitMap unfit;
    TimeList init_attempts;
    std::optional<TimeMs> cooldown_until;
    friend bool operator==(const State&, const State&) = default;
};

const json::Record<Marker>& json_record(json::Tag<Marker>);
const json::Record<UnfitVerdict>& json_record(json::Tag<UnfitVerdict>);
const json::Record<State>& json_record(json::Tag<State>);

// Readers at the reader's position; each fails with the JSON reader's message and position.
[[nodiscard]] Result<std::optional<Marker>> read_marker(json::Reader& reader);
[[nodiscard]] Result<TimeList> read_json_time_list(json::Reader& reader);
[[nodiscard]] Result<TimeListMap> read_time_list_map(json::Reader& reader);
[[nodiscard]] Result<TimeMap> read_time_map(json::Reader& reader);
[[nodiscard]] Result<UnfitMap> read_unfit_map(json::Reader& reader);

// init-state.json's text, compact.
[[nodiscard]] std::string write_state(const State& state);
// One whole document; only white space may follow the record.
[[nodiscard]] Result<State> read_state(std::string_view text);

}  // namespace quil::records
