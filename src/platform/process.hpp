// Facts about the running process.
#pragma once

#include <string>

namespace quil::platform {

// The folder that holds the running executable, or "." when the system cannot say.
// Never fails.
[[nodiscard]] std::string executable_folder();

// The running executable's own path, empty when unknown.
[[nodiscard]] std::string executable_path();

}  // namespace quil::platform
