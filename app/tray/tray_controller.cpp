/*
 * Turns menu clicks, page messages and action results into changes of one RefreshState, then calls
 * refresh so that what is shown follows it. An accepted action is marked pending before its worker
 * is started, and on_action_finished later stamps or clears that mark. Questions about the service
 * go through ResponsiveProbe, which bounds how long the main loop waits. on_loop_start has to come
 * first, since menu clicks and menu updates are ignored until it has built the tray.
 */
#include "tray/tray_controller.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "applog/app_log.hpp"
#include "base/text.hpp"
#include "setup/app_folders.hpp"
#include "status/plain_words.hpp"
#include "status/public_files.hpp"
#include "status/status_texts.hpp"

namespace quil::app {

namespace {

long round_half_away(double v) {
    return static_cast<long>(std::round(v));
}

}  // namespace

// Worked example: scale 2 on a 2880 by 1800 pixel display at origin 0,0 gives h = 900 - 120 = 780,
// cut to 680. Then left = (2880 - 880) / 2 = 1000 and top = (1800 - 760 * 2) / 2 = 140, so the box
// is 680 high at 1000,140.
WindowBox app_window_box(double scale, double width_px, double height_px, double origin_x,
                         double origin_y) {
    // Written as a negation so that NaN, like zero and negative scales, also becomes 1 before the
    // division below.
    if (!(scale > 0)) scale = 1.0;
    WindowBox box;
    double h = height_px / scale - 120;
    if (h < 480) h = 480;
    if (h > 680) h = 680;
    box.height = static_cast<int>(h);
    const double left = std::max((width_px - 440 * scale) / 2, 0.0);
    const double top = std::max((height_px - (h + 80) * scale) / 2, 0.0);
    // The origin comes in points and is scaled to pixels here, unlike the width and height, which
    // are pixels already.
    box.x = round_half_away(left + static_cast<double>(round_half_away(origin_x * scale)));
    box.y = round_half_away(top + static_cast<double>(round_half_away(origin_y * scale)));
    return box;
}

// Owned jointly by the probe and its running thread, so a thread that answers after the probe is
// gone still has a mutex and fields to write to. The mutex guards all the other fields.
struct ResponsiveProbe::Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool asking = false;
    std::uint64_t answers = 0;
    std::optional<LaunchdState> last;
};

ResponsiveProbe::ResponsiveProbe(platform::ToolPaths tools, const Clock& clock,
                                 std::chrono::milliseconds wait)
    : m_shared(std::make_shared<Shared>()), m_tools(std::move(tools)), m_clock(&clock),
      m_wait(wait) {}

LaunchdState ResponsiveProbe::ask(std::uint64_t max_age_s) {
    std::unique_lock lock(m_shared->mutex);
    // Counting answers tells a new one from the old value in last, even when both hold the same
    // state, and makes a spurious wake-up harmless.
    const std::uint64_t before = m_shared->answers;
    if (!m_shared->asking) {
        m_shared->asking = true;
        // The thread takes copies, not this, because it is detached and may outlive the probe. The
        // clock is copied only as a pointer, so it must live longer than any question. The slow
        // call runs without the mutex, which is taken just to publish the answer.
        std::thread([shared = m_shared, tools = m_tools, clock = m_clock, max_age_s]() {
            const LaunchdState state = probe_service_state(max_age_s, tools, *clock);
            std::lock_guard guard(shared->mutex);
            shared->last = state;
            shared->asking = false;
            ++shared->answers;
            shared->done.notify_all();
        }).detach();
    }
    // Waiting releases the mutex, which lets the thread publish. A caller that finds a question
    // under way waits for that one, and its own max_age_s is not used. After a timeout the late
    // answer is still stored and serves the next call.
    m_shared->done.wait_for(lock, m_wait, [&] { return m_shared->answers != before; });
    return m_shared->last.value_or(LaunchdState::Undetermined);
}

// The probe is built from m_config, not from the config parameter, which has been moved from by
// then; this relies on m_config being declared before m_probe. Making the refresh due at once lets
// the first tick refresh without delay.
TrayController::TrayController(TrayConfig config, TrayShell& shell, ActionStarter& starter)
    : m_config(std::move(config)), m_shell(shell), m_starter(starter),
      m_probe(m_config.admin.tools, *m_config.refresh.clock, m_config.probe_wait) {
    m_state.refresh_due = now();
}

void TrayController::refresh(bool force) {
    refresh_status(m_state, *this, m_config.refresh, force);
}

void TrayController::set_notice(std::string text, bool is_error) {
    m_state.notice = Notice{std::move(text), now(), is_error};
}

