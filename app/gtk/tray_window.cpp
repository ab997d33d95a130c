/*
 * Shows the tray indicator with its menu, opens the status page's window and connects both to the
 * controller. Clicks, page messages and close requests pass from GtkTrayShell's receivers to tasks
 * on the main loop, then to TrayRunner::handle, which runs the event on the controller and sets
 * the timer for the next refresh. ThreadActionStarter runs administrative work on detached threads
 * and posts the outcome back the same way. Tasks test a weak pointer to the runner's m_alive
 * first, so one left over after its destruction does nothing. build_tray must succeed before the
 * indicator can change.
 */
#include "gtk/tray_window.hpp"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"
#include "gtk/single_instance.hpp"
#include "platform/child_process.hpp"
#include "platform/tool_paths.hpp"
#include "setup/app_folders.hpp"
#include "status/page_state.hpp"

namespace quil::app {

namespace {

// Numbers the indicators of this process, so that each id is unique: process 4242 gives "4242-1",
// then "4242-2".
std::atomic<unsigned> g_indicator_counter{0};

// The enum's value is the index into m_items and m_handlers, so it must stay below their sizes.
std::size_t at(MenuItem item) {
    return static_cast<std::size_t>(item);
}

}  // namespace

GtkTrayShell::GtkTrayShell() = default;

// The indicator goes before the menu and the icon files it uses. m_icon_dir is empty when no
// folder was made, and then nothing is removed.
GtkTrayShell::~GtkTrayShell() {
    m_window.reset();
    remove_tray();
    if (m_menu) gtk_widget_destroy(GTK_WIDGET(m_menu));
    if (!m_icon_dir.empty()) {
        // It holds the dots this shell drew, nothing deeper.
        const auto [runtime, name] = split_path(m_icon_dir);
        const UniqueFd folder(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.ok()) (void)remove_tree_at(folder.get(), name, 1);
    }
}

void GtkTrayShell::set_receivers(std::function<void(std::string)> on_click,
                                 std::function<void(std::string)> on_message,
                                 std::function<void()> on_close) {
    m_on_click = std::move(on_click);
    m_on_message = std::move(on_message);
    m_on_close = std::move(on_close);
}

// The id was attached to the item by build_tray; one handler thus serves the whole menu.
void GtkTrayShell::on_activate(GtkMenuItem* item, gpointer self) {
    auto* me = static_cast<GtkTrayShell*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quil-id"));
    if (me->m_on_click && id) me->m_on_click(id);
}

GtkMenuItem* GtkTrayShell::item(MenuItem item) const {
    return m_items[at(item)];
}

// Returns no value on success and the reason as text on failure. What was built before a failure
// stays in the members, for the destructor to clear away.
std::optional<std::string> GtkTrayShell::build_tray(const MenuView& first, const DotPixels& dot) {
    m_menu = GTK_MENU(gtk_menu_new());
    // A new widget's reference is floating; sinking it gives the shell a reference of its own,
    // whatever the indicator does with the menu.
    g_object_ref_sink(m_menu);
    for (const auto& entry : menu_items()) {
        const MenuItemState& state = item_state(first, entry.item);
        GtkWidget* w = entry.check_item ? gtk_check_menu_item_new_with_label(state.text.c_str())
                                       : gtk_menu_item_new_with_label(state.text.c_str());
        // Only the pointer is stored, and on_activate reads it as a C string. The ids must
        // therefore end in a NUL and outlive the menu.
        g_object_set_data(G_OBJECT(w), "quil-id", const_cast<char*>(entry.id.data()));
        if (entry.check_item) {
            // Setting the tick emits "activate", so it is done before the handler is connected and
            // does not count as a click. An item without a tick state starts ticked.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), state.ticked.value_or(true));
        }
        m_handlers[at(entry.item)] = g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
        m_items[at(entry.item)] = GTK_MENU_ITEM(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), w);
        if (entry.separator_after) {
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), gtk_separator_menu_item_new());
        }
    }
    gtk_widget_show_all(GTK_WIDGET(m_menu));
    // Hiding has to follow gtk_widget_show_all, which would make every hidden item visible again.
    for (const auto& entry : menu_items()) {
        gtk_widget_set_visible(GTK_WIDGET(m_items[at(entry.item)]),
                               item_state(first, entry.item).visible ? TRUE : FALSE);
    }

    // The indicator shows icons from files: each dot is written as a PNG into a private folder.
    const std::string runtime = g_get_user_runtime_dir();
    m_icon_dir = runtime + "/quillon-dudo-app-" + std::to_string(::getpid());
    // An existing folder is accepted: a program started by exec_program keeps the process id, and
    // so finds the folder of the one it replaced.
    if (::mkdir(m_icon_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const std::string error = "its folder " + m_icon_dir + ": " + std::strerror(errno);
        m_icon_dir.clear();
        return error;
    }
    // Without a session bus the indicator has no host to show it and cannot work.
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (!bus) {
        std::string error = "no session bus";
        if (bus_error) error += std::string(": ") + bus_error->message;
        g_clear_error(&bus_error);
        return error;
    }
    // The connection was wanted only as a test that a bus exists.
    g_object_unref(bus);
    const std::string id =
        std::to_string(::getpid()) + "-" + std::to_string(g_indicator_counter.fetch_add(1) + 1);
    // Called before the indicator exists, this writes the first PNG and sets m_dot_file, which the
    // constructor call below needs. It relies on m_icon_dir being set.
    set_dot(dot);
    // The icon is named by its full path: the indicator's own icon-theme folder handling reads
    // past the end of the theme's search path list on this library version.
    m_indicator = app_indicator_new(id.c_str(), m_dot_file.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!m_indicator) return std::string("the indicator could not be made");
    app_indicator_set_title(m_indicator, first.tooltip.c_str());
    m_tooltip = first.tooltip;
    app_indicator_set_menu(m_indicator, m_menu);
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::nullopt;
}

