// The public status file as the service writes it before the run takes over (starting, waiting
// after a failed start, stopped), and the texts of a failed start.
//
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/accounts.hpp"

namespace quil {

// The text with its first character in its full Unicode upper-case form (which can be more than
// one character: "ß" gives "SS"). Text that does not begin with a valid UTF-8 character, and
// the empty text, are returned unchanged.
[[nodiscard]] std::string upper_first(std::string_view text);

// The error with its causes; without a start-up step's reason it begins "start-up failed: ".
// The first character is then upper-cased.
[[nodiscard]] std::string start_failure_text(const Error& error);

struct StartStatus {
    std::string environment;
    std::string word;  // "starting", "failed" or "stopped"; also the phase
    std::string activity;
    std::string hint;
    std::optional<std::string> last_error;
    std::vector<std::string> recent;
};

// The public status.json of a service that has not started its run (every other field empty).
[[nodiscard]] std::string start_status_text(const StartStatus& status, Clock::SystemTime now);

// Replaces status.json in the public folder through "status.json.failed-write", created anew
// without following a link, mode 0644; as administrator the file goes to the folder's owner
// when the folder is not root's. Every failure is silent and leaves the old file.
void write_start_status(const std::string& public_folder, const StartStatus& status,
                        const Clock& clock = system_clock(),
                        const platform::Accounts& accounts = platform::system_accounts());

}  // namespace quil
