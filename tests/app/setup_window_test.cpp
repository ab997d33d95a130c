// The setup window for real: GTK and WebKitGTK on an Xvfb display, driven through the page as a
// person would (typing the key, pressing Install) with the privileged part on the stand-in
// pkexec and apt-get. Each phase is photographed into the build folder and the page's state is
// read back through the web view. Skipped where no display server can be started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file_io.hpp"
#include "gtk/setup_window.hpp"
#include "gtk_harness.hpp"
#include "setup_world.hpp"

namespace quil::app {
namespace {

using testing::evaluate;
using testing::pump_until;
using testing::read_file;
using testing::SetupWorld;
using testing::write_file;
using namespace std::chrono_literals;

// What the page shows, read from its document.
constexpr const char* k_read_page = R"(JSON.stringify({
  section: [...document.querySelectorAll('section')].filter(s => !s.hidden).map(s => s.id).join(','),
  steps: [...document.querySelectorAll('#steps li')].map(l => l.dataset.state).join(','),
  notice: document.querySelector('section:not([hidden]) .notice:not([hidden])')?.textContent ?? '',
  waiting: !document.getElementById('waiting').hidden,
  failure: document.getElementById('failure').textContent,
  tail: document.getElementById('logtail').textContent,
  heading: document.querySelector('section:not([hidden]) h1').textContent
}))";

std::string screenshot(WebKitWebView* view, const std::string& name) {
    return testing::screenshot(view, "setup-" + name);
}

class SetupWindowTest : public ::testing::Test, public SetupWorld {
  protected:
    void SetUp() override {
        if (!testing::Display::ready) GTEST_SKIP() << testing::Display::skip_reason;
    }

    // The installed app: it notes that it was started, with the descriptors it got.
    [[nodiscard]] std::string app_program() const {
        const std::string path = world.dir / "bin/quillon-dudo-app";
        // The note appears whole: the shell creates a redirection's file before ls writes to it.
        const std::string note = world.dir / "app-started";
        if (!exists(path))
            executable(path, "ls /proc/self/fd > '" + note + ".part' && mv '" + note + ".part' '" + note + "'\n");
        return path;
    }

    std::unique_ptr<SetupRunner> open(std::optional<SystemMismatch> unsupported = std::nullopt,
                                      std::optional<std::string> installed_app = std::nullopt) {
        auto window = GtkSetupWindow::create();
        EXPECT_TRUE(window.has_value());
        SetupConfig cfg;
        cfg.package = package();
        cfg.log_path = log_path();
        cfg.status_file = world.dir / "public/status.json";
        cfg.unsupported = std::move(unsupported);
        cfg.installed_app = installed_app.value_or(app_program());
        std::filesystem::create_directories(app_folder());
        auto runner = std::make_unique<SetupRunner>(cfg, penv, std::move(*window));
        EXPECT_TRUE(pump_until([&] { return log().find("window shown") != std::string::npos; }))
            << "the page never said it was ready";
        EXPECT_TRUE(pump_until([&] {
            return gtk_widget_get_visible(GTK_WIDGET(runner->window().window())) &&
                   page(*runner).find("\"section\":\"") != std::string::npos;
        }));
        return runner;
    }
    static std::string page(SetupRunner& r) { return evaluate(r.window().web_view(), k_read_page); }
    static bool shows(SetupRunner& r, const std::string& piece) {
        return pump_until([&] { return page(r).find(piece) != std::string::npos; });
    }
    static void type_key_and_install(SetupRunner& r, const std::string& key) {
        (void)evaluate(r.window().web_view(),
                       "document.getElementById('key').value = " + std::string("'") + key +
                           "'; document.getElementById('install').click(); 'ok'");
    }
};

