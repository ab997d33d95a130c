/*
 * Writes a pause as a nested object, opened and closed within one call so that the caller's object
 * stays open.
 */
#include "records/capacity_parts.hpp"

namespace quil::records {

void write_pause_field(json::Writer& w, const CapacityPause& pause) {
    w.key("pause");
    w.begin_object();
    w.field_string("reason", pause.reason);
    if (pause.value) w.field_f64("value", *pause.value);
    if (pause.line) w.field_f64("line", *pause.line);
    w.field_bool("settling", pause.settling);
    w.end_object();
}

}  // namespace quil::records
