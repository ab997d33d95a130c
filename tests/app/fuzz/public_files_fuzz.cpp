// Fuzz target over what the app reads from the service's public folder: the input is read both
// as status.json and as update.json, and whatever reads is described as the window and tray do
// (every service-manager state, with and without an action pending) and put into the status
// page's state, which must be JSON the page can take.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "status/page_state.hpp"
#include "status/public_files.hpp"
#include "status/status_texts.hpp"

namespace {

using namespace quil;

// 2024-12-17 10:00:00 UTC: a fixed moment, so that a failure replays the same.
const Clock::SystemTime k_now{std::chrono::seconds(1734429600)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzzing::as_text(data, size);
    const std::optional<app::PublicStatus> status = app::parse_public_status(bytes);
    const app::UpdateInfo update = app::parse_update_info(bytes).value_or(app::UpdateInfo{});
    (void)app::describe_update(update, k_now);
    for (const auto launchd : {app::LaunchdState::Running, app::LaunchdState::NotLoaded,
                               app::LaunchdState::Loaded, app::LaunchdState::Undetermined}) {
        const app::StatusSummary summary = app::describe_status(status, launchd, k_now);
        (void)app::page_note(summary);
        for (const bool pending : {false, true}) {
            const app::PageActions actions = app::page_controls(summary, pending);
            const std::string state = app::build_page_state(summary, actions, {}, update, k_now);
            fuzzing::require_json_text(state, "the page state is JSON");
            (void)app::page_render_script(state);
        }
    }
    return 0;
}