TEST_F(SetupWindowTest, AskInstallingDoneThroughTheRealWindow) {
    auto runner = open();
    GtkWindow* w = runner->window().window();
    EXPECT_STREQ(gtk_window_get_title(w), "Quillon Dudo Setup");
    EXPECT_FALSE(gtk_window_get_resizable(w));
    int width = 0;
    int height = 0;
    gtk_window_get_size(w, &width, &height);
    EXPECT_EQ(width, 560);
    EXPECT_EQ(height, 640);

    ASSERT_TRUE(shows(*runner, R"("section":"ask")"));
    screenshot(runner->window().web_view(), "ask");

    // A refused key: the notice comes back as text; HTML in it is not markup.
    type_key_and_install(*runner, "<b>quil-key</b> x");
    ASSERT_TRUE(shows(*runner, R"("notice":"That does not look like an operator key.)")) << page(*runner);

    write_file(world.dir / "hold-restart", "");
    type_key_and_install(*runner, "  quil-key-window0123456 ");
    ASSERT_TRUE(shows(*runner, R"("steps":"done,done,running")")) << page(*runner) << log();
    EXPECT_NE(page(*runner).find(R"("section":"installing")"), std::string::npos);
    screenshot(runner->window().web_view(), "installing");

    // Closing the window while the install runs only asks the person to wait.
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
    gtk_main_do_event(close);
    gdk_event_free(close);
    ASSERT_TRUE(shows(*runner, "Please wait: the installation is finishing.")) << page(*runner);
    EXPECT_FALSE(runner->exit_code());

    ::unlink((world.dir / "hold-restart").c_str());
    ASSERT_TRUE(shows(*runner, R"("section":"done")")) << page(*runner) << log();
    screenshot(runner->window().web_view(), "done");
    EXPECT_EQ(read_file(world.dir / "data/secrets/operator.key").find("quil-key-window0123456"), 0u);
    EXPECT_TRUE(key_files().empty());
    EXPECT_EQ(log().find("quil-key-window0123456"), std::string::npos);

    // The service publishes its status; the app follows it until it serves.
    write_file(world.dir / "public/status.json",
               R"({"state":"ready","phase":"serving","activity":"Answering requests."})");
    ASSERT_TRUE(pump_until([&] { return log().find("the service is serving; memory: ") != std::string::npos; }));

    (void)evaluate(runner->window().web_view(), "document.getElementById('done-close').click(); 'ok'");
    ASSERT_TRUE(pump_until([&] { return runner->exit_code().has_value(); }));
    EXPECT_EQ(*runner->exit_code(), 0);
}

// Each end of the road to root, as the window shows it: the table of what the person reads.
TEST_F(SetupWindowTest, EachRoadToRootAndWhatTheWindowSays) {
    struct Case {
        std::string label;   // also the screenshot's name
        std::string pkexec;  // a mode, or "missing"
        std::string section;
        std::string says;    // the notice (ask) or the failure (failed)
    };
    const std::vector<Case> cases = {
        {"cancelled", "cancel", "ask",
         "Cancelled at the password prompt. Nothing was changed; press Install to try again."},
        {"denied", "deny", "failed",
         "Not authorized: the administrator password was not accepted, or this account may not do "
         "this. Try again, or ask an administrator of this computer."},
        {"no-agent", "noagent", "failed",
         "No polkit authentication agent is running, so no password prompt can open. Log in to a "
         "desktop session that starts one (most do), or start one such as lxpolkit, and try again."},
        {"no-pkexec", "missing", "failed",
         "pkexec is not installed, so no administrator password can be asked for. Install it as "
         "root (apt-get install pkexec) and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        penv.tools.set(platform::Tool::Pkexec,
                       world.dir / (c.pkexec == "missing" ? "bin/no-pkexec" : "bin/pkexec"));
        if (c.pkexec != "missing") mode(c.pkexec);
        auto runner = open();
        type_key_and_install(*runner, "quil-key-window0123456");
        ASSERT_TRUE(shows(*runner, R"("section":")" + c.section + "\"")) << page(*runner);
        const std::string field = c.section == "ask" ? "notice" : "failure";
        ASSERT_TRUE(shows(*runner, "\"" + field + "\":\"" + c.says + "\"")) << page(*runner);
        screenshot(runner->window().web_view(), "prompt-" + c.label);
        EXPECT_FALSE(exists(world.dir / "data/secrets/operator.key"));
        if (c.section == "failed") {
            EXPECT_NE(log().find("ERROR: " + c.says), std::string::npos) << log();
        }
    }
}

