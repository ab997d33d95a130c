// Facts about the running process.
#pragma once

#include <string>
#include <string_view>

namespace quil::platform {

// The program's private files (the inference runtime folder, the service manager tool) lie in
// this folder relative to the executable's: /usr/bin/quillon-dudo keeps them in
// /usr/lib/quillon-dudo, a build tree's bin/ in its lib/quillon-dudo.
inline constexpr std::string_view k_private_files_from_bin = "../lib/quillon-dudo";

// The folder that holds the running executable, or "." when the system cannot say.
// Never fails.
[[nodiscard]] std::string executable_folder();

// The running executable's own path, empty when unknown.
[[nodiscard]] std::string executable_path();

// `exe_folder` joined with k_private_files_from_bin; of the running executable without one.
[[nodiscard]] std::string private_files_folder(std::string_view exe_folder);
[[nodiscard]] std::string private_files_folder();

}  // namespace quil::platform
