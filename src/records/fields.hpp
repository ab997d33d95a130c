// Member writers of the capacity report: each adds one member (separator, indentation, key,
// value) to the object being written, in the writer's layout. None can fail; the caller decides
// whether a key is written at all.
//
// Thread-safety: stateless; each works on its caller's writer.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json/writer.hpp"

namespace quil::records {

// "heat": level 0 "normal", 1 "warm", anything higher "hot".
void write_heat_field(json::Writer& w, std::uint32_t level);
[[nodiscard]] std::string_view heat_word(std::uint32_t level);
// "slowdown": [[n,f],...], the float null when not finite. Callers leave the key out when the
// list is empty.
void write_slowdown_field(json::Writer& w,
                          const std::vector<std::pair<std::uint64_t, double>>& pairs);

}  // namespace quil::records
