// The real toolkit for the app's window tests: one display for the whole test binary (the one
// the tests run under, or an Xvfb of their own; the tests skip without one), pumping the main
// loop until a condition holds, running script in a page and photographing it into the build
// folder's app-screenshots/.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "platform/child_process.hpp"
#include "fakes/hang_deadline.hpp"

// What the toolkit's libraries keep for the life of the process (font caches, the script
// engine's tables) is not this program's leak.
// (Defined once per test binary: include this header from one source file only.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libcairo.so\n";
}

namespace quil::testing {

using namespace std::chrono_literals;

// One display for the whole binary: the one the tests run under, or an Xvfb of their own.
class Display : public ::testing::Environment {
  public:
    static inline bool ready = false;
    static inline std::string skip_reason;

    void SetUp() override {
        // The web content process cannot use its own sandbox inside the containers the tests
        // run in, and has no GPU there.
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        ::setenv("GTK_A11Y", "none", 0);
        ::setenv("NO_AT_BRIDGE", "1", 0);
        if (!std::getenv("DISPLAY")) start_xvfb();
        if (!std::getenv("DISPLAY")) return;
        int argc = 0;
        if (!gtk_init_check(&argc, nullptr)) {
            skip_reason = "GTK cannot open the display";
            return;
        }
        ready = true;
    }
    void TearDown() override {
        if (m_xvfb) {
            (void)m_xvfb->kill(SIGTERM);
            (void)m_xvfb->wait();
        }
    }

  private:
    void start_xvfb() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) {
            skip_reason = "no display and no Xvfb";
            return;
        }
        platform::SpawnSpec spec;
        spec.program = "/usr/bin/Xvfb";
        spec.args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        spec.stdout_mode = platform::ChildStream::Pipe;
        spec.stderr_mode = platform::ChildStream::Null;
        auto child = platform::system_launcher().spawn(spec);
        if (!child) {
            skip_reason = "Xvfb could not start";
            return;
        }
        m_xvfb = std::move(*child);
        UniqueFd out = m_xvfb->take_stdout();
        std::string number;
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') number.push_back(c);
        if (number.empty()) {
            skip_reason = "Xvfb gave no display";
            return;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }

    std::unique_ptr<platform::ChildProcess> m_xvfb;
};

inline const auto* const g_display = ::testing::AddGlobalTestEnvironment(new Display);

// Pumps the main loop until `done`. The limit only stops a hang: a loaded machine takes WebKit
// many seconds for what it does at once elsewhere, and nothing waits for it to pass.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = quil::testing::k_hang_deadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The script's result as text, run in the page.
inline std::string evaluate(WebKitWebView* view, const std::string& script) {
    struct Wait {
        bool done = false;
        std::string text;
    } wait;
    GCancellable* cancel = g_cancellable_new();
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, &error);
            if (value) {
                char* s = jsc_value_to_string(value);
                w->text = s ? s : "";
                g_free(s);
                g_object_unref(value);
            } else {
                w->text = std::string("error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            w->done = true;
        },
        &wait);
    // The answer writes into `wait`: a script that never answers is cancelled, and its callback
    // (which cancelling brings at once) is awaited before `wait` goes.
    if (!pump_until([&] { return wait.done; })) {
        g_cancellable_cancel(cancel);
        while (!wait.done)
            g_main_context_iteration(nullptr, TRUE);
    }
    g_object_unref(cancel);
    return wait.text;
}

// A session bus of the binary's own for the tray indicator, where the tests run without one;
// a test binary that wants it registers it as a global environment.
class SessionBus : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || ::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        platform::SpawnSpec spec;
        spec.program = "/usr/bin/dbus-daemon";
        spec.args = {"--session", "--nofork", "--print-address=1"};
        spec.stdout_mode = platform::ChildStream::Pipe;
        spec.stderr_mode = platform::ChildStream::Null;
        auto child = platform::system_launcher().spawn(spec);
        if (!child) return;
        m_daemon = std::move(*child);
        UniqueFd out = m_daemon->take_stdout();
        std::string address;
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') address.push_back(c);
        if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        if (m_daemon) {
            (void)m_daemon->kill(SIGTERM);
            (void)m_daemon->wait();
        }
    }

  private:
    std::unique_ptr<platform::ChildProcess> m_daemon;
};
inline std::string screenshot(WebKitWebView* view, const std::string& name) {
    const std::string folder = std::string(QUIL_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name + ".png";
    struct Wait {
        bool done = false;
        cairo_status_t status = CAIRO_STATUS_NULL_POINTER;
        std::string path;
    } wait{false, CAIRO_STATUS_NULL_POINTER, path};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface) {
                w->status = cairo_surface_write_to_png(surface, w->path.c_str());
                cairo_surface_destroy(surface);
            }
            w->done = true;
        },
        &wait);
    pump_until([&] { return wait.done; });
    EXPECT_EQ(wait.status, CAIRO_STATUS_SUCCESS) << path;
    return path;
}

}  // namespace quil::testing