// Brings the existing widgets in line with the view without rebuilding the menu. A label that has
// not changed is left alone, and a check item whose view has no tick state keeps the tick it has.
void GtkTrayShell::apply_menu(const MenuView& view) {
    if (!m_menu) return;
    for (const auto& entry : menu_items()) {
        GtkMenuItem* w = m_items[at(entry.item)];
        const MenuItemState& state = item_state(view, entry.item);
        if (state.text != gtk_menu_item_get_label(w)) gtk_menu_item_set_label(w, state.text.c_str());
        gtk_widget_set_sensitive(GTK_WIDGET(w), state.enabled ? TRUE : FALSE);
        gtk_widget_set_visible(GTK_WIDGET(w), state.visible ? TRUE : FALSE);
        if (entry.check_item && state.ticked) {
            // Setting the tick is not a click.
            g_signal_handler_block(w, m_handlers[at(entry.item)]);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *state.ticked ? TRUE : FALSE);
            g_signal_handler_unblock(w, m_handlers[at(entry.item)]);
        }
    }
    // The text is remembered even when there is no indicator to show it.
    if (view.tooltip != m_tooltip) {
        m_tooltip = view.tooltip;
        if (m_indicator) app_indicator_set_title(m_indicator, m_tooltip.c_str());
    }
}

void GtkTrayShell::set_dot(const DotPixels& dot) {
    if (m_icon_dir.empty()) return;
    // The pixbuf borrows the caller's pixels without copying them, so it must be released before
    // this method returns. Each row is k_dot_size pixels of 4 bytes, red, green, blue and alpha.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(dot.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 k_dot_size, k_dot_size, k_dot_size * 4, nullptr,
                                                 nullptr);
    // A new name for every dot: the indicator's host caches icons by name.
    const std::string file = m_icon_dir + "/dot-" + std::to_string(++m_dot_counter) + ".png";
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    // If the file could not be written, the previous dot and its file stay in use.
    if (!saved) return;
    const std::string old = m_dot_file;
    m_dot_file = file;
    if (m_indicator) app_indicator_set_icon_full(m_indicator, m_dot_file.c_str(), "Quillon Dudo");
    // The old file is deleted only after the indicator has been pointed at the new one: dot-1.png
    // goes once dot-2.png is set.
    if (!old.empty()) (void)::unlink(old.c_str());
}

// Reads the widget itself, which GTK toggles before a click's handler runs, so after a click this
// is the new state. An item without a check mark gives false.
bool GtkTrayShell::ticked(MenuItem item) const {
    GtkMenuItem* w = m_items[at(item)];
    return w && GTK_IS_CHECK_MENU_ITEM(w) &&
           gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != FALSE;
}

// Clearing the pointer makes a second call harmless and lets apply_menu and set_dot skip the
// indicator.
void GtkTrayShell::remove_tray() {
    if (!m_indicator) return;
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(m_indicator);
    m_indicator = nullptr;
}