void TrayController::on_loop_start() {
    if (m_menu_built) return;
    // The first texts stay until the first refresh writes the state's own.
    MenuView view;
    for (const auto& entry : menu_items()) {
        view.items[static_cast<std::size_t>(entry.item)].text = entry.initial_text;
    }
    // When the update information does not say, automatic updates count as on, the same default
    // menu_inputs uses.
    view.items[static_cast<std::size_t>(MenuItem::updates)].ticked =
        read_update_info_in(m_config.refresh.public_folder).autoUpdate.value_or(true);
    if (!m_config.refresh.updates_offered) {
        view.items[static_cast<std::size_t>(MenuItem::updates)].visible = false;
        view.items[static_cast<std::size_t>(MenuItem::check)].visible = false;
    }
    view.tooltip = "Quillon Dudo";
    view.tone = k_tone_off;
    if (auto error = m_shell.build_tray(view, draw_tray_dot(k_tone_off))) {
        std::fprintf(stderr, "tray icon: %s\n", error->c_str());
        write_app_log_text("the tray icon could not be made: " + *error);
    }
    // Set before the first refresh, because update_tray does nothing while it is false. It is set
    // even when the icon failed, since the items still exist and are updated.
    m_menu_built = true;
    // Opening the window ends in a forced refresh of its own, whether or not the window could be
    // made, so only the other branch needs one.
    if (m_config.open_window_at_start) {
        open_app_window();
    } else {
        refresh(true);
    }
}

void TrayController::on_tick() {
    if (m_quitting) return;
    if (now() >= m_state.refresh_due) refresh(false);
}

void TrayController::on_menu_click(std::string_view id) {
    if (!m_menu_built || m_quitting) return;
    const auto item = menu_item_by_id(id);
    if (!item) {
        open_app_window();
        return;
    }
    const MenuClick click = menu_click(*item, m_shell.ticked(MenuItem::updates));
    switch (click.kind) {
        case ClickKind::action: start_admin_action(click.action, click.value); break;
        case ClickKind::ask_key:
            // Set before the window opens so that the refresh inside open_app_window already sees
            // it. The refresh after it covers a window that was open before, which is only
            // presented and not refreshed.
            m_state.ask_key = true;
            open_app_window();
            refresh(true);
            break;
        case ClickKind::open_window: open_app_window(); break;
        case ClickKind::open_logs: open_logs_folder(); break;
        case ClickKind::quit:
            write_app_log_text("quit from the menu (the service keeps running)");
            close_app_window();
            m_shell.remove_tray();
            // Set before the shell is told to quit, so ticks, clicks, page messages and action
            // results that still arrive are dropped.
            m_quitting = true;
            m_shell.quit();
            break;
    }
}

void TrayController::on_page_message(std::string_view text) {
    if (m_quitting) return;
    const auto command = parse_page_message(text);
    if (!command) return;
    if (std::holds_alternative<PageReady>(*command)) {
        bring_window_forward();
        refresh(true);
    } else if (std::holds_alternative<PageOpenLogs>(*command)) {
        open_logs_folder();
    } else if (const auto* action = std::get_if<PageAction>(&*command)) {
        start_admin_action(action->kind, action->value);
    } else if (const auto* key = std::get_if<PageKeyChange>(&*command)) {
        start_key_change(key->key);
    }
}

void TrayController::on_action_finished(AdminAction kind, std::uint8_t,
                                        const ActionOutcome& outcome) {
    if (m_quitting) return;
    if (std::holds_alternative<ActionDone>(outcome)) {
        // Success keeps the pending entry and only stamps its end, so new actions and key changes
        // are still refused while the entry is there. Failure and cancellation drop it at once.
        if (m_state.pending) m_state.pending->finished_at = now();
    } else {
        m_state.pending.reset();
        if (const auto* failed = std::get_if<ActionFailed>(&outcome)) {
            // The notice says it plainly; the log keeps the words as they came.
            write_app_log_text(std::string(action_failure_phrase(kind)) + ": " + failed->text);
        }
        if (auto notice = outcome_notice(kind, outcome)) set_notice(notice->text, notice->is_error);
    }
    refresh(true);
}

void TrayController::open_app_window() {
    if (m_state.window) {
        m_shell.present_window();
        return;
    }
    if (auto error = m_shell.make_window()) {
        std::fprintf(stderr, "window: %s\n", error->c_str());
        write_app_log_text("the window could not open: " + *error);
        set_notice("The window could not open. This menu still works.", true);
        refresh(true);
        return;
    }
    // Recorded only once the shell has made the window, with page_shown false because it starts
    // hidden. The remembered page JSON is cleared since it belonged to an earlier window, not to
    // this new page.
    m_state.window = RefreshWindow{now(), false};
    m_state.last_page_json.clear();
    refresh(true);
}

