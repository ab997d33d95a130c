#include "records/capacity_parts.hpp"

namespace quil::records {

std::string_view heat_word(HeatLevel level) {
    switch (level) {
        case HeatLevel::Normal: return "normal";
        case HeatLevel::Warm: return "warm";
        case HeatLevel::Hot: break;
    }
    return "hot";
}

void write_heat_field(json::Writer& w, HeatLevel level) { w.field_string("heat", heat_word(level)); }

void write_slowdown_field(json::Writer& w, const std::vector<SlowdownPair>& pairs) {
    w.key("slowdown");
    w.begin_array();
    for (const auto& [tasks, slowdown] : pairs) {
        w.begin_array();
        w.u64(tasks);
        w.f64(slowdown);
        w.end_array();
    }
    w.end_array();
}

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
