// The status page: the document held in the program and the state the app pushes into it.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "status/activity.hpp"
#include "status/public_files.hpp"
#include "status/status_texts.hpp"

namespace quil::app {

// The page, one HTML document with its styles and script inside.
[[nodiscard]] std::string_view status_page_html();

// The app's own version and platform word, as the page shows them.
inline constexpr std::string_view k_page_os = "linux";

// What the refresh hands to the page beside the summary.
// Said once, in the updates card, by a build that takes its updates from the package manager.
inline constexpr std::string_view k_package_manager_updates =
    "Updates come through the package manager: apt upgrades Quillon Dudo with the rest of this "
    "system.";

struct PageActions {
    std::optional<std::string> progress_text;
    std::optional<std::string> notice_text;
    bool notice_is_error = false;
    std::optional<std::string> pending_name;
    bool can_start = false;
    bool can_stop = false;
    bool can_reset = false;
    bool can_setup = true;
    bool updates_offered = true;
    bool can_toggle_updates = false;
    bool can_check = false;
    bool can_set_tasks = false;
    bool can_set_aside = false;
};

// The controls the page may offer: with an action pending only the key form stays open.
[[nodiscard]] PageActions page_controls(const StatusSummary& summary, bool pending);

// The line under the main button when nothing is pending.
[[nodiscard]] std::string page_note(const StatusSummary& summary);

// The page state as compact JSON, keys in the page's order.
[[nodiscard]] std::string build_page_state(const StatusSummary& summary,
                                           const PageActions& actions,
                                           const std::vector<ActivityItem>& recent,
                                           const UpdateInfo& update, Clock::SystemTime now);

// The scripts the app runs in the page.
[[nodiscard]] std::string page_render_script(std::string_view state_json);
inline constexpr std::string_view k_open_setup_script = "window.ql&&window.ql.openSetup()";

}  // namespace quil::app