// Acts on the first "ready" of each window only; a page that reports again, for instance after a
// reload, does not take the focus a second time.
void TrayController::bring_window_forward() {
    if (!m_state.window || m_state.window->page_shown) return;
    m_state.window->page_shown = true;
    m_shell.show_window();
}

void TrayController::close_app_window() {
    if (m_state.window) m_shell.destroy_window();
    // With the window forgotten, run_page_script and show_window do nothing, so a later refresh
    // cannot reach the destroyed window.
    m_state.window.reset();
}

void TrayController::start_admin_action(AdminAction kind, std::uint8_t value) {
    // Age 0 asks for a fresh answer, because the menu or page that was clicked may show an older
    // state. The action is judged on this answer and on status files read now; a late answer falls
    // back to the last one known.
    const LaunchdState launchd = probe_service_state(0);
    const StatusSummary summary = describe_status(
        load_public_status_in(m_config.refresh.public_folder), launchd,
        m_config.refresh.clock->system_now());
    const bool update_kind = kind == AdminAction::Updates || kind == AdminAction::Check;
    if (m_state.pending || (update_kind && !m_config.refresh.updates_offered)) {
        // Refusals still refresh, so that the menu and page return to the real state, including a
        // tick the click has just toggled.
        refresh(true);
        return;
    }
    const ServiceFacts facts{summary.running, summary.changing, summary.needsKey};
    if (!action_allowed(kind, value, facts)) {
        refresh(true);
        return;
    }
    m_state.notice.reset();
    // Marked before the worker starts, so a second click is refused from here on and the result
    // finds an entry to stamp.
    m_state.pending = PendingAction{now(), std::nullopt, kind, value};
    m_starter.start_action(kind, value);
    refresh(true);
}

void TrayController::start_key_change(std::string_view pasted) {
    const std::string_view key = trim_text(pasted);
    // The key is checked before the pending test, so an unusable key gets its notice even while
    // another action runs.
    if (auto notice = key_change_notice(key)) {
        set_notice(*notice, true);
        refresh(true);
        return;
    }
    if (m_state.pending) {
        refresh(true);
        return;
    }
    m_state.notice.reset();
    m_state.pending = PendingAction{now(), std::nullopt, AdminAction::Setup, 0};
    // The worker gets its own copy, since key is only a view into the message text.
    m_starter.start_key_change(std::string(key));
    refresh(true);
}

void TrayController::open_logs_folder() {
    const std::string& folder = m_config.refresh.public_folder;
    std::optional<std::string> error;
    if (!create_folders(folder)) {
        // errno is read straight after the failed call, before anything else can overwrite it.
        error = std::strerror(errno);
    } else {
        error = m_shell.open_folder(folder);
    }
    if (error) {
        write_app_log_text("the logs folder " + folder + " could not be opened: " + *error);
        set_notice("The logs folder (" + folder + ") could not be opened: " +
                       plain_words(*error).text,
                   true);
        refresh(true);
    }
}

// Sends the refresh's questions through the bounded wait; the free function of the same name,
// which ResponsiveProbe runs on its thread, can block for as long as the tool does.
LaunchdState TrayController::probe_service_state(std::uint64_t max_age_s) {
    return m_probe.ask(max_age_s);
}

void TrayController::update_tray(const TrayView& view) {
    if (!m_menu_built) return;
    MenuInputs inputs = menu_inputs(view, read_update_info_in(m_config.refresh.public_folder));
    // menu_inputs does not fill this field, so it has to be set before menu_view decides which
    // items are visible.
    inputs.updates_offered = m_config.refresh.updates_offered;
    const MenuView menu = menu_view(inputs);
    m_shell.apply_menu(menu);
    // The dot is drawn and sent only when the tone changes, while the menu is applied on each
    // call.
    if (menu.tone != m_last_tone) {
        m_shell.set_dot(draw_tray_dot(menu.tone));
        m_last_tone = menu.tone;
    }
}

void TrayController::run_page_script(const std::string& script) {
    if (m_state.window) m_shell.run_page_script(script);
}

void TrayController::show_window() {
    if (m_state.window) m_shell.show_window();
}

void TrayController::write_app_log(std::string_view text) {
    write_app_log_text(text);
}

std::string TrayController::exec_program(const std::string& path, bool tray_only) {
    return m_shell.exec_program(path, tray_only);
}

}  // namespace quil::app