std::optional<std::string> GtkTrayShell::make_window() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some displays name no primary monitor; the first one is taken then. With no monitor at all
    // the box is computed for 1280 by 800 at scale 1.
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    double scale = 1.0;
    GdkRectangle geometry{0, 0, 1280, 800};
    if (monitor) {
        scale = gdk_monitor_get_scale_factor(monitor);
        gdk_monitor_get_geometry(monitor, &geometry);
    }
    // GDK gives the monitor in points; the box is computed in pixels as the display has them.
    const WindowBox box = app_window_box(scale, geometry.width * scale, geometry.height * scale,
                                         geometry.x, geometry.y);
    auto window =
        GtkSetupWindow::create(GtkSetupWindow::Look{"Quillon Dudo", status_page_html(), box.width, box.height});
    if (!window) return window.error().chain_text();
    m_window = std::move(*window);
    // Replaces the centring that GtkSetupWindow::create asked for, so that the move below decides
    // the place.
    gtk_window_set_position(m_window->window(), GTK_WIN_POS_NONE);
    // Moving takes points again, so the pixel position is divided by the scale: an x of 300 at
    // scale 2 becomes 150.
    gtk_window_move(m_window->window(), static_cast<gint>(box.x / scale), static_cast<gint>(box.y / scale));
    gtk_window_set_type_hint(m_window->window(), GDK_WINDOW_TYPE_HINT_DIALOG);
    // These look up the shell's receivers when an event comes, so receivers set or changed after
    // the window was made still apply.
    m_window->set_receivers(
        [this](std::string text) {
            if (m_on_message) m_on_message(std::move(text));
        },
        [this]() {
            if (m_on_close) m_on_close();
        });
    return std::nullopt;
}

void GtkTrayShell::present_window() {
    if (!m_window) return;
    m_window->unminimize();
    m_window->show();
    m_window->focus();
}

// Unlike present_window, this leaves a minimized window minimized, because focus() returns early
// for one.
void GtkTrayShell::show_window() {
    if (!m_window) return;
    m_window->show();
    m_window->focus();
}

void GtkTrayShell::destroy_window() {
    m_window.reset();
}

void GtkTrayShell::run_page_script(const std::string& script) {
    if (m_window) m_window->run_script(script);
}

std::optional<std::string> GtkTrayShell::open_folder(const std::string& path) {
    const std::string opener = platform::ToolPaths::defaults().path(platform::Tool::XdgOpen);
    // Tested first so that a missing tool gets a message naming its package, apart from a failed
    // start.
    if (::access(opener.c_str(), X_OK) != 0) {
        return opener + " is not installed (it comes with the package xdg-utils)";
    }
    // The file manager outlives the app; it gets nothing of the app's but its three streams.
    if (!start_detached(opener, {path})) return opener + " could not be started";
    return std::nullopt;
}

// Only sets the flag; the main loop is ended by TrayRunner::handle.
void GtkTrayShell::quit() {
    m_quit = true;
}

// Returns only when execv fails, with the text of its error. On success the process image is
// replaced and no destructor runs. The strings behind argv are locals that must live until the
// call.
std::string GtkTrayShell::exec_program(const std::string& path, bool tray_only) {
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    std::string tray = "--tray";
    if (tray_only) argv.push_back(tray.data());
    argv.push_back(nullptr);
    // The new program takes the session's name at its start.
    release_session_instance();
    ::execv(path.c_str(), argv.data());
    return std::strerror(errno);
}

void ThreadActionStarter::set_receiver(
    std::function<void(AdminAction, std::uint8_t, ActionOutcome)> receiver,
    std::weak_ptr<bool> alive) {
    m_receiver = std::move(receiver);
    m_alive = std::move(alive);
}

// The thread gets copies of the environment, the receiver and the weak pointer, and so does not
// touch the starter after this returns. A receiver set later does not apply to an action already
// running.
void ThreadActionStarter::start_action(AdminAction kind, std::uint8_t value) {
    std::thread([env = m_env, kind, value, receiver = m_receiver, alive = m_alive]() {
        ActionOutcome outcome = run_admin_action(kind, value, env);
        post_to_main([receiver, alive, kind, value, outcome]() {
            if (alive.expired() || !receiver) return;
            receiver(kind, value, outcome);
        });
    }).detach();
}

