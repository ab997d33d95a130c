// Why the registry declined this computer, in two sentences for the person at it: what the
// refusal says and what to do. The figures come from the refusal's `detail` object; a figure
// that is missing or of the wrong kind is replaced by a plain word.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <utility>

#include "records/status_parts.hpp"

namespace quil::status {

// (explanation, hint).
[[nodiscard]] std::pair<std::string, std::string> explain_refusal(const records::Refusal& refusal);

// A figure as a whole number when it lies within 0.05 of one, else with one decimal.
[[nodiscard]] std::string format_whole_or_decimal(double value);
// The same after taking the value to one decimal first (so 7.96 is written 8).
[[nodiscard]] std::string format_one_decimal(double value);

}  // namespace quil::status
