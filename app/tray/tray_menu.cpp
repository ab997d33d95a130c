/*
 * Holds the menu's fixed table and works out, without touching a toolkit, what the menu and dot
 * should look like and what a click means. A status view becomes MenuInputs, and menu_view turns
 * these into the text, state and tone of the items. In the other direction an item's id is looked
 * up in the table and menu_click maps the item to a request for the controller. Item states are
 * stored by enum value, so each MenuItem has to be a valid index into the items array.
 */
#include "tray/tray_menu.hpp"

#include <cmath>

namespace quil::app {

namespace {

constexpr std::size_t index_of(MenuItem item) {
    return static_cast<std::size_t>(item);
}

}  // namespace

const std::array<MenuItemSpec, k_menu_item_count>& menu_items() {
    // The ids are what menu_item_by_id matches exactly, so each must stay unique and equal to the
    // id a click reports. Being static, the table can be returned by reference.
    static const std::array<MenuItemSpec, k_menu_item_count> items = {{
        {MenuItem::headline, "headline", "Quillon Dudo", false, false},
        {MenuItem::activity, "activity", "Reading status…", false, false},
        {MenuItem::tasks, "tasks", "", false, true},
        {MenuItem::open, "open", "Open Quillon Dudo", false, false},
        {MenuItem::start, "start", "Start", false, false},
        {MenuItem::stop, "stop", "Stop", false, true},
        {MenuItem::key, "key", "Change operator key…", false, false},
        {MenuItem::updates, "updates", "Install updates automatically", true, false},
        {MenuItem::check, "check", "Check for updates now", false, true},
        {MenuItem::logs, "logs", "Open logs folder", false, false},
        {MenuItem::quit, "quit", "Quit this menu (the service keeps running)", false, false},
    }};
    return items;
}

std::optional<MenuItem> menu_item_by_id(std::string_view id) {
    for (const auto& entry : menu_items()) {
        if (entry.id == id) return entry.item;
    }
    return std::nullopt;
}

MenuInputs menu_inputs(const TrayView& view, const UpdateInfo& update) {
    MenuInputs in;
    in.tooltip = view.summary.tooltip;
    in.detail = view.summary.activity;
    in.task_line = view.summary.taskLine;
    in.stop_label = view.summary.stopLabel;
    // Progress text is taken only while busy, so text left over in the view cannot hide a notice
    // or the activity line.
    if (view.busy) in.progress_text = view.progress_text;
    if (view.notice) in.notice_text = view.notice->text;
    in.running = view.summary.running;
    in.changing = view.summary.changing;
    in.pending = view.busy;
    in.auto_update = update.autoUpdate.value_or(true);
    in.tone = static_cast<std::uint8_t>(view.summary.tone);
    return in;
}

MenuView menu_view(const MenuInputs& in) {
    MenuView view;
    // Every item starts from its table text, so those not rewritten below, such as "Open logs
    // folder", keep their label.
    for (const auto& entry : menu_items()) view.items[index_of(entry.item)].text = entry.initial_text;
    auto at = [&](MenuItem item) -> MenuItemState& { return view.items[index_of(item)]; };

    at(MenuItem::headline).text = in.tooltip;
    // Progress wins over a notice, and a notice over the ordinary activity text.
    at(MenuItem::activity).text =
        in.progress_text ? *in.progress_text : in.notice_text ? *in.notice_text : in.detail;
    at(MenuItem::tasks).text = in.task_line;
    at(MenuItem::stop).text = in.stop_label;

    // Start and stop are never enabled together: a running, settled service with nothing pending
    // offers only stop, and a change or pending action disables both. This is only what the menu
    // shows; the controller checks again on the click.
    at(MenuItem::start).enabled = !in.running && !in.changing && !in.pending;
    at(MenuItem::stop).enabled = in.running && !in.changing && !in.pending;
    for (MenuItem item : {MenuItem::key, MenuItem::updates, MenuItem::check}) {
        at(item).enabled = !in.pending;
    }
    // A build without an update key offers no update controls: its updates come through the
    // package manager, as its status page says.
    if (!in.updates_offered) {
        at(MenuItem::updates).visible = false;
        at(MenuItem::check).visible = false;
    }
    // A pending "updates" keeps the tick the click gave it until the service's file says more.
    if (!in.pending) at(MenuItem::updates).ticked = in.auto_update;

    view.tooltip = in.tooltip;
    // A pending action shows the busy tone whatever the service's own tone is.
    view.tone = in.pending ? k_tone_busy : in.tone;
    return view;
}

const MenuItemState& item_state(const MenuView& view, MenuItem item) {
    return view.items[index_of(item)];
}

// Only the action kind uses the action and value fields; for the other kinds they are filler.
// ticked_after matters to updates alone, where it is the state the person has just chosen, so a
// tick set by the click asks for value 1.
MenuClick menu_click(MenuItem item, bool ticked_after) {
    switch (item) {
        case MenuItem::start: return {ClickKind::action, AdminAction::Start, 0};
        case MenuItem::stop: return {ClickKind::action, AdminAction::Stop, 0};
        case MenuItem::key: return {ClickKind::ask_key, AdminAction::Setup, 0};
        case MenuItem::updates:
            return {ClickKind::action, AdminAction::Updates,
                    static_cast<std::uint8_t>(ticked_after ? 1 : 0)};
        case MenuItem::check: return {ClickKind::action, AdminAction::Check, 0};
        case MenuItem::logs: return {ClickKind::open_logs, AdminAction::Start, 0};
        case MenuItem::quit: return {ClickKind::quit, AdminAction::Start, 0};
        // These items have no action of their own and fall out of the switch to open the window.
        case MenuItem::headline:
        case MenuItem::activity:
        case MenuItem::tasks:
        case MenuItem::open: break;
    }
    return {ClickKind::open_window, AdminAction::Start, 0};
}

Rgb tone_colour(std::uint8_t tone) {
    switch (tone) {
        case k_tone_ok: return {64, 196, 90};
        case k_tone_idle: return {138, 148, 150};
        case k_tone_warn: return {236, 160, 32};
        case k_tone_busy: return {36, 170, 222};
        default: return {96, 104, 100};
    }
}

DotPixels draw_tray_dot(std::uint8_t tone) {
    const Rgb c = tone_colour(tone);
    auto clamp01 = [](double v) { return v < 0 ? 0.0 : v > 1 ? 1.0 : v; };
    auto byte = [](double v) {
        const double r = std::round(v);  // halves away from zero
        return static_cast<std::uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
    };
    DotPixels px{};
    for (int y = 0; y < k_dot_size; ++y) {
        for (int x = 0; x < k_dot_size; ++x) {
            // The centre lies between pixels 15 and 16, the middle of indexes 0 to 31, so the
            // formulas below depend on a 32-pixel dot.
            const double dx = x - 15.5, dy = y - 15.5;
            const double r = std::sqrt(dx * dx + dy * dy);
            // Coverage falls from 1 to 0 over one pixel to smooth the edge: 1 up to r = 14, 0.5 at
            // 14.5 and 0 from 15 on.
            const double disc = clamp01(14.5 - r + 0.5);
            const double ox = dx / 4.93, oy = dy / 6.67;
            // The ellipse has half-axes 4.93 and 6.67. Its edge gives 0.5, and multiplying by 4.93
            // makes the fade about one pixel wide across the narrow sides.
            const double oval = clamp01((1 - std::sqrt(ox * ox + oy * oy)) * 4.93 + 0.5);
            // The distance to the diagonal dx + dy = 0 makes a bar that is full up to 0.5875
            // pixels away and gone at 1.5875. Multiplying by disc cuts it off at the round edge.
            const double bar = clamp01(1.0875 - std::fabs(dx + dy) / std::sqrt(2.0) + 0.5) * disc;
            const double m = std::isnan(bar) ? oval : std::max(oval, bar);
            std::uint8_t* p = &px[static_cast<std::size_t>((y * k_dot_size + x) * 4)];
            // m blends from the tone's colour at 0 to the mark's at 1. Only the fourth byte
            // carries the disc's coverage; the colours are not multiplied by it. Pixel 0,0 has r
            // of about 21.9, so its alpha is 0, while pixel 15,15 is the full mark colour with
            // alpha 255.
            p[0] = byte(k_dot_mark.r * m + c.r * (1 - m));
            p[1] = byte(k_dot_mark.g * m + c.g * (1 - m));
            p[2] = byte(k_dot_mark.b * m + c.b * (1 - m));
            p[3] = byte(255 * disc);
        }
    }
    return px;
}

}  // namespace quil::app
