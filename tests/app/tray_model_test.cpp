// The tray's toolkit-free rules: the menu for each state, what each click asks for, the dot's
// pixels, the page's messages, which actions may start, the exact command of each, the notices of
// their ends, the service manager's answers, and the window's box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "helper/admin_helper.hpp"
#include "tray/admin_actions.hpp"
#include "tray/page_messages.hpp"
#include "tray/tray_controller.hpp"
#include "tray/tray_menu.hpp"

namespace quil::app {
namespace {

// Table-driven checks of functions that turn plain values into plain values, so none of them needs
// a display, a service or a password prompt. They follow one path: a menu click or a page message
// becomes an action with a small value, action_allowed gates that pair on the service's state,
// admin_command turns it into helper arguments, and outcome_notice words the way it ended. The
// menu view, the dot, the status answers and the window box are checked beside that path. The
// tests share no mutable state, so their order does not matter.
TEST(TrayMenu, ElevenItemsInOrderWithTheirFirstTextsAndSeparators) {
    std::vector<std::string> ids, texts, separated;
    // Ids, texts and separators are gathered in menu order and compared as whole lists, so an item
    // that is added, dropped or moved fails here even if its own fields are right.
    for (const auto& spec : menu_items()) {
        ids.emplace_back(spec.id);
        texts.emplace_back(spec.initial_text);
        if (spec.separator_after) separated.emplace_back(spec.id);
        EXPECT_EQ(spec.check_item, spec.id == "updates") << spec.id;
        // The lookup must lead back to the same item. If two items shared an id, at least one of
        // them would fail this line.
        EXPECT_EQ(menu_item_by_id(spec.id), spec.item);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"headline", "activity", "tasks", "open", "start", "stop",
                                             "key", "updates", "check", "logs", "quit"}));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Quillon Dudo", "Reading status…", "", "Open Quillon Dudo", "Start", "Stop",
                         "Change operator key…", "Install updates automatically",
                         "Check for updates now", "Open logs folder",
                         "Quit this menu (the service keeps running)"}));
    EXPECT_EQ(separated, (std::vector<std::string>{"tasks", "stop", "check"}));
    // Ids match by exact case, and an unknown id gives an empty result instead of some default
    // item.
    EXPECT_FALSE(menu_item_by_id("Headline"));
}

// The base state that the cases below copy and alter. It leaves auto_update unset, and the
// "serving" case still expects a tick, so the default of MenuInputs has to be true.
MenuInputs serving() {
    MenuInputs in;
    in.tooltip = "Quillon Dudo: serving";
    in.detail = "Answering requests.";
    in.task_line = "Tasks: 3 completed, 0 failed";
    in.stop_label = "Pause";
    in.running = true;
    in.tone = k_tone_ok;
    return in;
}

