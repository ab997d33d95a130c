// The managed-preferences layer: a property list that an administrator or device management
// installs. 22 keys, under the CamelCase names of the settings table (setting_table.hpp); values
// of a wrong type drop only their own entry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"

namespace quil {

// No file (or no metadata) gives an empty layer. An unreadable or malformed file, or a count
// above 4294967295 for GpuIndex, MaxCpuThreads or MaxParallelTasks, is an error; a root that is
// not a dictionary gives an empty layer. The caller turns every error into an empty layer.
[[nodiscard]] Result<Settings> read_managed_preferences(
    const std::string& path = std::string(k_managed_preferences_path));

}  // namespace quil
