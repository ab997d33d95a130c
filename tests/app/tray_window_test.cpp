// Tray mode for real: the indicator's menu, the app window with the status page on GTK and
// WebKitGTK under Xvfb, the stand-in pkexec and service manager, and the daemon's public files
// written for each state the node shows. Each state is photographed into the build folder.
// Skipped where no display server can be started.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

#include "base/text.hpp"
#include "gtk/tray_window.hpp"
#include "gtk_harness.hpp"
#include "setup_world.hpp"
#include "status/public_files.hpp"
#include "status/status_texts.hpp"

namespace quil::app {
namespace {

using testing::evaluate;
using testing::pump_until;
using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

std::string now_rfc3339() {
    char text[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string status_doc(const std::string& phase, const std::string& state, const std::string& activity,
                       const std::string& extra = "") {
    return R"({"version":"0.7.5","state":")" + state + R"(","phase":")" + phase +
           R"(","activity":")" + activity + R"(","updatedAt":")" + now_rfc3339() +
           R"(","tasksCompleted":12,"tasksFailed":1,"environment":"production","deviceId":"dev-1")" +
           extra + "}";
}

const auto* const g_bus = ::testing::AddGlobalTestEnvironment(new testing::SessionBus);

class TrayWindowTest : public ::testing::Test, public testing::SetupWorld {
  protected:
    void SetUp() override {
        if (!testing::Display::ready) GTEST_SKIP() << testing::Display::skip_reason;
        forget_service_probe();
    }