// The lambda is mutable so that the key can be moved on instead of copied. The outcome reaches the
// receiver as AdminAction::Setup with the value 0.
void ThreadActionStarter::start_key_change(std::string key) {
    std::thread([env = m_env, key = std::move(key), receiver = m_receiver, alive = m_alive]() mutable {
        ActionOutcome outcome = store_operator_key(std::move(key), env);
        post_to_main([receiver, alive, outcome]() {
            if (alive.expired() || !receiver) return;
            receiver(AdminAction::Setup, 0, outcome);
        });
    }).detach();
}

// m_starter copies config.admin in the initializer list, before the body moves config into the
// controller.
TrayRunner::TrayRunner(TrayConfig config) : m_starter(config.admin) {
    m_controller = std::make_unique<TrayController>(std::move(config), m_shell, m_starter);
    std::weak_ptr<bool> alive = m_alive;
    // This receiver makes no liveness test of its own: the starter tests the weak pointer it is
    // given here before calling it.
    m_starter.set_receiver(
        [this](AdminAction kind, std::uint8_t value, ActionOutcome outcome) {
            handle([&](TrayController& c) { c.on_action_finished(kind, value, outcome); });
        },
        alive);
    m_shell.set_receivers(
        [this, alive](std::string id) {
            // Clicks are handled after the menu has closed, as events of their own.
            post_to_main([this, alive, id = std::move(id)]() {
                if (alive.expired()) return;
                handle([&](TrayController& c) { c.on_menu_click(id); });
            });
        },
        [this, alive](std::string text) {
            post_to_main([this, alive, text = std::move(text)]() {
                if (alive.expired()) return;
                handle([&](TrayController& c) { c.on_page_message(text); });
            });
        },
        [this, alive]() {
            // Handled after the toolkit's close signal has returned: the window goes with it.
            post_to_main([this, alive]() {
                if (alive.expired()) return;
                handle([](TrayController& c) { c.on_close_request(); });
            });
        });
}

TrayRunner::~TrayRunner() {
    // Expires the weak pointers first, so that tasks still queued on the main loop find the runner
    // gone.
    m_alive.reset();
    if (m_timer) g_source_remove(m_timer);
}

// After the controller has decided to quit, further events are dropped and the timer is gone.
// Otherwise the timer is set anew after each event, since the event may have moved the next
// refresh.
void TrayRunner::handle(const std::function<void(TrayController&)>& event) {
    if (m_controller->quitting()) return;
    event(*m_controller);
    if (m_controller->quitting()) {
        if (m_timer) g_source_remove(m_timer);
        m_timer = 0;
        if (m_looping) gtk_main_quit();
        return;
    }
    schedule();
}

void TrayRunner::schedule() {
    if (m_timer) g_source_remove(m_timer);
    const auto now = std::chrono::steady_clock::now();
    const auto due = m_controller->refresh_due();
    // The cast drops the fraction, so 1 is added to keep the timer from firing early: 1500.7 ms
    // left gives 1501. A refresh already due gives 0 and runs on the loop's next turn.
    const auto wait =
        due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1 : 0;
    m_timer = g_timeout_add(
        static_cast<guint>(wait),
        +[](gpointer self) -> gboolean {
            auto* me = static_cast<TrayRunner*>(self);
            // This source ends by returning G_SOURCE_REMOVE. The id is cleared first, or
            // schedule() inside handle() would remove the source while it is running; the id it
            // stores belongs to a new one.
            me->m_timer = 0;
            me->handle([](TrayController& c) { c.on_tick(); });
            return G_SOURCE_REMOVE;
        },
        this);
}

// Repeated calls do nothing, so run() can call it even if the caller did already. The controller's
// start is posted and waits until the main loop runs.
void TrayRunner::start() {
    if (m_started) return;
    m_started = true;
    std::weak_ptr<bool> alive = m_alive;
    post_to_main([this, alive]() {
        if (alive.expired()) return;
        handle([](TrayController& c) { c.on_loop_start(); });
    });
}

void TrayRunner::reopen() {
    handle([](TrayController& c) { c.on_reopen(); });
}

int TrayRunner::run() {
    start();
    // An event handled before the loop started may already have made the controller quit. handle()
    // would then drop whatever follows, and nothing there would end gtk_main.
    if (m_controller->quitting()) return 0;
    m_looping = true;
    gtk_main();
    m_looping = false;
    return 0;
}

}  // namespace quil::app
