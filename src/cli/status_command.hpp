// The `status` command: the service's status file as labelled rows or as JSON. It never talks
// to the service: it reads the full status file (state folder, administrators only) and falls
// back to the public one, so the same command serves an administrator and any user.
//
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/routines.hpp"
#include "config/paths.hpp"
#include "records/public_status.hpp"
#include "records/status.hpp"

namespace quil::cli {

inline constexpr std::string_view k_status_file = "status.json";

// status.json in `folder` as a public status; none when it is missing, unreadable or does not
// read as one whole record.
[[nodiscard]] std::optional<records::PublicStatus> read_status_json(const std::string& folder);

// The report's rows, header first, each line ending in a line feed.
[[nodiscard]] std::string full_status_rows(const records::Status& status);
[[nodiscard]] std::string public_status_rows(const records::PublicStatus& status);

// The whole command. Fails only when neither file can be read.
[[nodiscard]] VoidResult print_status(bool json, Output& out, const Paths& paths);

}  // namespace quil::cli
