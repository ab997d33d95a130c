// The tray's menu and dot without a toolkit: the eleven items with their identifiers and first
// texts, what a refresh makes of them for a given state, what a click on each does, and the dot's
// pixels for each tone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status/public_files.hpp"
#include "status/status_refresh.hpp"
#include "tray/admin_actions.hpp"

namespace quil::app {

enum class MenuItem : std::uint8_t {
    headline,
    activity,
    tasks,
    open,
    start,
    stop,
    key,
    updates,
    check,
    logs,
    quit,
};
inline constexpr std::size_t k_menu_item_count = 11;

struct MenuItemSpec {
    MenuItem item;
    std::string_view id;
    std::string_view initial_text;
    bool check_item;
    bool separator_after;
};
// The items in menu order.
[[nodiscard]] const std::array<MenuItemSpec, k_menu_item_count>& menu_items();
[[nodiscard]] std::optional<MenuItem> menu_item_by_id(std::string_view id);

// What one refresh shows.
struct MenuInputs {
    std::string tooltip;      // "Quillon Dudo: " and the headline in lower case
    std::string detail;       // the summary's detail line
    std::string task_line;
    std::string stop_label;
    std::optional<std::string> progress_text;  // the pending action's, when one is pending
    std::optional<std::string> notice_text;    // a fresh notice's
    bool running = false;
    bool changing = false;
    bool pending = false;
    bool auto_update = true;  // false only when update.json says autoUpdate false
    bool updates_offered = true;  // the build checks for updates itself (it has an update key)
    std::uint8_t tone = 3;    // the summary's tone
};

struct MenuItemState {
    std::string text;
    bool enabled = true;
    bool visible = true;
    std::optional<bool> ticked;  // only set for the check item, and only when it is to be set
};

struct MenuView {
    std::array<MenuItemState, k_menu_item_count> items;
    std::string tooltip;
    std::uint8_t tone = 3;  // the dot's tone: busy while pending
};

// The inputs of a refresh: the status side's view of the tray and update.json's record.
[[nodiscard]] MenuInputs menu_inputs(const TrayView& view, const UpdateInfo& update);

// Texts the refresh leaves alone ("open", "key", "check", "logs", "quit", and "updates"'s label)
// keep their first text.
[[nodiscard]] MenuView menu_view(const MenuInputs& in);
[[nodiscard]] const MenuItemState& item_state(const MenuView& view, MenuItem item);

// What a click asks for.
enum class ClickKind : std::uint8_t { action, ask_key, open_window, open_logs, quit };
struct MenuClick {
    ClickKind kind = ClickKind::open_window;
    AdminAction action = AdminAction::Start;
    std::uint8_t value = 0;
};
// `ticked_after` is the check item's tick after the click toggled it.
[[nodiscard]] MenuClick menu_click(MenuItem item, bool ticked_after);

// The tones in the order of their numbers, and the dot.
inline constexpr std::uint8_t k_tone_ok = 0, k_tone_idle = 1, k_tone_warn = 2, k_tone_off = 3,
                              k_tone_busy = 4;
struct Rgb {
    std::uint8_t r, g, b;
};
[[nodiscard]] Rgb tone_colour(std::uint8_t tone);
inline constexpr Rgb k_dot_mark = {11, 15, 12};
inline constexpr int k_dot_size = 32;
using DotPixels = std::array<std::uint8_t, k_dot_size * k_dot_size * 4>;
// A disc of the tone's colour with a dark slashed oval in its middle, RGBA rows top to bottom;
// transparent outside the disc. Tones above 4 are drawn as "off".
[[nodiscard]] DotPixels draw_tray_dot(std::uint8_t tone);

}  // namespace quil::app
