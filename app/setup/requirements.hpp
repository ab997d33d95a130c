// The system requirement check: the minimum system version is read from the app's Info.plist
// (the key LSMinimumSystemVersionByArchitecture, one minimum per processor architecture), which
// sits in the folder above the executable's, as in an app bundle. Any failure to make the check
// counts as supported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/setup_page.hpp"

namespace quil::app {

// One to three unsigned 32-bit numbers separated by dots (an optional "+" each), trimmed.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text);

// The minimum for an architecture ("arm64", "x86_64") from the plist's XML text.
[[nodiscard]] std::optional<std::string> read_minimum_macos(std::string_view plist,
                                                            std::string_view arch);

// The versions when the running system (`have`) is older than the minimum of the app's own
// architecture; none otherwise or when the check cannot be made.
[[nodiscard]] std::optional<MinimumVersions> compare_with_minimum(std::string_view plist,
                                                                  const std::string& have);

// The whole check for the running executable and system.
[[nodiscard]] std::optional<MinimumVersions> check_system_requirements();

[[nodiscard]] std::string requirement_log_line(const MinimumVersions& v);

}  // namespace quil::app
