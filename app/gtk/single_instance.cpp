/*
 * Uses GApplication's registration on the session bus to find out whether this process is the
 * first of its session. The claim comes first and keeps the application object in g_instance only
 * when the name was won; activations from later starts then reach the callback set by
 * on_second_start through the main loop.
 */
#include "gtk/single_instance.hpp"

#include <gio/gio.h>

namespace quil::app {

namespace {

constexpr const char* k_app_id = "ai.quillon.dudo.App";

GApplication* g_instance = nullptr;
std::function<void()>* g_open_window = nullptr;

// An activation that arrives before on_second_start has set a callback is dropped.
void on_activate(GApplication*, gpointer) {
    if (g_open_window && *g_open_window) (*g_open_window)();
}

}  // namespace

InstanceClaim claim_session_instance(bool open_window) {
    InstanceClaim out;
    GApplication* app = g_application_new(k_app_id, G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    // On failure the role keeps its default, Alone, and detail carries the reason.
    if (!g_application_register(app, nullptr, &error)) {
        out.detail = error ? error->message : "the session bus refused the name";
        g_clear_error(&error);
        g_object_unref(app);
        return out;
    }
    if (g_application_get_dbus_connection(app) == nullptr) {
        // Registered without a bus: GApplication could not tell whether another copy runs.
        out.detail = "no session bus";
        g_object_unref(app);
        return out;
    }
    if (g_application_get_is_remote(app)) {
        if (open_window) {
            g_application_activate(app);
            // The request must have left before this process ends.
            (void)g_dbus_connection_flush_sync(g_application_get_dbus_connection(app), nullptr,
                                               nullptr);
        }
        g_object_unref(app);
        out.role = InstanceRole::HandedOver;
        return out;
    }
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    g_instance = app;  // kept for the life of the process
    out.role = InstanceRole::First;
    return out;
}

void on_second_start(std::function<void()> open_window) {
    if (!g_open_window) g_open_window = new std::function<void()>();
    *g_open_window = std::move(open_window);
}

void release_session_instance() {
    // Only the First role sets g_instance, so in the other roles there is nothing to release.
    if (!g_instance) return;
    GDBusConnection* bus = g_application_get_dbus_connection(g_instance);
    if (!bus) return;
    // The call waits for the bus to answer, so the request has been dealt with before the caller
    // goes on to execv; a failure is ignored.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", k_app_id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

}  // namespace quil::app
