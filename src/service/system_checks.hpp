// Small start-up operations: the check that the system is at least what the inference runtime
// libraries were built for, the reset of runtime state after a version change, and the kind of
// installation the node reports.
//
// Thread-safety: stateless.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/paths.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"

namespace quil {

struct OsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    // "14.5" when patch is 0, else "14.5.1".
    [[nodiscard]] std::string text() const;
    auto operator<=>(const OsVersion&) const = default;
};

// "14", "14.5", "14.5.1" (each part an unsigned 32-bit decimal, "+" allowed in front); none for
// anything else, a fourth part included.
[[nodiscard]] std::optional<OsVersion> parse_os_version(std::string_view text);

// The minimum system version a Mach-O library records (LC_BUILD_VERSION for macOS or
// LC_VERSION_MIN_MACOSX, the last one counting), reading the x86-64 image of a universal file.
// None when the file records none or cannot be read as such.
[[nodiscard]] std::optional<OsVersion> macho_minimum_version(int fd);

struct LibraryMinimum {
    OsVersion version;
    std::string path;
};

// The highest minimum over the ".dylib" files of the runtime folder, up to four folders deep,
// "llama" folders and links left out; the first file with that minimum names it.
[[nodiscard]] std::optional<LibraryMinimum> runtime_minimum_version(
    const std::string& runtime_folder);

// Fails only when the running version is known and lower than what a runtime library needs;
// every read or parse problem passes (with a trace line) and leaves the decision to the
// inference probe. `running` is the system's version text.
[[nodiscard]] VoidResult check_macos_version(const std::string& runtime_folder,
                                             const std::optional<std::string>& running);
[[nodiscard]] VoidResult check_macos_version(
    const std::string& runtime_folder, const platform::SystemInfo& info = platform::system_info());

// Deletes init-state.json, event-buffer.json and status.json in the state folder, status.json in
// the public folder and startup-failures.json in the state folder; answers the names of those
// that were removed, in that order.
[[nodiscard]] std::vector<std::string> reset_runtime_state(const Paths& paths);

// QUIL_DELIVERY when set and not empty; else "deb" or "rpm" for a program under /usr/ (by whether
// `dpkg_path` exists), "tarball" elsewhere.
[[nodiscard]] std::string delivery_kind(
    const platform::Environment& env = platform::process_environment(),
    const std::string& exe_folder = platform::executable_folder(),
    const std::string& dpkg_path = "/usr/bin/dpkg");

}  // namespace quil