    std::unique_ptr<TrayRunner> start(bool open_window, const std::string& control_path = "") {
        TrayConfig cfg;
        cfg.refresh.public_folder = world.dir / "public";
        cfg.refresh.updates_offered = true;  // a build with an update key
        cfg.open_window_at_start = open_window;
        cfg.admin.tools = penv.tools;
        if (!control_path.empty()) cfg.admin.tools.set(platform::Tool::ServiceControl, control_path);
        cfg.admin.helper = penv.helper;
        cfg.admin.env = &env;
        auto runner = std::make_unique<TrayRunner>(cfg);
        runner->start();
        EXPECT_TRUE(pump_until([&] { return runner->controller().menu_built(); }));
        return runner;
    }
    static std::string page_text(TrayRunner& r) {
        if (!r.shell().window()) return "";
        return evaluate(r.shell().window()->web_view(), "document.body ? document.body.innerText : ''");
    }
    static std::string label(TrayRunner& r, MenuItem item) {
        return gtk_menu_item_get_label(r.shell().item(item));
    }
    static bool sensitive(TrayRunner& r, MenuItem item) {
        return gtk_widget_get_sensitive(GTK_WIDGET(r.shell().item(item))) != FALSE;
    }
    // The headline the app gives these files, as the status side words it.
    [[nodiscard]] std::string expected_title(LaunchdState launchd) const {
        return describe_status(load_public_status_in(world.dir / "public"), launchd,
                               std::chrono::system_clock::now())
            .title;
    }
    void publish(const std::string& doc) const { write_file(world.dir / "public/status.json", doc); }
};

TEST_F(TrayWindowTest, TheStatusPageShowsEachStateOfTheNode) {
    write_file(control_state(), "running\n");
    publish(status_doc("serving", "ready", "Answering requests."));
    auto runner = start(true);
    ASSERT_TRUE(pump_until([&] {
        return runner->controller().state().window && runner->controller().state().window->page_shown;
    })) << "the window never showed";
    GtkWindow* w = runner->shell().window()->window();
    EXPECT_STREQ(gtk_window_get_title(w), "Quillon Dudo");
    EXPECT_FALSE(gtk_window_get_resizable(w));
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    EXPECT_EQ(width, 440);
    EXPECT_EQ(height, 680);  // 1024 pixels at scale 1, less 120, kept at most 680

    struct State {
        const char* name;
        const char* unit_state;
        std::string doc;
        std::uint8_t tone;
    };
    const std::vector<State> states = {
        {"serving", "running", status_doc("serving", "ready", "Answering requests."), k_tone_ok},
        {"paused", "running",
         status_doc("paused", "paused", "Paused while your programs use the CPU.", R"(,"pauseReason":"cpu")"),
         k_tone_idle},
        {"cooling", "running", status_doc("cooling", "cooling", "Letting the machine cool down.", R"(,"heat":"serious")"),
         k_tone_idle},
        {"refused", "running",
         status_doc("refused", "refused", "Quillon declined this machine: too little memory.",
                    R"(,"lastError":"declined")"),
         k_tone_warn},
        {"stopped", "stopped", status_doc("stopped", "stopped", "Stopped"), k_tone_off},
        {"downloading", "running", status_doc("downloading", "preparing", "Downloading model-x (42% of 310 MB)"),
         k_tone_busy},
        // The service's own words carry the connection library's; the page says it plainly.
        {"offline", "running",
         status_doc("offline", "offline",
                    "Cannot reach Quillon: register request failed: Failed to connect to 127.0.0.1 "
                    "port 9 after 0 ms: Couldn't connect to server"),
         k_tone_warn},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        write_file(control_state(), std::string(s.unit_state) + "\n");
        publish(s.doc);
        const LaunchdState launchd =
            std::string(s.unit_state) == "running" ? LaunchdState::Running : LaunchdState::NotLoaded;
        const std::string title = expected_title(launchd);
        ASSERT_FALSE(title.empty());
        ASSERT_TRUE(pump_until([&] { return page_text(*runner).find(title) != std::string::npos; }))
            << title << "\n" << page_text(*runner);
        std::string lower = title;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        ASSERT_TRUE(pump_until([&] { return label(*runner, MenuItem::headline) == "Quillon Dudo: " + lower; }))
            << label(*runner, MenuItem::headline);
        EXPECT_EQ(runner->shell().tooltip(), label(*runner, MenuItem::headline));
        EXPECT_EQ(sensitive(*runner, MenuItem::start), launchd != LaunchdState::Running);
        EXPECT_EQ(sensitive(*runner, MenuItem::stop), launchd == LaunchdState::Running);
        // The dot file holds the tone's pixels.
        GdkPixbuf* dot = gdk_pixbuf_new_from_file(runner->shell().dot_file().c_str(), nullptr);
        ASSERT_NE(dot, nullptr);
        const guchar* px = gdk_pixbuf_get_pixels(dot);
        const int stride = gdk_pixbuf_get_rowstride(dot);
        const Rgb c = tone_colour(s.tone);
        EXPECT_EQ((std::vector<int>{px[16 * stride + 10 * 4], px[16 * stride + 10 * 4 + 1],
                                    px[16 * stride + 10 * 4 + 2]}),
                  (std::vector<int>{c.r, c.g, c.b}));
        g_object_unref(dot);
        const std::string shown = page_text(*runner);
        EXPECT_EQ(shown.find("Couldn't connect"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("register request failed"), std::string::npos) << shown;
        testing::screenshot(runner->shell().window()->web_view(), std::string("tray-") + s.name);
    }
}

TEST_F(TrayWindowTest, MenuActionsThroughThePromptCancelledFailedAndApproved) {
    write_file(control_state(), "running\n");
    publish(status_doc("serving", "ready", "Answering requests."));
    auto runner = start(false);
    EXPECT_FALSE(runner->shell().window());  // "--tray": only the indicator
    ASSERT_TRUE(pump_until([&] { return label(*runner, MenuItem::headline) == "Quillon Dudo: serving"; }));

    mode("cancel");
    gtk_menu_item_activate(runner->shell().item(MenuItem::stop));
    ASSERT_TRUE(pump_until([&] { return label(*runner, MenuItem::activity) == "Cancelled. Nothing was changed."; }))
        << label(*runner, MenuItem::activity);
    EXPECT_EQ(control.state(), "running\n");

    mode("deny");
    gtk_menu_item_activate(runner->shell().item(MenuItem::stop));
    ASSERT_TRUE(pump_until([&] {
        return label(*runner, MenuItem::activity) ==
               "Could not stop the service: not authorized: the administrator password was not accepted, or this "
               "account may not do this. Try again, or ask an administrator of this computer.";
    })) << label(*runner, MenuItem::activity);

    // Approved: pending (busy, every action item disabled) until the service's files confirm it.
    mode("approve");
    gtk_menu_item_activate(runner->shell().item(MenuItem::stop));
    ASSERT_TRUE(pump_until([&] { return control.state() == "stopped\n"; }));
    publish(status_doc("stopped", "stopped", "Stopped"));
    ASSERT_TRUE(pump_until([&] { return !runner->controller().state().pending; }));
    ASSERT_TRUE(pump_until([&] { return label(*runner, MenuItem::headline) == "Quillon Dudo: stopped"; }));
    EXPECT_TRUE(sensitive(*runner, MenuItem::start));
    EXPECT_FALSE(sensitive(*runner, MenuItem::stop));

    // The updates item: the click ticks it at once; cancelled, the next refresh puts back what
    // update.json says (no file: ticked).
    mode("cancel");
    GtkCheckMenuItem* updates = GTK_CHECK_MENU_ITEM(runner->shell().item(MenuItem::updates));
    EXPECT_TRUE(gtk_check_menu_item_get_active(updates));
    gtk_menu_item_activate(runner->shell().item(MenuItem::updates));
    EXPECT_FALSE(gtk_check_menu_item_get_active(updates));
    ASSERT_TRUE(pump_until([&] { return gtk_check_menu_item_get_active(updates) != FALSE; }));

    // "key" opens the window, whose page opens its key form.
    gtk_menu_item_activate(runner->shell().item(MenuItem::key));
    ASSERT_TRUE(pump_until([&] { return runner->shell().window() != nullptr; }));
    ASSERT_TRUE(pump_until([&] { return !runner->controller().state().ask_key; }));

    // Quit ends the loop's work and leaves the service alone.
    gtk_menu_item_activate(runner->shell().item(MenuItem::quit));
    ASSERT_TRUE(pump_until([&] { return runner->controller().quitting(); }));
    EXPECT_TRUE(runner->shell().quit_asked());
    EXPECT_FALSE(runner->shell().window());
    EXPECT_EQ(control.state(), "stopped\n");
}

// What the menu says for each end of the road to root, read from the menu as a person reads it.
TEST_F(TrayWindowTest, EachRoadToRootAndWhatTheMenuSays) {
    write_file(control_state(), "running\n");
    publish(status_doc("serving", "ready", "Answering requests."));
    auto runner = start(true);
    ASSERT_TRUE(pump_until([&] { return runner->controller().state().window &&
                                        runner->controller().state().window->page_shown; }));
    struct Case {
        std::string label;
        std::string pkexec;  // a mode, or "missing"
        std::string says;
    };
    const std::vector<Case> cases = {
        {"cancelled", "cancel", "Cancelled. Nothing was changed."},
        {"denied", "deny",
         "Could not stop the service: not authorized: the administrator password was not accepted, or this "
         "account may not do this. Try again, or ask an administrator of this computer."},
        {"no agent", "noagent",
         "Could not stop the service: no polkit authentication agent is running, so no password prompt can "
         "open. Log in to a desktop session that starts one (most do), or start one such as "
         "lxpolkit, and try again."},
        {"no pkexec", "missing",
         "Could not stop the service: pkexec is not installed, so no administrator password can be asked for. "
         "Install it as root (apt-get install pkexec) and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The shell's workers take the tools from the configuration given at the start.
        runner.reset();
        forget_service_probe();
        penv.tools.set(platform::Tool::Pkexec,
                       world.dir / (c.pkexec == "missing" ? "bin/no-pkexec" : "bin/pkexec"));
        if (c.pkexec != "missing") mode(c.pkexec);
        runner = start(true);
        ASSERT_TRUE(pump_until([&] { return runner->controller().state().window &&
                                            runner->controller().state().window->page_shown; }));
        ASSERT_TRUE(pump_until([&] { return sensitive(*runner, MenuItem::stop); }));
        gtk_menu_item_activate(runner->shell().item(MenuItem::stop));
        ASSERT_TRUE(pump_until([&] { return label(*runner, MenuItem::activity) == c.says; }))
            << label(*runner, MenuItem::activity);
        ASSERT_TRUE(pump_until([&] { return page_text(*runner).find(c.says) != std::string::npos; }))
            << page_text(*runner);
        testing::screenshot(runner->shell().window()->web_view(), "tray-prompt-" + c.pkexec);
        EXPECT_EQ(control.state(), "running\n");
    }
}

// Quit from the tray while the prompt of a key change waits: the app ends, and no file of the
// person's holds the key (it was only ever in the pipe to the prompt).
TEST_F(TrayWindowTest, QuitDuringThePromptLeavesNoKeyBehind) {
    write_file(control_state(), "running\n");
    publish(status_doc("serving", "ready", "Answering requests."));
    mode("wait");
    auto runner = start(false);
    const std::string key = "quil-key-quitting0123456";
    runner->controller().start_key_change(key);
    ASSERT_TRUE(pump_until([&] { return exists(world.dir / "pkexec-waiting"); }));
    gtk_menu_item_activate(runner->shell().item(MenuItem::quit));
    ASSERT_TRUE(pump_until([&] { return runner->controller().quitting(); }));
    runner.reset();
    for (const auto& e : std::filesystem::recursive_directory_iterator(world.dir / "home")) {
        if (e.is_regular_file()) {
            EXPECT_EQ(read_file(e.path()).find(key), std::string::npos) << e.path();
        }
    }
    EXPECT_TRUE(key_files().empty());
    // The prompt is answered after the app has gone: the worker's result finds no loop.
    const std::string prompt = "/proc/" + std::string(trim_text(read_file(world.dir / "pkexec-waiting")));
    write_file(world.dir / "release", "");
    ASSERT_TRUE(pump_until([&] { return !exists(prompt); }));
}

// A build without an update key offers no update controls; its page says once where updates
// come from.
TEST_F(TrayWindowTest, WithoutAnUpdateKeyNoUpdateControls) {
    write_file(control_state(), "running\n");
    publish(status_doc("serving", "ready", "Answering requests."));
    TrayConfig cfg;
    cfg.refresh.public_folder = world.dir / "public";
    cfg.refresh.updates_offered = false;
    cfg.admin.tools = penv.tools;
    cfg.admin.helper = penv.helper;
    cfg.admin.env = &env;
    auto runner = std::make_unique<TrayRunner>(cfg);
    runner->start();
    ASSERT_TRUE(pump_until([&] { return runner->controller().state().window &&
                                        runner->controller().state().window->page_shown; }));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(runner->shell().item(MenuItem::updates))));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(runner->shell().item(MenuItem::check))));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(runner->shell().item(MenuItem::logs))));
    WebKitWebView* view = runner->shell().window()->web_view();
    (void)evaluate(view, "document.querySelector('[data-view=\"settings\"]')?.click(); 'ok'");
    const std::string said = std::string(k_package_manager_updates);
    ASSERT_TRUE(pump_until([&] { return evaluate(view, "document.getElementById('s-update').textContent") == said; }));
    EXPECT_EQ(evaluate(view, "String(document.getElementById('s-auto-row').hidden && "
                             "document.getElementById('s-check').hidden)"),
              "true");
    EXPECT_EQ(page_text(*runner).find("Install updates automatically"), std::string::npos);
    testing::screenshot(view, "tray-settings-no-update-key");
    // A page that asks anyway is refused without a prompt.
    runner->controller().on_page_message("check");
    EXPECT_FALSE(runner->controller().state().pending);
    EXPECT_FALSE(exists(world.dir / "pkexec-args"));
}

