// app.log: the tray mode's short diagnostic log in the app's folder. Until the tray mode starts
// it, every line is dropped, so setup mode never writes here.
//
// Thread-safety: the target is process-wide under its own mutex, held only to copy the path;
// every line opens, appends to and closes the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace quil::app {

inline constexpr std::uint64_t k_app_log_limit = 1048576;
inline constexpr std::uint64_t k_app_log_keep = 262144;

// Appends "time text\n" when a target is set; failures are ignored.
void write_app_log_text(std::string_view text, const Clock& clock = system_clock());

// Creates the log's folder, cuts a log above the limit down to its last whole lines and sets the
// target. Nothing happens without a path. The target is set once per process.
void start_app_log(const std::optional<std::string>& path);

// Cuts a file larger than k_app_log_limit to at most its last k_app_log_keep bytes, from a line
// start where one is found.
void trim_app_log(const std::string& path);

// Writes "PANIC: " and the report of a fatal failure, then lets the process end as it would.
void install_app_log_fault_hook();

}  // namespace quil::app
