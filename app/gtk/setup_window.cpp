/*
 * Puts a WebKit view in one GTK window and drives the setup flow with it. Text from the page goes
 * through window.ipc and on_script_message to the message receiver, which SetupRunner posts back
 * to the main loop; scripts go the other way through run_script. Events reach the flow in
 * SetupRunner::handle, which runs the event, then the flow's tick, and ends the loop once there is
 * an exit code. The install runs on a detached thread and returns its outcome by post_to_main.
 * Posted tasks hold a weak pointer to the runner's m_alive and do nothing once it has expired.
 */
#include "gtk/setup_window.hpp"

#include <thread>

#include "gtk/x11_time.hpp"
#include "setup/setup_page.hpp"

namespace quil::app {

namespace {

// The page reaches the app only through this frozen object; the text it posts is all that
// travels.
constexpr const char* k_ipc_script =
    "Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(t){"
    "window.webkit.messageHandlers.ipc.postMessage(String(t));}}),writable:false,"
    "configurable:false});";

// The pages load nothing and keep nothing: one web context for the process whose data lives in
// memory only (no data folder, cache or cookies in the person's home).
WebKitWebContext* ephemeral_context() {
    static WebKitWebContext* context = webkit_web_context_new_ephemeral();
    return context;
}

// Takes ownership of the heap-allocated task and frees it after the call. The source must be
// removed, since a second run would use the freed pointer.
gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
    return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> task) {
    // An idle source would by default rank below redrawing; at G_PRIORITY_DEFAULT a posted task is
    // not held back by it.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                    nullptr);
}

GtkSetupWindow::~GtkSetupWindow() {
    // Destroying the top-level window takes the web view, its child, with it. This raises no
    // delete-event, so the close receiver is not called.
    if (m_window) gtk_widget_destroy(GTK_WIDGET(m_window));
}

Result<std::unique_ptr<GtkSetupWindow>> GtkSetupWindow::create() {
    return create(Look{"Quillon Dudo Setup", setup_page_html(), 560, 640});
}

// The signal handlers get the raw address of the new object, which stays the same when the
// unique_ptr is moved to the caller. On an early return the destructor destroys whatever window
// was already made.
Result<std::unique_ptr<GtkSetupWindow>> GtkSetupWindow::create(const Look& look) {
    std::unique_ptr<GtkSetupWindow> self(new GtkSetupWindow());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return fail(format_error("setup window: the window could not be made"));
    self->m_window = GTK_WINDOW(window);
    gtk_window_set_title(self->m_window, look.title.c_str());
    gtk_window_set_default_size(self->m_window, look.width, look.height);
    // GTK sizes a window that is not resizable by its size request, not by its default size.
    gtk_widget_set_size_request(window, look.width, look.height);
    gtk_window_set_resizable(self->m_window, FALSE);
    gtk_window_set_position(self->m_window, GTK_WIN_POS_CENTER);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), self.get());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive unheard. The "ipc"
    // detail must match the registered name and the one in k_ipc_script.
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message),
                     self.get());
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
    // Injected at document start so that window.ipc exists before the page's own scripts run, and
    // in the top frame only.
    WebKitUserScript* ipc = webkit_user_script_new(
        k_ipc_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, ipc);
    webkit_user_script_unref(ipc);

    // The context and the content manager can be given to a web view only while it is constructed,
    // hence g_object_new with properties.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              ephemeral_context(), "user-content-manager", content,
                                              nullptr));
    g_object_unref(content);
    if (!view) return fail(format_error("setup web view: the web view could not be made"));
    self->m_view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(self->m_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), self.get());
    // No context menu: it would offer reloading and, with some settings, the inspector.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*,
                                                          GdkEvent*, WebKitHitTestResult*,
                                                          gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);

    // The view's text need not end in a NUL, which the C call requires, so it is copied into a
    // string first.
    const std::string page(look.html);
    webkit_web_view_load_html(self->m_view, page.c_str(), nullptr);
    return self;
}

void GtkSetupWindow::set_receivers(std::function<void(std::string)> on_message,
                                   std::function<void()> on_close) {
    m_on_message = std::move(on_message);
    m_on_close = std::move(on_close);
}

// The string from jsc_value_to_string belongs to the caller and is freed here once copied; a null
// one becomes an empty message.
void GtkSetupWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                       gpointer self) {
    auto* me = static_cast<GtkSetupWindow*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (me->m_on_message) me->m_on_message(std::move(message));
}

// Without the TRUE, GTK would go on to destroy the window while m_window still points to it.
gboolean GtkSetupWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<GtkSetupWindow*>(self);
    if (me->m_on_close) me->m_on_close();
    return TRUE;  // the flow decides whether the app ends
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. Navigation passes
// until the first load commits; requests for a new window are refused from the start.
gboolean GtkSetupWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
    auto* me = static_cast<GtkSetupWindow*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Only the page's own first load; the page is never reloaded or left.
            if (me->m_page_loaded) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// The flag is set at commit, which comes after the first load's own navigation decision, and it is
// not cleared again.
void GtkSetupWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkSetupWindow*>(self)->m_page_loaded = true;
}

