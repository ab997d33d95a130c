// The pause of the capacity report that goes to the registry, written as one member of a
// compact object that the caller has opened. The report's heat word and slowdown list are
// written by the shared field writers (records/fields.hpp).
//
// Thread-safety: stateless; the writer works on its caller's writer.
#pragma once

#include <optional>
#include <string>

#include "records/json/writer.hpp"

namespace quil::records {

// The pause of the capacity report (no causes).
struct CapacityPause {
    std::string reason;
    std::optional<double> value;
    std::optional<double> line;
    bool settling = false;
    friend bool operator==(const CapacityPause&, const CapacityPause&) = default;
};

// "pause": {"reason", "value" and "line" only when set (null when not finite), "settling"}.
void write_pause_field(json::Writer& w, const CapacityPause& pause);

}  // namespace quil::records
