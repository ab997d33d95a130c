// The update record's operations: replacement, the start-of-service settlement of a finished
// installation, and the time texts the record holds.
//
// Thread-safety: stateless; writers in different processes may overlap (the later one wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/accounts.hpp"
#include "records/update_record.hpp"

namespace quil::supervise {

// The current UTC time, whole seconds, "Z".
[[nodiscard]] std::string now_rfc3339(const Clock& clock = system_clock());

// Writes the record over update.json in the public folder; never reports.
void replace_update_record(const std::string& public_folder, const records::UpdateInfo& info,
                           const platform::Accounts& accounts = platform::system_accounts());

// Seconds from an RFC 3339 time to now (negative for a time in the future); none when the text
// is not such a time.
[[nodiscard]] std::optional<long long> seconds_since(std::string_view rfc3339, const Clock& clock);

// Sets autoUpdate when the setting is given, turns an "installing" record of this very version
// into "installed", fills `current`, and always rewrites the file.
void record_installed_version(const std::string& public_folder, std::optional<bool> auto_update,
                              const Clock& clock = system_clock(),
                              const platform::Accounts& accounts = platform::system_accounts());


}  // namespace quil::supervise