TEST(TrayMenu, WhatEachStateShows) {
    struct Case {
        const char* name;
        MenuInputs in;
        const char* activity;
        bool start, stop, key_updates_check;
        std::optional<bool> tick;
        std::uint8_t tone;
    };
    // Only the flag and the tone change here. The detail is kept, which is why the "stopped" case
    // still expects "Answering requests.": the activity row takes its words from the detail and
    // does not derive them from running.
    MenuInputs stopped = serving();
    stopped.running = false;
    stopped.tone = k_tone_off;
    // Still running, yet Start and Stop must both be off: a service in transition accepts neither,
    // while the key and update items stay usable.
    MenuInputs changing = serving();
    changing.changing = true;
    // Progress, notice and a cleared auto_update are set together so that precedence shows. The
    // row must read "Stopping (2 s)…", and the tick must be absent, which is different from false.
    MenuInputs pending = serving();
    pending.pending = true;
    pending.progress_text = "Stopping (2 s)…";
    pending.notice_text = "Cancelled. Nothing was changed.";
    pending.auto_update = false;
    // With nothing pending, the notice replaces the detail in the activity row. The item states
    // stay those of a stopped service, so Start can be clicked again after the failure.
    MenuInputs noticed = stopped;
    noticed.notice_text = "Could not start: exit 1";
    noticed.auto_update = false;
    const std::vector<Case> cases = {
        {"serving", serving(), "Answering requests.", false, true, true, true, k_tone_ok},
        {"stopped", stopped, "Answering requests.", true, false, true, true, k_tone_off},
        {"changing", changing, "Answering requests.", false, false, true, true, k_tone_ok},
        // Pending: the progress wins over a notice, the tick is left as the click made it, the
        // dot is busy.
        {"pending", pending, "Stopping (2 s)…", false, false, false, std::nullopt, k_tone_busy},
        {"notice", noticed, "Could not start: exit 1", true, false, true, false, k_tone_off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MenuView v = menu_view(c.in);
        EXPECT_EQ(item_state(v, MenuItem::headline).text, c.in.tooltip);
        EXPECT_EQ(v.tooltip, c.in.tooltip);
        EXPECT_EQ(item_state(v, MenuItem::activity).text, c.activity);
        EXPECT_EQ(item_state(v, MenuItem::tasks).text, c.in.task_line);
        // Stop takes its words from the inputs, here "Pause", while Start on the next line has a
        // fixed text whatever the state.
        EXPECT_EQ(item_state(v, MenuItem::stop).text, "Pause");
        EXPECT_EQ(item_state(v, MenuItem::start).text, "Start");
        EXPECT_EQ(item_state(v, MenuItem::start).enabled, c.start);
        EXPECT_EQ(item_state(v, MenuItem::stop).enabled, c.stop);
        for (MenuItem i : {MenuItem::key, MenuItem::updates, MenuItem::check}) {
            EXPECT_EQ(item_state(v, i).enabled, c.key_updates_check);
        }
        // These stay clickable even while an action is pending. The first three only look like
        // plain text: a click on them opens the window, as ClickRules checks.
        for (MenuItem i : {MenuItem::headline, MenuItem::activity, MenuItem::tasks, MenuItem::open,
                           MenuItem::logs, MenuItem::quit}) {
            EXPECT_TRUE(item_state(v, i).enabled);
        }
        EXPECT_EQ(item_state(v, MenuItem::updates).ticked, c.tick);
        EXPECT_EQ(v.tone, c.tone);
    }
}

TEST(TrayMenu, ClickRules) {
    struct Case {
        MenuItem item;
        // The state of the check mark after the toolkit has toggled it, not before. A click that
        // leaves Updates ticked therefore asks for value 1, on. The other items ignore it.
        bool ticked_after;
        ClickKind kind;
        AdminAction action;
        std::uint8_t value;
    };
    const std::vector<Case> cases = {
        {MenuItem::start, false, ClickKind::action, AdminAction::Start, 0},
        {MenuItem::stop, false, ClickKind::action, AdminAction::Stop, 0},
        {MenuItem::updates, true, ClickKind::action, AdminAction::Updates, 1},
        {MenuItem::updates, false, ClickKind::action, AdminAction::Updates, 0},
        {MenuItem::check, false, ClickKind::action, AdminAction::Check, 0},
    };
    for (const auto& c : cases) {
        const MenuClick click = menu_click(c.item, c.ticked_after);
        EXPECT_EQ(click.kind, c.kind);
        EXPECT_EQ(click.action, c.action);
        EXPECT_EQ(click.value, c.value);
    }
    // These clicks start no admin action, so only their kind is checked.
    EXPECT_EQ(menu_click(MenuItem::key, false).kind, ClickKind::ask_key);
    EXPECT_EQ(menu_click(MenuItem::logs, false).kind, ClickKind::open_logs);
    EXPECT_EQ(menu_click(MenuItem::quit, false).kind, ClickKind::quit);
    for (MenuItem i : {MenuItem::headline, MenuItem::activity, MenuItem::tasks, MenuItem::open}) {
        EXPECT_EQ(menu_click(i, false).kind, ClickKind::open_window);
    }
}

TEST(TrayDot, PixelsOfEveryTone) {
    // The position in this table is the tone number, so its order must match the tone constants.
    const Rgb colours[5] = {{64, 196, 90}, {138, 148, 150}, {236, 160, 32}, {96, 104, 100}, {36, 170, 222}};
    for (std::uint8_t tone = 0; tone < 5; ++tone) {
        SCOPED_TRACE(int(tone));
        const DotPixels px = draw_tray_dot(tone);
        auto pixel = [&](int row, int col) {
            // Pixels are stored row by row, 32 to a row, with four bytes each for red, green, blue
            // and alpha. Row 16, column 10 starts at (16 * 32 + 10) * 4 = 2088.
            const std::size_t i = static_cast<std::size_t>((row * 32 + col) * 4);
            return std::vector<int>{px[i], px[i + 1], px[i + 2], px[i + 3]};
        };
        // The disc does not reach the corners of the square. Their alpha must be 0, or the panel
        // would show a box around the dot.
        for (auto [r, c] : {std::pair{0, 0}, {0, 31}, {31, 0}, {31, 31}}) EXPECT_EQ(pixel(r, c)[3], 0);
        EXPECT_EQ(pixel(16, 16), (std::vector<int>{11, 15, 12, 255}));
        const Rgb t = colours[tone];
        EXPECT_EQ(pixel(16, 10), (std::vector<int>{t.r, t.g, t.b, 255}));
        // The slash runs from top right to bottom left: dark on that diagonal inside the disc,
        // the tone's colour on the other one outside the oval.
        EXPECT_EQ(pixel(8, 23), (std::vector<int>{11, 15, 12, 255}));
        EXPECT_EQ(pixel(8, 8), (std::vector<int>{t.r, t.g, t.b, 255}));
    }
    // A tone number beyond the table falls back to the off picture and must not index past the
    // colours.
    EXPECT_EQ(draw_tray_dot(9), draw_tray_dot(k_tone_off));
}

TEST(PageMessages, WhatEachTextAsksFor) {
    struct Case {
        const char* text;
        // Empty means that the text must be refused as a whole. The value is kept as an int so
        // that it compares as a number.
        std::optional<std::pair<AdminAction, int>> action;
    };
    // The refused rows mark the edges. A leading plus is accepted but a bare one is not, trailing
    // characters spoil a number, and a count such as 3 is well formed yet not on offer.
    // "tasks:256" matters most: cut down to eight bits it would become 0, which is an accepted
    // count.
    const std::vector<Case> cases = {
        {"start", {{AdminAction::Start, 0}}},   {"stop", {{AdminAction::Stop, 0}}},
        {"reset", {{AdminAction::Reset, 0}}},   {"check", {{AdminAction::Check, 0}}},
        {"updates:on", {{AdminAction::Updates, 1}}}, {"updates:off", {{AdminAction::Updates, 0}}},
        {"tasks:+8", {{AdminAction::Tasks, 8}}}, {"tasks:0", {{AdminAction::Tasks, 0}}},
        {"tasks:16", {{AdminAction::Tasks, 16}}}, {"aside:2", {{AdminAction::Aside, 2}}},
        {"aside:0", {{AdminAction::Aside, 0}}},
        {"tasks:3", std::nullopt}, {"tasks:256", std::nullopt}, {"tasks:-1", std::nullopt},
        {"tasks:", std::nullopt},  {"tasks:8x", std::nullopt},  {"tasks:+", std::nullopt},
        {"aside:255", std::nullopt}, {"aside:3", std::nullopt}, {"Start", std::nullopt},
        {"start ", std::nullopt},  {"updates", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto command = parse_page_message(c.text);
        if (!c.action) {
            EXPECT_FALSE(command);
            continue;
        }
        ASSERT_TRUE(command);
        const auto* a = std::get_if<PageAction>(&*command);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->kind, c.action->first);
        EXPECT_EQ(a->value, c.action->second);
    }
    EXPECT_TRUE(std::holds_alternative<PageReady>(*parse_page_message("ready")));
    EXPECT_TRUE(std::holds_alternative<PageOpenLogs>(*parse_page_message("logs")));

    // A setup message counts as a key change even when its body is broken. The key is then empty,
    // and key_change_notice answers an empty key with the request to paste one, so the person gets
    // a reply instead of silence. A good key arrives with its spaces and newline intact, because
    // trimming is a separate step.
    const std::vector<std::pair<const char*, const char*>> keys = {
        {R"(setup:{"key":" quil-key-abc\n"})", " quil-key-abc\n"},
        {"setup:", ""},
        {"setup:{not json", ""},
        {"setup:[1]", ""},
        {R"(setup:{"key":7})", ""},
        {R"(setup:{"other":"x"})", ""},
    };
    for (const auto& [text, key] : keys) {
        const auto command = parse_page_message(text);
        ASSERT_TRUE(command) << text;
        ASSERT_TRUE(std::holds_alternative<PageKeyChange>(*command)) << text;
        EXPECT_EQ(std::get<PageKeyChange>(*command).key, key) << text;
    }
}

TEST(AdminActions, WhichMayStart) {
    // The three flags are running, changing and needs_key, in that order. The last state is a
    // running service that still lacks its key.
    const ServiceFacts running{true, false, false}, stopped{false, false, false},
        changing{true, true, false}, needs_key{true, false, true};
    struct Case {
        AdminAction kind;
        std::uint8_t value;
        bool on_running, on_stopped, on_changing, on_needs_key;
    };
    // Start needs a service that is neither running nor changing, and Stop needs one that runs and
    // is not changing. A missing key blocks Reset but not Stop. Updates, Check and Setup do not
    // depend on the state. Tasks and Aside wait only for a change to end, but a value that is not
    // on offer, such as 3, is refused in all four states.
    const std::vector<Case> cases = {
        {AdminAction::Start, 0, false, true, false, false},
        {AdminAction::Stop, 0, true, false, false, true},
        {AdminAction::Reset, 0, true, true, false, false},
        {AdminAction::Updates, 1, true, true, true, true},
        {AdminAction::Check, 0, true, true, true, true},
        {AdminAction::Setup, 0, true, true, true, true},
        {AdminAction::Tasks, 4, true, true, false, true},
        {AdminAction::Tasks, 3, false, false, false, false},
        {AdminAction::Aside, 2, true, true, false, true},
        {AdminAction::Aside, 3, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(admin_action_name(c.kind)) + " " + std::to_string(c.value));
        EXPECT_EQ(action_allowed(c.kind, c.value, running), c.on_running);
        EXPECT_EQ(action_allowed(c.kind, c.value, stopped), c.on_stopped);
        EXPECT_EQ(action_allowed(c.kind, c.value, changing), c.on_changing);
        EXPECT_EQ(action_allowed(c.kind, c.value, needs_key), c.on_needs_key);
    }
}

// Each action is one verb of the admin helper (the polkit action the prompt names), run from its
// installed place; the sentence goes to app.log.
TEST(AdminActions, CommandsAndPrompts) {
    AdminEnv env;
    // A made-up path shows that the command takes the helper from the environment it is given and
    // not from a built-in place.
    env.helper = "/x/admin-helper";
    struct Case {
        AdminAction kind;
        std::uint8_t value;
        std::vector<std::string> argv;
        const char* prompt;
    };
    // Values become words here: Updates 1 turns into "on", while Tasks 16 stays a number in text.
    // Setup passes only its verb. The key is not among the arguments, which other processes on the
    // machine could read.
    const std::vector<Case> cases = {
        {AdminAction::Start, 0, {"start"}, "Quillon Dudo wants to start its background service."},
        {AdminAction::Stop, 0, {"stop"}, "Quillon Dudo wants to stop its background service."},
        {AdminAction::Reset, 0, {"reset"},
         "Quillon Dudo wants to reset its service and register it afresh."},
        {AdminAction::Updates, 1, {"settings", "auto-updates", "on"},
         "Quillon Dudo wants to turn automatic updates on."},
        {AdminAction::Updates, 0, {"settings", "auto-updates", "off"},
         "Quillon Dudo wants to turn automatic updates off."},
        {AdminAction::Check, 0, {"check-updates"},
         "Quillon Dudo wants to check for updates and install one if there is."},
        {AdminAction::Tasks, 16, {"settings", "tasks", "16"},
         "Quillon Dudo wants to change how many tasks it runs at once; the service restarts."},
        {AdminAction::Aside, 2, {"settings", "aside", "2"},
         "Quillon Dudo wants to change when it steps aside for your programs."},
        {AdminAction::Setup, 0, {"operator-key"},
         "Quillon Dudo wants to store the new operator key and restart its service."},
    };
    for (const auto& c : cases) {
        const AdminCommand command = admin_command(c.kind, c.value, env);
        EXPECT_EQ(command.argv, c.argv) << admin_action_name(c.kind);
        EXPECT_EQ(command.prompt, c.prompt);
        // The helper's path is kept apart from argv, which starts at the verb.
        EXPECT_EQ(command.programs, std::vector<std::string>{"/x/admin-helper"});
        // What the app asks for is what the helper accepts.
        EXPECT_TRUE(parse_helper_request(command.argv).has_value()) << admin_action_name(c.kind);
    }
}

// The six `configure` options of each step-aside level, as the helper passes them.
TEST(AdminActions, StepAsideLevels) {
    EXPECT_EQ(aside_arguments(0),
              (std::vector<std::string>{"--cpu-others-max-fraction", "0", "--cpu-total-max-fraction", "0",
                                        "--gpu-others-max-fraction", "0", "--fan-max-fraction", "0",
                                        "--memory-free-min-fraction", "0", "--gpu-busy-max-fraction", "0"}));
    // From this level to the next, the five maxima fall and the one minimum, free memory, rises
    // from 0.15 to 0.2. Both directions make the limits tighter, so raising all six numbers
    // together would not be a stricter level.
    EXPECT_EQ(aside_arguments(1),
              (std::vector<std::string>{"--cpu-others-max-fraction", "0.3", "--cpu-total-max-fraction", "0.75",
                                        "--gpu-others-max-fraction", "0.1", "--fan-max-fraction", "0.65",
                                        "--memory-free-min-fraction", "0.15", "--gpu-busy-max-fraction", "0.6"}));
    EXPECT_EQ(aside_arguments(2),
              (std::vector<std::string>{"--cpu-others-max-fraction", "0.15", "--cpu-total-max-fraction", "0.6",
                                        "--gpu-others-max-fraction", "0.05", "--fan-max-fraction", "0.5",
                                        "--memory-free-min-fraction", "0.2", "--gpu-busy-max-fraction", "0.4"}));
}

TEST(AdminActions, NoticesOfTheirEnds) {
    // Success gives no notice at all, so callers must expect an empty result and not an empty
    // text.
    EXPECT_FALSE(outcome_notice(AdminAction::Start, ActionDone{}));
    const auto cancelled = outcome_notice(AdminAction::Stop, ActionCancelled{});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->text, "Cancelled. Nothing was changed.");
    // A dismissed prompt was the person's own choice and is not flagged as an error.
    EXPECT_FALSE(cancelled->is_error);
    const auto failed = outcome_notice(AdminAction::Setup, ActionFailed{"no agent"});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "Could not store the operator key: no agent");
    EXPECT_TRUE(failed->is_error);
    // Each action says what could not be done, and the system's error numbers stay out.
    const std::pair<AdminAction, const char*> phrases[] = {
        {AdminAction::Start, "Could not start the service"},
        {AdminAction::Stop, "Could not stop the service"},
        {AdminAction::Reset, "Could not reset the service"},
        {AdminAction::Updates, "Could not change the update setting"},
        {AdminAction::Check, "Could not check for updates"},
        {AdminAction::Tasks, "Could not change how many tasks run at once"},
        {AdminAction::Aside, "Could not change when it steps aside"},
    };
    for (const auto& [kind, phrase] : phrases) {
        // The reason follows the phrase after a colon, and the trailing " (os error 2)" is cut off
        // while the words before it stay.
        EXPECT_EQ(outcome_notice(kind, ActionFailed{"it could not run: No such file or directory (os error 2)"})->text,
                  std::string(phrase) + ": it could not run: No such file or directory");
    }
}

