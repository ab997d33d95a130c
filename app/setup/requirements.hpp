// The system requirement check: the app's packages are built for one release of one
// distribution (their dependencies are that release's libraries), named once in the build. Setup
// compares it with what /etc/os-release says this computer runs. Any failure to make the check
// counts as supported.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "setup/setup_page.hpp"

namespace quil::app {

// The release the packages are built for.
struct SupportedSystem {
    std::string_view id;        // os-release's ID ("debian")
    std::string_view version;   // its VERSION_ID ("12")
    std::string_view codename;  // its VERSION_CODENAME ("bookworm")
    std::string_view name;      // as people read it ("Debian 12 (bookworm)")
};
[[nodiscard]] const SupportedSystem& supported_system();

// One value of an os-release text (KEY=VALUE lines, values optionally in quotes with backslash
// escapes); none when the key is absent.
[[nodiscard]] std::optional<std::string> os_release_value(std::string_view text,
                                                          std::string_view key);

// What this computer runs and what it would need, when the os-release text names another
// system; none when it is the supported one (or a derivative of its distribution built on the
// same release) or when the text says too little to tell.
[[nodiscard]] std::optional<SystemMismatch> compare_with_supported(std::string_view os_release,
                                                                   const SupportedSystem& wanted);

// The whole check on this computer: /etc/os-release, else /usr/lib/os-release.
[[nodiscard]] std::optional<SystemMismatch> check_system_requirements(
    const std::string& os_release_path = "/etc/os-release",
    const std::string& fallback_path = "/usr/lib/os-release");

[[nodiscard]] std::string requirement_log_line(const SystemMismatch& m);

}  // namespace quil::app
