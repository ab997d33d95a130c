// The parts of the capacity report that goes to the registry, each written as one member of a
// compact object that the caller has opened: the heat word, the slowdown list and the pause.
//
// Thread-safety: stateless; each writer works on its caller's writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json/writer.hpp"

namespace quil::records {

// The guard's heat level: 0 normal, 1 warm, 2 hot.
enum class HeatLevel : std::uint8_t { Normal = 0, Warm = 1, Hot = 2 };

// "normal", "warm" or "hot"; a level beyond hot is written as "hot".
[[nodiscard]] std::string_view heat_word(HeatLevel level);

// One measured point of the start-up concurrency test: tasks run at once and the slowdown.
using SlowdownPair = std::pair<std::uint64_t, double>;

// The pause of the capacity report (no causes).
struct CapacityPause {
    std::string reason;
    std::optional<double> value;
    std::optional<double> line;
    bool settling = false;
    friend bool operator==(const CapacityPause&, const CapacityPause&) = default;
};

// "heat": the word.
void write_heat_field(json::Writer& w, HeatLevel level);
// "slowdown": [[n,x],...], x null when not finite. Callers leave the key out for an empty list.
void write_slowdown_field(json::Writer& w, const std::vector<SlowdownPair>& pairs);
// "pause": {"reason", "value" and "line" only when set, "settling"}.
void write_pause_field(json::Writer& w, const CapacityPause& pause);

}  // namespace quil::records