TEST(AdminActions, KeyChecks) {
    EXPECT_EQ(key_change_notice(""), "Paste the operator key first. It starts with quil-key-.");
    const std::string refused =
        "That does not look like an operator key. It starts with quil-key- and has no spaces. Copy "
        "it again from Quillon and paste it here.";
    // The first key is refused for its length: the nine characters of the prefix plus six make 15,
    // and the key accepted below has 16. The others are long enough and fail for a space, capitals
    // in the prefix, a letter outside ASCII and a tab.
    for (const char* key : {"quil-key-123456", "quil-key-12345 67", "QUIL-KEY-1234567",
                            "quil-key-1234567\xc3\xa9", "quil-key-123\t4567"}) {
        EXPECT_EQ(key_change_notice(key), refused) << key;
    }
    EXPECT_FALSE(key_change_notice("quil-key-1234567"));
    // The check itself does not trim, so a pasted key has to go through trim_text first or its
    // spaces would get it refused.
    EXPECT_FALSE(key_change_notice(trim_text(" quil-key-1234567\n")));
}

// The exit code is read first. With 0 the output decides: only an active unit that is running
// counts as Running, and a unit between restarts or an empty answer is merely Loaded. With 3 or 4
// the unit is NotLoaded, whatever the text says. Other codes give Undetermined, so a failed
// question is not taken for a stopped service.
TEST(ServiceProbe, AnswersOfStatus) {
    const struct {
        int exit_code;
        const char* out;
        LaunchdState state;
    } cases[] = {
        {0, "x.service\n\tactive state = active (running)\n\tstate = running\n", LaunchdState::Running},
        {0, "x.service\n\tactive state = activating (auto-restart)\n\tstate = starting\n",
         LaunchdState::Loaded},
        {0, "", LaunchdState::Loaded},
        {3, "x.service\n\tstate = stopped\n", LaunchdState::NotLoaded},
        {3, "x.service\n\tstate = failed\n", LaunchdState::NotLoaded},
        {4, "", LaunchdState::NotLoaded},
        {69, "", LaunchdState::Undetermined},
        {1, "", LaunchdState::Undetermined},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_state_from_status(c.exit_code, c.out), c.state) << c.exit_code << c.out;
    }
}

