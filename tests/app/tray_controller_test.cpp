// The tray mode's event handling without a toolkit: a shell that records what the tray and the
// window were told, workers whose results the test delivers, the stand-in service manager and
// the daemon's public files. What the person sees after each click, message and result.
#include <gtest/gtest.h>

#include <deque>

#include "fakes/fake_clock.hpp"
#include "setup_world.hpp"
#include "tray/tray_controller.hpp"

namespace quil::app {
namespace {

using testing::write_file;
using namespace std::chrono_literals;

// Each call is kept as plain data that the tests read back. Where a text may be returned, nullopt
// stands for success and a text for the error.
class RecordingShell final : public TrayShell {
  public:
    std::optional<std::string> build_tray(const MenuView& first, const DotPixels&) override {
        built = true;
        view = first;
        // A menu without a tick state counts as ticked at the start, while apply_menu leaves the
        // last tick as it was.
        ticks = item_state(first, MenuItem::updates).ticked.value_or(true);
        return std::nullopt;
    }
    void apply_menu(const MenuView& v) override {
        view = v;
        if (auto t = item_state(v, MenuItem::updates).ticked) ticks = *t;
    }
    void set_dot(const DotPixels& dot) override { dots.push_back(dot); }
    bool ticked(MenuItem) const override { return ticks; }
    void remove_tray() override { tray_removed = true; }
    std::optional<std::string> make_window() override {
        // Once set, window_error makes each later attempt fail, and neither window nor
        // windows_made changes.
        if (window_error) return window_error;
        window = true;
        ++windows_made;
        return std::nullopt;
    }
    void present_window() override { ++presented; }
    void show_window() override { ++shown; }
    void destroy_window() override { window = false; }
    void run_page_script(const std::string& s) override { scripts.push_back(s); }
    std::optional<std::string> open_folder(const std::string& p) override {
        opened.push_back(p);
        return std::nullopt;
    }
    void quit() override { quit_asked = true; }
    std::string exec_program(const std::string&, bool) override { return "not in tests"; }

    [[nodiscard]] std::string text(MenuItem i) const { return item_state(view, i).text; }
    [[nodiscard]] bool enabled(MenuItem i) const { return item_state(view, i).enabled; }

    MenuView view;
    bool built = false, ticks = true, tray_removed = false, window = false, quit_asked = false;
    int windows_made = 0, presented = 0, shown = 0;
    std::optional<std::string> window_error;
    std::vector<DotPixels> dots;
    std::vector<std::string> scripts, opened;
};

// Holds each started worker until the test runs it.
class HeldStarter final : public ActionStarter {
  public:
    // No thread is started. The test plays the worker by calling on_action_finished itself, so it
    // decides when a result arrives and what it is.
    void start_action(AdminAction kind, std::uint8_t value) override { started.push_back({kind, value, ""}); }
    void start_key_change(std::string key) override { started.push_back({AdminAction::Setup, 0, key}); }
    struct Started {
        AdminAction kind;
        std::uint8_t value;
        std::string key;
    };
    std::deque<Started> started;
};

class TrayControllerTest : public ::testing::Test, public testing::SetupWorld {
  protected:
    // The service state and status.json are written before the controller is built, so that its
    // first refresh finds a running, serving daemon. The probe's cache is dropped first, as it
    // outlives a test.
    TrayControllerTest() {
        forget_service_probe();
        write_file(control_state(), "running\n");
        publish("serving", "Answering requests.");
        TrayConfig cfg;
        cfg.refresh.public_folder = world.dir / "public";
        cfg.refresh.updates_offered = true;  // a build with an update key
        cfg.refresh.clock = &clock;
        cfg.refresh.stamp = &stamp;
        cfg.admin.tools = penv.tools;
        cfg.admin.env = &env;
        cfg.admin.clock = &clock;
        cfg.open_window_at_start = false;
        // Every refresh has the stand-in service manager's answer (a minute bounds a hang).
        cfg.probe_wait = std::chrono::minutes(1);
        tray = std::make_unique<TrayController>(cfg, shell, starter);
        tray->on_loop_start();
    }
    // Stamps the file with the fake clock's time, in UTC, so its age follows clock.advance and not
    // the real time. The texts go into the JSON without escaping and must contain no quotes or
    // backslashes.
    void publish(const std::string& phase, const std::string& activity) {
        char now[32];
        const std::time_t t = std::chrono::system_clock::to_time_t(clock.system_now());
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &tm);
        write_file(world.dir / "public/status.json",
                   R"({"state":"ready","phase":")" + phase + R"(","activity":")" + activity +
                       R"(","updatedAt":")" + now + R"("})");
    }
    // A refresh, which waits for the service manager's answer.
    void settle() { tray->on_page_message("ready"); }

    testing::FakeClock clock{std::chrono::system_clock::now()};
    ExecutableStamp stamp;
    RecordingShell shell;
    HeldStarter starter;
    // Declared last and so destroyed first: the controller was given the clock, the stamp, the
    // shell and the starter, which have to outlive it.
    std::unique_ptr<TrayController> tray;
};

