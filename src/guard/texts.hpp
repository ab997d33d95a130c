// Sentences for people about pauses and load: the status files' activity and hint for a pause
// reason, the guard's one-line sentences for a reading against its line, and the load line of
// the trace and the status command.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/guard.hpp"

namespace quil::guard {

using LineBuilder = std::string (*)(double value, double line);

[[nodiscard]] std::string guard_line_own_cpu(double value, double line);
[[nodiscard]] std::string guard_line_cpu_busy(double value, double line);
[[nodiscard]] std::string guard_line_gpu_busy(double value, double line);
[[nodiscard]] std::string guard_line_fan(double value, double line);
[[nodiscard]] std::string guard_line_memory(double value, double line);

// The hint: the guard's line sentence in front of the lowered resume sentence while the guard
// pauses for this reason and is not settling, else the resume sentence alone. A null builder
// leaves the first piece empty.
[[nodiscard]] std::string guard_resume_line(const records::GuardStatus* guard,
                                            std::string_view reason,
                                            std::string_view resume_sentence, LineBuilder builder);

// (activity, hint) for a pause reason word.
[[nodiscard]] std::pair<std::string, std::string> explain_pause(
    std::optional<std::string_view> reason, const records::GuardStatus* guard);

// "serving; heat normal; CPU 12 % (others 3 %), GPU others -, own GPU time 0 % (line 90 %), ..."
[[nodiscard]] std::string format_load_line(const records::GuardStatus& status);

}  // namespace quil::guard