// Without the app's program installed, the done page says what is true and offers nothing to
// open; with it, Open starts it apart from the setup (its own session, only its three streams).
TEST_F(SetupWindowTest, TheDonePageSaysWhetherTheAppIsThere) {
    {
        auto runner = open(std::nullopt, world.dir / "bin/no-app");
        type_key_and_install(*runner, "quil-key-window0123456");
        ASSERT_TRUE(shows(*runner, R"("section":"done")")) << page(*runner) << log();
        EXPECT_EQ(evaluate(runner->window().web_view(),
                           "[document.getElementById('done-noapp').hidden, document.getElementById('done-app').hidden,"
                           " document.getElementById('open').hidden].join()"),
                  "false,true,true");
        EXPECT_NE(log().find("the tray app is not installed: the done page says so"), std::string::npos);
        screenshot(runner->window().web_view(), "done-no-app");
    }
    write_file(control_state(), "stopped\n");
    auto runner = open();
    type_key_and_install(*runner, "quil-key-window0123456");
    ASSERT_TRUE(shows(*runner, R"("section":"done")")) << page(*runner) << log();
    EXPECT_EQ(evaluate(runner->window().web_view(), "String(document.getElementById('done-noapp').hidden)"),
              "true");
    (void)evaluate(runner->window().web_view(), "document.getElementById('open').click(); 'ok'");
    ASSERT_TRUE(pump_until([&] { return runner->exit_code().has_value(); }));
    ASSERT_TRUE(pump_until([&] { return exists(world.dir / "app-started"); }));
    EXPECT_EQ(read_file(world.dir / "app-started"), "0\n1\n2\n3\n");  // ls's own listing is the 3
    EXPECT_NE(log().find("app window requested"), std::string::npos);
}

TEST_F(SetupWindowTest, FailedAndBackToAsk) {
    write_file(world.dir / "apt-get-exit", "7\n");
    auto runner = open();
    type_key_and_install(*runner, "quil-key-window0123456");
    ASSERT_TRUE(shows(*runner, R"("section":"failed")")) << page(*runner);
    const std::string view = page(*runner);
    EXPECT_NE(view.find("install package failed (exit 7). The setup log is at "), std::string::npos);
    EXPECT_NE(view.find("install package FAILED, exit 7"), std::string::npos);  // the log tail
    screenshot(runner->window().web_view(), "failed");

    (void)evaluate(runner->window().web_view(), "document.getElementById('retry').click(); 'ok'");
    ASSERT_TRUE(shows(*runner, R"("section":"ask")"));
    EXPECT_TRUE(key_files().empty());
}

TEST_F(SetupWindowTest, UnsupportedNamesBothSystems) {
    auto runner = open(SystemMismatch{"Ubuntu 22.04.3 LTS", "Debian 12 (bookworm)"});
    ASSERT_TRUE(shows(*runner, R"("section":"unsupported")"));
    EXPECT_NE(page(*runner).find("This computer runs Ubuntu 22.04.3 LTS. Quillon Dudo is built for "
                                 "Debian 12 (bookworm): its packages need that system's libraries."),
              std::string::npos);
    screenshot(runner->window().web_view(), "unsupported");
}

}  // namespace
}  // namespace quil::app

// GDK's name for the display's window manager (declared here: the X11 headers' macros clash
// with names of the app's headers).
extern "C" const char* gdk_x11_screen_get_window_manager_name(GdkScreen* screen);