TEST_F(TrayWindowTest, AServiceManagerThatNeverAnswersLeavesTheAppResponsive) {
    const std::string hung = world.dir / "bin/service-control-hung";
    executable(hung, "exec sleep 120\n");
    auto runner = start(false, hung);
    // Each question lasts until the tool's 60 s limit; a loop that waited for one would not
    // come back to the checks below within their 40 s.
    gtk_menu_item_activate(runner->shell().item(MenuItem::open));
    ASSERT_TRUE(pump_until([&] { return runner->shell().window() != nullptr; }));
    ASSERT_TRUE(pump_until([&] { return runner->controller().state().window->page_shown; }));
    EXPECT_EQ(label(*runner, MenuItem::headline), "Quillon Dudo: stopped");  // no answer, no status
    gtk_menu_item_activate(runner->shell().item(MenuItem::quit));
    ASSERT_TRUE(pump_until([&] { return runner->controller().quitting(); }));
}

// The program itself in tray mode: its start line, and the restart as the new version when an
// upgrade replaces its file while it runs.
TEST_F(TrayWindowTest, TheProgramRestartsAsTheNewVersionWhenItsFileIsReplaced) {
    const std::string program = world.dir / "app/quillon-dudo-app";
    std::filesystem::create_directories(world.dir / "app");
    std::filesystem::copy_file(QUIL_APP_PROGRAM, program);
    ::chmod(program.c_str(), 0755);
    platform::SpawnSpec spec;
    spec.program = program;
    spec.args = {"--tray"};
    spec.env_additions = {{"HOME", world.dir / "home"}, {"XDG_STATE_HOME", world.dir / "state"},
                          {"QUIL_DATA_DIR", world.dir.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    // A key file that an earlier version left when it ended during the password prompt.
    const std::string stale = world.dir / "state/Quillon Dudo/quillon-edge-key-4242-987654321";
    std::filesystem::create_directories(world.dir / "state/Quillon Dudo");
    write_file(stale, "quil-key-left0123456789\n");
    spec.stdout_mode = platform::ChildStream::Null;
    spec.stderr_mode = platform::ChildStream::Null;
    auto child = platform::system_launcher().spawn(spec);
    ASSERT_TRUE(child.has_value());
    const std::string log = world.dir / "state/Quillon Dudo/app.log";
    const std::string started = "started: Quillon Dudo app 0.7.5 (process " + std::to_string((*child)->pid()) +
                                "), arguments --tray\n";
    auto count = [&](const std::string& piece) {
        const std::string text = exists(log) ? read_file(log) : "";
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
        return n;
    };
    // The line comes once the program has taken its file's time and size.
    ASSERT_TRUE(pump_until([&] { return count(started) == 1; })) << (exists(log) ? read_file(log) : "");
    EXPECT_FALSE(exists(stale));  // removed at start

    // The upgrade puts a new file in its place (a new inode, another time).
    const std::string next = world.dir / "app/.next";
    std::filesystem::copy_file(QUIL_APP_PROGRAM, next);
    ::chmod(next.c_str(), 0755);
    std::filesystem::last_write_time(next, std::filesystem::last_write_time(program) + 1s);
    std::filesystem::rename(next, program);
    ASSERT_TRUE(pump_until([&] { return count(started) == 2; })) << read_file(log);
    EXPECT_EQ(count("the program file was replaced (an upgrade): restarting as the new version\n"), 1u);
    // The new version is the session's app again, not a second start that hands over and ends:
    // a later start hands over to it.
    platform::SpawnSpec later = spec;
    later.args = {};
    auto second = platform::system_launcher().spawn(later);
    ASSERT_TRUE(second.has_value());
    (void)(*second)->wait();
    ASSERT_TRUE(pump_until([&] { return count("another start of the app handed over: the window opens\n") == 1; }))
        << read_file(log);
    EXPECT_EQ(count("already running in this session: its window opens\n"), 1u) << read_file(log);
    (void)(*child)->kill(SIGTERM);
    (void)(*child)->wait();
}

// One app per session: a later start hands over to the running one and ends, so no second icon
// appears; without "--tray" the running app opens its window.
TEST_F(TrayWindowTest, ASecondStartHandsOverToTheRunningApp) {
    auto launch = [&](std::vector<std::string> args) {
        platform::SpawnSpec spec;
        spec.program = QUIL_APP_PROGRAM;
        spec.args = std::move(args);
        spec.env_additions = {{"HOME", world.dir / "home"}, {"XDG_STATE_HOME", world.dir / "state"},
                              {"QUIL_DATA_DIR", world.dir.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        spec.stdout_mode = platform::ChildStream::Null;
        spec.stderr_mode = platform::ChildStream::Null;
        auto child = platform::system_launcher().spawn(spec);
        EXPECT_TRUE(child.has_value());
        return std::move(*child);
    };
    const std::string log = world.dir / "state/Quillon Dudo/app.log";
    auto has = [&](const std::string& piece) {
        return exists(log) && read_file(log).find(piece) != std::string::npos;
    };
    auto first = launch({"--tray"});
    ASSERT_TRUE(pump_until([&] { return has("(process " + std::to_string(first->pid()) + "), arguments --tray\n"); }));

    // The session's autostart while it runs: nothing to do.
    auto again = launch({"--tray"});
    const auto again_status = again->wait();
    ASSERT_TRUE(again_status.has_value());
    EXPECT_EQ(*again_status, 0) << "raw wait status";
    EXPECT_TRUE(has("already running in this session: nothing more to do\n")) << read_file(log);

    // From the applications menu: the running app opens its window.
    auto menu = launch({});
    const auto menu_status = menu->wait();
    ASSERT_TRUE(menu_status.has_value());
    EXPECT_EQ(*menu_status, 0);
    EXPECT_TRUE(has("already running in this session: its window opens\n")) << read_file(log);
    ASSERT_TRUE(pump_until([&] { return has("another start of the app handed over: the window opens\n"); }))
        << read_file(log);
    const auto first_now = first->try_wait();
    EXPECT_TRUE(first_now.has_value() && !first_now->has_value()) << "the first app ended";
    (void)first->kill(SIGTERM);
    (void)first->wait();
}

}  // namespace
}  // namespace quil::app