void GtkSetupWindow::install_menu() {
    // The desktop has no global menu bar: the app's Quit keeps its usual shortcut, and the web
    // view's editing keys (cut, copy, paste, select all) work in the key field as they are.
    GtkAccelGroup* accel = gtk_accel_group_new();
    // Ctrl+Q ends the main loop directly, without going through the close receiver or the flow.
    // SetupRunner::run then returns 0 if the flow has set no exit code.
    gtk_accel_group_connect(accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint,
                                                          GdkModifierType, gpointer) -> gboolean {
                                               gtk_main_quit();
                                               return TRUE;
                                           }),
                                           nullptr, nullptr));
    gtk_window_add_accel_group(m_window, accel);
    g_object_unref(accel);
}

void GtkSetupWindow::show() {
    gtk_widget_show(GTK_WIDGET(m_window));
}

// Presenting would also map a hidden window or restore a minimized one, so both cases return
// first. A caller that wants the window up must call show() or unminimize() before.
void GtkSetupWindow::focus() {
    GtkWidget* w = GTK_WIDGET(m_window);
    if (!gtk_widget_get_visible(w)) return;
    GdkWindow* gdk = gtk_widget_get_window(w);
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return;
    // A window manager that prevents focus stealing gives the keyboard only to a request newer
    // than the person's last action elsewhere (the password prompt's): the request carries the
    // X server's time of now, not "no time".
    gtk_window_present_with_time(m_window, display_time_now(gdk));
    // Inside the window the keys go to the page.
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

void GtkSetupWindow::set_can_take_focus(bool can) {
    gtk_window_set_accept_focus(m_window, can ? TRUE : FALSE);
}

bool GtkSetupWindow::has_focus() const {
    return gtk_window_is_active(m_window) != FALSE;
}

void GtkSetupWindow::unminimize() {
    gtk_window_deiconify(m_window);
}

void GtkSetupWindow::request_attention() {
    gtk_window_set_urgency_hint(m_window, TRUE);
}

// The script runs in the page's own world, so it sees the page's globals.
void GtkSetupWindow::run_script(const std::string& script) {
    // The result is not awaited; a failure is covered by the next push.
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

SetupRunner::SetupRunner(SetupConfig config, PrivilegedEnv penv,
                         std::unique_ptr<GtkSetupWindow> window)
    : m_window(std::move(window)), m_penv(std::move(penv)) {
    // m_alive is declared after the window and the flow, so it is destroyed before them. The tasks
    // test it on the main thread, not on the install thread.
    std::weak_ptr<bool> alive = m_alive;
    auto starter = [this, alive](const std::string& package, const std::string& key) {
        // The thread works on copies taken here on the main thread, as it may outlive the runner.
        // Writing std::string(key) makes the captured copy non-const, which the fill below needs.
        const PrivilegedEnv penv_copy = m_penv;
        std::thread([this, alive, penv_copy, package, key = std::string(key)]() mutable {
            InstallOutcome outcome = run_privileged_install(package, key, penv_copy);
            std::fill(key.begin(), key.end(), '\0');
            post_to_main([this, alive, outcome]() {
                if (alive.expired()) return;
                handle([&](SetupFlow& f) { f.on_install_finished(outcome); });
            });
        }).detach();
    };
    m_flow = std::make_unique<SetupFlow>(std::move(config), *m_window, starter);
    // Page messages are posted, so the flow handles them after WebKit's signal has returned. A
    // close request is handled at once, inside the delete-event.
    m_window->set_receivers(
        [this, alive](std::string text) {
            post_to_main([this, alive, text = std::move(text)]() {
                if (alive.expired()) return;
                handle([&](SetupFlow& f) { f.on_page_message(text); });
            });
        },
        [this]() { handle([](SetupFlow& f) { f.on_close_request(); }); });
    m_flow->on_loop_start();
    m_timer = g_timeout_add(
        static_cast<guint>(k_tick.count()),
        +[](gpointer self) -> gboolean {
            // The empty event makes handle() do just the flow's periodic tick.
            static_cast<SetupRunner*>(self)->handle([](SetupFlow&) {});
            return G_SOURCE_CONTINUE;
        },
        this);
}

// Once an exit code is set, later events are dropped. The code is tested again after the event, so
// that no tick runs on a flow that has just finished, and after the tick, which may finish it too.
// gtk_main_quit needs a running loop, hence m_looping.
void SetupRunner::handle(const std::function<void(SetupFlow&)>& event) {
    if (m_flow->exit_code()) return;
    event(*m_flow);
    if (!m_flow->exit_code()) m_flow->tick();
    if (m_flow->exit_code() && m_looping) gtk_main_quit();
}

SetupRunner::~SetupRunner() {
    if (m_timer) g_source_remove(m_timer);
}

int SetupRunner::run() {
    m_looping = true;
    gtk_main();
    m_looping = false;
    // The id is cleared after removal, so that the destructor does not remove the same source
    // twice.
    if (m_timer) g_source_remove(m_timer);
    m_timer = 0;
    return m_flow->exit_code().value_or(0);
}

}  // namespace quil::app