namespace quil::app {
namespace {

// A window manager on the test's display for as long as it lives (Openbox, as a desktop would run
// one), so that focus moves between windows as it does for a person.
class WindowManager {
  public:
    WindowManager() {
        platform::SpawnSpec spec;
        spec.program = "/usr/bin/openbox";
        spec.args = {"--sm-disable"};
        spec.stdout_mode = platform::ChildStream::Null;
        spec.stderr_mode = platform::ChildStream::Null;
        if (auto child = platform::system_launcher().spawn(spec)) m_wm = std::move(*child);
    }
    ~WindowManager() {
        if (!m_wm) return;
        (void)m_wm->kill(SIGTERM);
        (void)m_wm->wait();
    }
    [[nodiscard]] bool running() const {
        return pump_until([] {
            return std::string(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default())) ==
                   "Openbox";
        });
    }

  private:
    std::unique_ptr<platform::ChildProcess> m_wm;
};

// Real key presses through the X server, to whichever window has the keyboard.
void press(std::initializer_list<std::string> args) {
    platform::SpawnSpec spec;
    spec.program = "/usr/bin/xdotool";
    spec.args = args;
    spec.stdout_mode = platform::ChildStream::Null;
    spec.stderr_mode = platform::ChildStream::Null;
    auto child = platform::system_launcher().spawn(spec);
    ASSERT_TRUE(child.has_value());
    // The main loop goes on while xdotool types, so that the page takes the keys as they come.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        (void)(*child)->wait();
        done = true;
    });
    pump_until([&] { return done.load(); });
    waiter.join();
}

// Before the prompt the keyboard reaches the page (typing, Tab, Enter); the system's prompt then
// has it while it waits; after "Cancelled at the password prompt" it comes back to the page
// without a click.
TEST_F(SetupWindowTest, KeysReachThePageBeforeAndAfterThePasswordPrompt) {
    if (::access("/usr/bin/openbox", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
        GTEST_SKIP() << "needs openbox and xdotool";
    }
    WindowManager wm;
    ASSERT_TRUE(wm.running());
    // pkexec as a desktop has it: it says the prompt is up, waits while the person is asked, and
    // ends as a dismissed prompt ends.
    executable(world.dir / "bin/pkexec",
               "touch '" + world.dir / "prompt-open" + "'\n"
               "while [ -e '" + world.dir / "hold-prompt" + "' ]; do sleep 0.05; done\n"
               "echo 'Error executing command as another user: Request dismissed' >&2; exit 126\n");
    write_file(world.dir / "hold-prompt", "");

    auto runner = open();
    GtkWindow* w = runner->window().window();
    WebKitWebView* view = runner->window().web_view();
    auto active = [&](const char* id) {
        return pump_until([&] { return evaluate(view, "document.activeElement.id") == id; });
    };
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(w) != FALSE; })) << "the window never got the keyboard";
    ASSERT_TRUE(active("key"));
    press({"type", "--delay", "20", "quil-key-first012345"});
    ASSERT_TRUE(pump_until([&] { return evaluate(view, "document.getElementById('key').value") == "quil-key-first012345"; }));
    press({"key", "Tab"});
    ASSERT_TRUE(active("show"));
    press({"key", "Tab"});
    ASSERT_TRUE(active("install"));
    press({"key", "shift+Tab", "shift+Tab"});
    ASSERT_TRUE(active("key"));
    press({"key", "Return"});

    // The prompt: a window of its own that takes the keyboard, as the polkit agent's does.
    ASSERT_TRUE(pump_until([&] { return exists(world.dir / "prompt-open"); })) << log();
    EXPECT_NE(log().find("operator key accepted (length 20"), std::string::npos);
    GtkWidget* prompt = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(prompt), "Authentication Required");
    GtkWidget* password = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(prompt), password);
    gtk_widget_show_all(prompt);
    gtk_window_present(GTK_WINDOW(prompt));
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(prompt)) != FALSE; }));
    screenshot(view, "prompt-waiting");
    press({"type", "--delay", "20", "secret"});
    ASSERT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(password))) == "secret"; }))
        << "the prompt did not get the keys";
    EXPECT_EQ(evaluate(view, "document.getElementById('key').value"), "quil-key-first012345");

    // Dismissed: the prompt goes, and the setup window has the keyboard again.
    gtk_widget_destroy(prompt);
    ::unlink((world.dir / "hold-prompt").c_str());
    ASSERT_TRUE(shows(*runner, "Cancelled at the password prompt.")) << page(*runner);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(w) != FALSE; })) << "no keyboard after the prompt";
    ASSERT_TRUE(active("key"));
    screenshot(view, "after-prompt");
    (void)evaluate(view, "document.getElementById('key').value = ''; 'ok'");
    press({"type", "--delay", "20", "quil-key-again012345"});
    ASSERT_TRUE(pump_until([&] { return evaluate(view, "document.getElementById('key').value") == "quil-key-again012345"; }))
        << evaluate(view, "document.getElementById('key').value");
    press({"key", "Tab"});
    ASSERT_TRUE(active("show"));
    press({"key", "Tab"});
    ASSERT_TRUE(active("install"));
    ::unlink((world.dir / "prompt-open").c_str());
    write_file(world.dir / "hold-prompt", "");
    press({"key", "Return"});  // Enter on the focused Install button presses it
    ASSERT_TRUE(pump_until([&] { return exists(world.dir / "prompt-open"); })) << log();
    ASSERT_TRUE(shows(*runner, R"("section":"installing")")) << page(*runner);
    ::unlink((world.dir / "hold-prompt").c_str());
    ASSERT_TRUE(shows(*runner, R"("section":"ask")")) << page(*runner);
}