TEST_F(TrayControllerTest, StartAndRefreshesDrawTheDotOnlyWhenItsToneChanges) {
    settle();
    EXPECT_TRUE(shell.built);
    EXPECT_EQ(shell.text(MenuItem::headline), "Quillon Dudo: serving");
    EXPECT_EQ(shell.text(MenuItem::activity), "Answering requests.");
    EXPECT_FALSE(shell.enabled(MenuItem::start));
    EXPECT_TRUE(shell.enabled(MenuItem::stop));
    // Counted after the first refresh; the two that follow, one asked for by the page and one by a
    // tick 5 s later, find the same tone and must add no dot.
    const std::size_t dots = shell.dots.size();
    tray->on_page_message("ready");
    clock.advance(5s);
    tray->on_tick();
    EXPECT_EQ(shell.dots.size(), dots);  // same tone: not drawn again
    EXPECT_EQ(shell.dots.back(), draw_tray_dot(k_tone_ok));
    // Without a window nothing is pushed into a page.
    EXPECT_TRUE(shell.scripts.empty());
}

TEST_F(TrayControllerTest, ActionsRefusedAcceptedAndTheirResults) {
    settle();
    tray->on_menu_click("start");  // it runs already
    tray->on_page_message("tasks:3");
    EXPECT_TRUE(starter.started.empty());
    EXPECT_FALSE(tray->state().pending);

    tray->on_menu_click("stop");
    ASSERT_EQ(starter.started.size(), 1u);
    EXPECT_EQ(starter.started[0].kind, AdminAction::Stop);
    ASSERT_TRUE(tray->state().pending);
    // The clock has not moved since the click, hence 0 s.
    EXPECT_EQ(shell.text(MenuItem::activity), "Stopping (0 s)…");
    EXPECT_EQ(shell.dots.back(), draw_tray_dot(k_tone_busy));
    for (MenuItem i : {MenuItem::start, MenuItem::stop, MenuItem::key, MenuItem::updates, MenuItem::check}) {
        EXPECT_FALSE(shell.enabled(i));
    }
    // A second one while the first waits on its prompt: refused.
    tray->on_page_message("updates:off");
    EXPECT_EQ(starter.started.size(), 1u);

    tray->on_action_finished(AdminAction::Stop, 0, ActionCancelled{});
    EXPECT_FALSE(tray->state().pending);
    EXPECT_EQ(shell.text(MenuItem::activity), "Cancelled. Nothing was changed.");
    // By 11 s the notice has run out, and the tick brings back the activity from status.json.
    clock.advance(11s);
    tray->on_tick();
    EXPECT_EQ(shell.text(MenuItem::activity), "Answering requests.");

    tray->on_menu_click("stop");
    tray->on_action_finished(AdminAction::Stop, 0, ActionFailed{"sudo: a password is required"});
    EXPECT_EQ(shell.text(MenuItem::activity), "Could not stop the service: sudo: a password is required");

    // Approved: pending until the service is seen stopped.
    clock.advance(31s);
    tray->on_menu_click("stop");
    // ActionDone says the command was carried out, not that the service has stopped, so the action
    // stays pending and the menu goes on showing it.
    tray->on_action_finished(AdminAction::Stop, 0, ActionDone{});
    ASSERT_TRUE(tray->state().pending);
    // rfind with position 0 tests for a prefix; what follows the bracket is left out of the
    // comparison.
    EXPECT_EQ(shell.text(MenuItem::activity).rfind("Stopping: it finishes what it is doing first (", 0), 0u);
    write_file(control_state(), "stopped\n");
    // status.json still says serving. The headline turns to stopped all the same, because the
    // service manager's answer outranks the file.
    settle();
    EXPECT_FALSE(tray->state().pending);
    EXPECT_EQ(shell.text(MenuItem::headline), "Quillon Dudo: stopped");
    EXPECT_TRUE(shell.enabled(MenuItem::start));
}

