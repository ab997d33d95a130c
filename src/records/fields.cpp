/*
 * Writes the heat and slowdown members into an object that the caller has opened.
 */
#include "records/fields.hpp"

namespace quil::records {

// The returned view points at a string literal, so it stays valid after the call.
std::string_view heat_word(std::uint32_t level) {
    switch (level) {
        case 0:
            return "normal";
        case 1:
            return "warm";
        default:
            return "hot";
    }
}

void write_heat_field(json::Writer& w, std::uint32_t level) {
    w.field_string("heat", heat_word(level));
}

// Pairs keep the caller's order: (1, 1.5) and (2, 2.25) become [[1,1.5],[2,2.25]]. An empty list
// would still write the key, with an empty array.
void write_slowdown_field(json::Writer& w,
                          const std::vector<std::pair<std::uint64_t, double>>& pairs) {
    w.key("slowdown");
    w.begin_array();
    for (const auto& [n, f] : pairs) {
        w.begin_array();
        w.u64(n);
        w.f64(f);
        w.end_array();
    }
    w.end_array();
}

}  // namespace quil::records