TEST_F(SetupWindowTest, ThePageCannotLeaveItself) {
    auto runner = open();
    (void)evaluate(runner->window().web_view(), "location.href = 'http://127.0.0.1:9/'; 'ok'");
    for (int i = 0; i < 20; ++i) pump_until([] { return false; }, 10ms);
    EXPECT_EQ(evaluate(runner->window().web_view(), "typeof window.ql.render"), "function");
    EXPECT_EQ(evaluate(runner->window().web_view(), "window.ipc = null; typeof window.ipc"), "object");
}

// The shipping program, started as a person would start it, opens its window and its page
// reaches the app.
TEST_F(SetupWindowTest, TheAppProgramOpensTheSetupWindow) {
    platform::SpawnSpec spec;
    spec.program = platform::executable_folder() + "/../bin/quillon-dudo-app";
    spec.args = {"--setup", package()};
    spec.env_additions = {{"HOME", world.dir / "home"}, {"XDG_STATE_HOME", ""},
                          {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}};
    spec.stdout_mode = platform::ChildStream::Null;
    spec.stderr_mode = platform::ChildStream::Null;
    auto child = platform::system_launcher().spawn(spec);
    ASSERT_TRUE(child.has_value());
    const bool shown = pump_until([&] { return log().find("window shown") != std::string::npos; });
    (void)(*child)->kill(SIGTERM);
    (void)(*child)->wait();
    ASSERT_TRUE(shown) << log();
    const std::string text = log();
    EXPECT_EQ(text.rfind("=== Quillon Dudo setup ", 0), 0u);
    EXPECT_NE(text.find("\npackage: " + package() + "\n"), std::string::npos);
    EXPECT_NE(text.find("] service before: "), std::string::npos);
    // A page that loads nothing leaves no web data or cache in the person's home.
    for (const char* place : {".local/share/quillon-dudo-app", ".cache/quillon-dudo-app",
                              ".local/share/webkitgtk", ".cache/webkitgtk"}) {
        EXPECT_FALSE(exists(world.dir / ("home/" + std::string(place)))) << place;
    }
}

}  // namespace
}  // namespace quil::app