TEST_F(TrayControllerTest, TheKeyChange) {
    settle();
    tray->on_page_message("setup:");
    EXPECT_EQ(shell.text(MenuItem::activity), "Paste the operator key first. It starts with quil-key-.");
    // Together with the key accepted below this marks the shortest length: 15 characters are
    // refused, 16 are taken.
    tray->on_page_message(R"(setup:{"key":"quil-key-123456"})");
    EXPECT_EQ(shell.text(MenuItem::activity).rfind("That does not look like an operator key.", 0), 0u);
    EXPECT_TRUE(starter.started.empty());

    // In the raw string \n is two characters that the JSON parser turns into a line break; that
    // and the spaces are trimmed before the key is handed on.
    tray->on_page_message(R"(setup:{"key":"  quil-key-1234567\n"})");
    ASSERT_EQ(starter.started.size(), 1u);
    EXPECT_EQ(starter.started[0].kind, AdminAction::Setup);
    EXPECT_EQ(starter.started[0].key, "quil-key-1234567");
    tray->on_action_finished(AdminAction::Setup, 0, ActionFailed{"no agent"});
    EXPECT_EQ(shell.text(MenuItem::activity), "Could not store the operator key: no agent");
}

TEST_F(TrayControllerTest, WindowKeyFormLogsAndQuit) {
    settle();
    // The form cannot open until the page has loaded, so the click creates the window and
    // remembers the wish in ask_key; the page's ready message then opens the form and clears it,
    // so it opens once.
    tray->on_menu_click("key");
    EXPECT_TRUE(shell.window);
    EXPECT_TRUE(tray->state().ask_key);
    ASSERT_FALSE(shell.scripts.empty());
    // The window.ql&& in front keeps a script that arrives before the page has defined ql from
    // raising an error.
    EXPECT_EQ(shell.scripts.back().rfind("window.ql&&window.ql.render({", 0), 0u);
    tray->on_page_message("ready");
    EXPECT_EQ(shell.shown, 1);
    EXPECT_FALSE(tray->state().ask_key);
    EXPECT_EQ(shell.scripts.back(), "window.ql&&window.ql.openSetup()");
    // Open again: brought forward, nothing pushed.
    const std::size_t pushed = shell.scripts.size();
    tray->on_menu_click("headline");
    EXPECT_EQ(shell.presented, 1);
    EXPECT_EQ(shell.windows_made, 1);
    EXPECT_EQ(shell.scripts.size(), pushed);
    // The window has to be closed first: with one open, the next click would bring it forward
    // instead of trying to make one.
    tray->on_close_request();
    EXPECT_FALSE(tray->state().window);

    shell.window_error = "no display";
    tray->on_menu_click("open");
    EXPECT_EQ(shell.text(MenuItem::activity), "The window could not open. This menu still works.");

    // Opening the folder needs no window, so it works after the failure too.
    tray->on_page_message("logs");
    EXPECT_EQ(shell.opened, (std::vector<std::string>{world.dir / "public"}));

    tray->on_menu_click("quit");
    EXPECT_TRUE(shell.tray_removed);
    EXPECT_TRUE(shell.quit_asked);
    EXPECT_TRUE(tray->quitting());
}

}  // namespace
}  // namespace quil::app
