// Where the desktop app keeps its own files, the setup log among them: named once, for the app
// that writes there and for the watcher that copies the setup log where support can read it.
#pragma once

#include <string>
#include <string_view>

namespace quil {

inline constexpr std::string_view k_app_folder_name = "Quillon Dudo";
inline constexpr std::string_view k_setup_log_name = "setup.log";
// The state folder inside a home folder, where XDG_STATE_HOME does not name another.
inline constexpr std::string_view k_state_folder_in_home = ".local/state";

// The app's folder inside a state folder ($XDG_STATE_HOME).
[[nodiscard]] inline std::string app_folder_in_state(std::string_view state_folder) {
    return std::string(state_folder) + "/" + std::string(k_app_folder_name);
}

// The app's folder inside a home folder, where XDG_STATE_HOME is not set.
[[nodiscard]] inline std::string app_folder_in_home(std::string_view home) {
    return app_folder_in_state(std::string(home) + "/" + std::string(k_state_folder_in_home));
}

}  // namespace quil
