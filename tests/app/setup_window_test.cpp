// The setup window for real: GTK and WebKitGTK on an Xvfb display, driven through the page as a
// person would (typing the key, pressing Install) with the privileged part on the stand-in
// pkexec and apt-get. Each phase is photographed into the build folder and the page's state is
// read back through the web view. Skipped where no display server can be started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

    std::unique_ptr<SetupRunner> open(std::optional<MinimumVersions> too_old = std::nullopt) {
        auto window = GtkSetupWindow::create();
        EXPECT_TRUE(window.has_value());
        SetupConfig cfg;
        cfg.package = package();
        cfg.log_path = log_path();
        cfg.status_file = world.dir / "public/status.json";
        cfg.too_old = std::move(too_old);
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

TEST_F(SetupWindowTest, UnsupportedExplainsTheVersions) {
    auto runner = open(MinimumVersions{"12", "14.0", "13.5"});
    ASSERT_TRUE(shows(*runner, R"("section":"unsupported")"));
    EXPECT_NE(page(*runner).find("This computer runs system version 12. Quillon Dudo needs "
                                 "version 14.0 or later"),
              std::string::npos);
    screenshot(runner->window().web_view(), "unsupported");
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
    spec.env_additions = {{"HOME", world.dir / "home"}, {"XDG_STATE_HOME", ""}};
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
}

}  // namespace
}  // namespace quil::app