// The expected numbers work in scaled units. The height is the display's less 120, held between
// 480 and 680. The box is centred, then raised by 40, and does not start before the origin. The
// position is multiplied by the scale at the end.
TEST(AppWindow, BoxOnTheMainDisplay) {
    struct Case {
        double scale, w, h, x0, y0;
        int height;
        long x, y;
    };
    // In the last row 2400 by 1500 at scale 1.5 is 1600 by 1000. The left gap is (1600 - 440) / 2
    // = 580, and (1920 + 580) * 1.5 = 3750, so the origin is given in scaled units while width and
    // height are in pixels. The top is ((1000 - 680) / 2 - 40) * 1.5 = 180.
    const std::vector<Case> cases = {
        {2, 2880, 900, 0, 0, 480, 1000, 0},     // 450 - 120 is raised to 480
        {1, 1920, 1800, 0, 0, 680, 740, 520},   // lowered to 680
        {1, 1280, 1024, 0, 0, 680, 420, 132},
        {1, 1280, 700, 0, 0, 580, 420, 20},
        {1, 300, 500, 100, 50, 480, 100, 50},   // never left of or above the origin
        {1.5, 2400, 1500, 1920, 0, 680, 3750, 180},
    };
    for (const auto& c : cases) {
        const WindowBox box = app_window_box(c.scale, c.w, c.h, c.x0, c.y0);
        // Width and height stay in scaled units: the first row has scale 2 and still expects 440.
        EXPECT_EQ(box.width, 440);
        EXPECT_EQ(box.height, c.height) << c.w << "x" << c.h;
        EXPECT_EQ(box.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(box.y, c.y) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace quil::app
