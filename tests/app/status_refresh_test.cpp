/*
 * Tests the refresh step that reads the status, update and activity files from a public folder and
 * passes the result to a host: tray, page scripts, window, log and program restart. The fixture
 * pairs refresh_status with a recording host, a clock the tests advance and a temporary folder. A
 * test writes files, moves the time, refreshes, and then looks at what the host received and what
 * RefreshState kept. That state carries over from one refresh to the next, so the order of the
 * steps inside a test matters. The last test checks the page's note and button flags without the
 * fixture.
 */
#include "status/status_refresh.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../fakes/fake_clock.hpp"
#include "../fakes/temp_dir.hpp"
#include "records/json/reader.hpp"
#include "records/json/value.hpp"
#include "sealing/rfc3339.hpp"

namespace quil::app {
namespace {

using namespace std::chrono_literals;

// Keeps every call in order, so a test can compare what one refresh asked for with what the next
// one did. launchd is the answer to the next probe; a test sets it before calling run().
struct FakeHost final : RefreshHost {
    LaunchdState launchd = LaunchdState::Running;
    std::vector<std::uint64_t> probes;
    std::vector<std::string> scripts;
    std::vector<std::string> log;
    int shown = 0;
    // A copy of the parts that the tests compare, so an entry can still be read after the refresh
    // that sent it has returned.
    struct Tray {
        std::string title;
        bool busy;
        std::optional<std::string> progress;
        std::optional<std::string> notice;
    };
    std::vector<Tray> trays;
    std::vector<std::pair<std::string, bool>> execs;

    LaunchdState probe_service_state(std::uint64_t max_age) override {
        probes.push_back(max_age);
        return launchd;
    }
    void update_tray(const TrayView& v) override {
        // The notice is reduced to its text, and a missing one stays nullopt, so a test can tell
        // "no notice" from a notice with other words.
        trays.push_back({v.summary.title, v.busy, v.progress_text,
                         v.notice ? std::optional(v.notice->text) : std::nullopt});
    }
    void run_page_script(const std::string& s) override { scripts.push_back(s); }
    void show_window() override { ++shown; }
    void write_app_log(std::string_view t) override { log.emplace_back(t); }
    std::string exec_program(const std::string& path, bool tray_only) override {
        execs.emplace_back(path, tray_only);
        // An error text plays a restart that failed. The refresh then carries on, which lets one
        // test see several attempts.
        return "Permission denied";
    }
};

class Refresh : public ::testing::Test {
  public:
    // Fixes the local zone to UTC, because the page shows times as local text, and creates the
    // folder that write() needs. cfg holds pointers to clock and stamp, so a change to either one
    // reaches the next refresh without touching cfg again.
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        ::mkdir(pub.c_str(), 0755);
        cfg.public_folder = pub;
        cfg.updates_offered = true;  // a build with an update key
        cfg.clock = &clock;
        cfg.stamp = &stamp;
    }
    // Replaces the whole file, as an ofstream opened this way truncates it. The name is relative
    // to the public folder, and a leading "../" reaches the temporary folder above it.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(pub + "/" + name, std::ios::binary) << text;
    }
    // A fresh status of a running service, written now.
    void status(const std::string& members = "") {
        // members is placed right behind the closing quote of updatedAt, so it must be empty or
        // start with a comma, as in ,"taskCap":4. The time comes from the fake clock, so a test
        // that advances the clock has to call this again to keep the status fresh.
        write("status.json", R"({"state":"ready","serving":true,"updatedAt":")" +
                                 sealing::rfc3339_text(clock.system_now()) + "\"" + members + "}");
    }
    void run(bool force) { refresh_status(st, host, cfg, force); }
    // The page state of the last push.
    json::Value last_state() {
        // Searches from the newest script backwards, because other scripts, such as
        // k_open_setup_script, can land in the same list after a push.
        for (auto it = host.scripts.rbegin(); it != host.scripts.rend(); ++it) {
            const std::string prefix = "window.ql&&window.ql.render(";
            if (it->rfind(prefix, 0) == 0) {
                // Cuts off the prefix and the closing parenthesis: from render({"a":1}) the text
                // {"a":1} is left. The minus 1 is that parenthesis, so this has to change if the
                // call ever ends differently, for example with a semicolon.
                auto v = json::parse_json_text(it->substr(prefix.size(), it->size() - prefix.size() - 1));
                EXPECT_TRUE(v);
                return *v;
            }
        }
        ADD_FAILURE() << "nothing pushed";
        return {};
    }
    std::size_t pushes() const {
        std::size_t n = 0;
        // With a start position of 0, rfind can match only at the beginning, so the comparison
        // adds 1 for a page push and 0 for another script.
        for (const auto& s : host.scripts) n += s.rfind("window.ql&&window.ql.render(", 0) == 0;
        return n;
    }
    void open_window() {
        // The page counts as shown already, and with last_page_json emptied the next refresh has
        // nothing equal to compare with and pushes.
        st.window = RefreshWindow{clock.steady_now(), true};
        st.last_page_json.clear();
    }
    void start_action(AdminAction kind, std::uint8_t value = 0) {
        // An empty finished_at means that the system prompt is still open. Tests fill it in by
        // hand to play the approval.
        st.pending = PendingAction{clock.steady_now(), std::nullopt, kind, value};
    }

    testing::TempDir dir;
    // Must stay below dir: members are built in the order of their declaration, and this path is
    // made from dir.
    std::string pub = dir / "public";
    testing::FakeClock clock;
    ExecutableStamp stamp;
    FakeHost host;
    RefreshConfig cfg;
    RefreshState st;
};

// An idle refresh accepts an older probe answer and is due again after 3 s. A forced refresh, an
// open window and a pending action each ask with age 0, and the last two also shorten the interval
// to 1 s.
TEST_F(Refresh, CadenceAndLaunchdAge) {
    status();
    run(false);
    EXPECT_EQ(host.probes.back(), k_probe_reuse_s);
    EXPECT_EQ(st.refresh_due, clock.steady_now() + 3s);
    EXPECT_TRUE(host.scripts.empty());  // no window, no page
    run(true);
    EXPECT_EQ(host.probes.back(), 0u);
    open_window();
    run(false);
    EXPECT_EQ(host.probes.back(), 0u);
    EXPECT_EQ(st.refresh_due, clock.steady_now() + 1s);
    // With the window gone, the pending action alone has to keep the quick pace. No update.json
    // exists, so the check stays unconfirmed and the tray stays busy.
    st.window.reset();
    start_action(AdminAction::Check);
    run(false);
    EXPECT_EQ(host.probes.back(), 0u);
    EXPECT_EQ(st.refresh_due, clock.steady_now() + 1s);
    EXPECT_EQ(host.trays.back().title, "Serving");
    EXPECT_TRUE(host.trays.back().busy);
}

TEST_F(Refresh, TheServicesTechnicalWordsGoToTheLogOncePerChange) {
    const std::string raw = "Cannot reach Quillon: register HTTP 503: {}";
    write("status.json", R"({"state":"offline","phase":"offline","activity":")" + raw +
                             R"(","updatedAt":")" + sealing::rfc3339_text(clock.system_now()) + "\"}");
    open_window();
    run(true);
    // Meets the same raw text again and must not log it twice, even though the refresh is forced.
    run(true);
    EXPECT_EQ(host.log, std::vector<std::string>{"the service says: " + raw});
    const json::Value page = last_state();
    EXPECT_EQ(*page.get("activity")->as_string(),
              "Cannot reach Quillon: Quillon's service is not answering properly right now.");
    status();
    run(true);
    EXPECT_EQ(host.log.size(), 1u);  // plain again: nothing more to log
}

// Nothing changes between the first three refreshes, so they give one push. Forcing sends an equal
// page again, which makes 2, and the new activity line changes the recent list, so an unforced
// refresh makes it 3.
TEST_F(Refresh, PushesOnlyChangesUnlessForced) {
    status();
    open_window();
    run(true);
    run(false);
    run(false);
    EXPECT_EQ(pushes(), 1u);
    run(true);
    EXPECT_EQ(pushes(), 2u);
    write("activity.log", "2026-03-05T10:00:00Z state: ready\n");
    run(false);
    EXPECT_EQ(pushes(), 3u);
    EXPECT_EQ(last_state().get("recent")->as_array()->size(), 1u);
}

TEST_F(Refresh, PageStateInItsOrder) {
    // facts.version takes 0.7.4 from here, while app.version is 0.7.5 and does not come from the
    // status. taskCap becomes tasks.cap; taskSlots is not given and must appear as null, not as 0.
    status(R"(,"environment":"staging","version":"0.7.4","deviceId":"d1","tasksCompleted":3,)"
           R"("models":[{"modelId":"m1","taskType":"summary"}],"localApi":"http://127.0.0.1:9","taskCap":4,)"
           R"("activity":"Serving <b>m1</b>")");
    write("update.json", R"({"autoUpdate":false,"checkedAt":"bad","outcome":"failed"})");
    write("activity.log", "2026-03-05T10:00:00Z state: offline\n");
    open_window();
    run(true);
    std::string json;
    for (const auto& s : host.scripts) json = s;
    // Compares the complete text, so the order of the keys and the difference between null and an
    // empty string are fixed too. A field that is added or moved needs this text changed with it.
    EXPECT_EQ(json,
              "window.ql&&window.ql.render("
              R"({"tone":"ok","title":"Serving","activity":"Serving <b>m1</b>","hint":"","progress":null,)"
              R"("running":true,"canStart":false,"canStop":true,"canReset":true,"canSetup":true,"setup":false,)"
              R"("stopLabel":"Stop","note":"A stop is clean: nothing in progress is lost.","pending":null,)"
              R"("pendingText":null,"notice":null,"facts":{"completed":3,"failed":0,"model":"m1","runsOn":"",)"
              R"("environment":"staging","registered":"","version":"0.7.4","device":"d1",)"
              R"("localApi":"http://127.0.0.1:9","localApiAuth":false,"taskType":"summary",)"
              R"("maxInputTokens":null,"parallel":"","taskSlots":null},"tasks":{"cap":4,"canSet":true},)"
              R"("aside":{"level":0,"canSet":true,"lines":""},"app":{"version":"0.7.5","os":"linux"},)"
              R"("update":{"auto":false,"summary":"Last check ?: failed","offered":true,"warn":true,"canToggle":true,)"
              R"("canCheck":true},"recent":[{"time":"5 Mar 10:00","text":"Cannot reach Quillon","tone":"warn"}]}))");
}

// A build without an update key: no update controls, and the card says where updates come from.
TEST_F(Refresh, WithoutAnUpdateKeyTheUpdateCardSaysThePackageManager) {
    cfg.updates_offered = false;
    // The file asks for automatic updates, yet all three flags must stay false: updates_offered
    // wins over what update.json says.
    write("update.json", R"({"autoUpdate":true})");
    open_window();
    run(true);
    auto v = last_state();
    const json::Value* update = v.get("update");
    EXPECT_EQ(update->get("offered")->as_bool(), false);
    EXPECT_EQ(update->get("canToggle")->as_bool(), false);
    EXPECT_EQ(update->get("canCheck")->as_bool(), false);
    EXPECT_EQ(*update->get("summary")->as_string(), k_package_manager_updates);
}

TEST_F(Refresh, StartFromClickToConfirmation) {
    write("status.json", "{}");  // not live yet
    host.launchd = LaunchdState::NotLoaded;
    open_window();
    start_action(AdminAction::Start);
    run(true);
    EXPECT_EQ(host.trays.back().progress, "Starting (0 s)\u2026");
    auto v = last_state();
    EXPECT_EQ(*v.get("pending")->as_string(), "start");
    // While an action is pending, the page offers no second one and no change of settings. The key
    // form is the exception and stays available.
    for (const char* flag : {"canStart", "canStop", "canReset"})
        EXPECT_EQ(v.get(flag)->as_bool(), false) << flag;
    EXPECT_EQ(v.get("canSetup")->as_bool(), true);
    EXPECT_EQ(v.get("update")->get("canToggle")->as_bool(), false);
    EXPECT_EQ(v.get("update")->get("canCheck")->as_bool(), false);
    EXPECT_EQ(v.get("tasks")->get("canSet")->as_bool(), false);
    EXPECT_EQ(v.get("aside")->get("canSet")->as_bool(), false);

    clock.advance(2s);
    run(false);
    EXPECT_EQ(host.trays.back().progress,
              "Waiting for your approval in the system prompt (2 s)\u2026");
    // The approval comes at 2 s, but the text keeps counting from the click, so 7 s later it reads
    // 9 s. Running alone does not end the action; only the fresh status written afterwards does.
    st.pending->finished_at = clock.steady_now();
    host.launchd = LaunchdState::Running;
    clock.advance(7s);
    run(true);  // running, but no fresh status yet
    ASSERT_TRUE(st.pending);
    EXPECT_EQ(host.trays.back().progress,
              "Starting: the service checks this machine and registers (9 s)\u2026");
    status();
    run(false);
    EXPECT_FALSE(st.pending);
    EXPECT_FALSE(host.trays.back().busy);
}

TEST_F(Refresh, UnconfirmedActionGivesUpWithANotice) {
    status();
    // launchd keeps answering Running, so the stop is never confirmed. It is still pending at 90 s
    // and given up at 91 s.
    start_action(AdminAction::Stop);
    st.pending->finished_at = clock.steady_now();
    clock.advance(90s);
    // Written again after each jump of the clock, because a status more than 60 s old no longer
    // counts as live.
    status();
    run(false);
    ASSERT_TRUE(st.pending);
    clock.advance(1s);
    status();
    run(false);
    EXPECT_FALSE(st.pending);
    ASSERT_TRUE(st.notice);
    EXPECT_TRUE(st.notice->is_error);
    EXPECT_EQ(host.trays.back().notice, std::string(k_gave_up_notice));
    clock.advance(29s);
    status();
    run(false);
    EXPECT_TRUE(host.trays.back().notice);
    clock.advance(1s);
    status();
    run(false);
    EXPECT_FALSE(host.trays.back().notice);
    EXPECT_TRUE(st.notice);  // not removed, only no longer shown
}

TEST_F(Refresh, ConfirmationsByKind) {
    struct Case {
        std::string label;
        AdminAction kind;
        std::uint8_t value;
        // Receives the fixture so that a row can use write(), status() and the clock. It runs
        // after the clock has moved, so the times it writes are relative to that later moment.
        std::function<void(Refresh&)> files;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"updates on", AdminAction::Updates, 1, [](Refresh& t) { t.write("update.json", R"({"autoUpdate":true})"); }, true},
        {"updates on, file says off", AdminAction::Updates, 1, [](Refresh& t) { t.write("update.json", R"({"autoUpdate":false})"); }, false},
        {"updates off, no file", AdminAction::Updates, 0, [](Refresh&) {}, false},
        {"check 1 s before the click", AdminAction::Check, 0, [](Refresh& t) {
             // The click was 10 s ago, so this time lies 1 s before it. That is still accepted as
             // the requested check, while 2 s before the click is not.
             t.write("update.json", "{\"checkedAt\":\"" + sealing::rfc3339_text(t.clock.system_now() - 10s - 1s) + "\"}"); }, true},
        {"check 2 s before the click", AdminAction::Check, 0, [](Refresh& t) {
             t.write("update.json", "{\"checkedAt\":\"" + sealing::rfc3339_text(t.clock.system_now() - 10s - 2s) + "\"}"); }, false},
        {"check unreadable time", AdminAction::Check, 0, [](Refresh& t) { t.write("update.json", R"({"checkedAt":"now"})"); }, false},
        {"tasks automatic, no cap", AdminAction::Tasks, 0, [](Refresh& t) { t.status(); }, true},
        {"tasks 4, cap 4", AdminAction::Tasks, 4, [](Refresh& t) { t.status(R"(,"taskCap":4)"); }, true},
        {"tasks 4, cap 2", AdminAction::Tasks, 4, [](Refresh& t) { t.status(R"(,"taskCap":2)"); }, false},
        {"aside 1 in force", AdminAction::Aside, 1, [](Refresh& t) {
             // These six fractions have to match aside_preset(1) for the level to read as 1, so a
             // change to the preset needs this row changed too.
             t.status(R"(,"ownerLines":{"cpuOthersMaxFraction":0.3,"cpuTotalMaxFraction":0.75,"gpuOthersMaxFraction":0.1,"fanMaxFraction":0.65,"memoryFreeMinFraction":0.15,"gpuBusyMaxFraction":0.6})"); }, true},
        {"aside 1 not yet", AdminAction::Aside, 1, [](Refresh& t) { t.status(); }, false},
        {"setup after 10 s", AdminAction::Setup, 0, [](Refresh& t) { t.status(); }, true},
        {"reset not live", AdminAction::Reset, 0, [](Refresh& t) { t.write("status.json", "{}"); }, false},
    };
    for (const auto& c : cases) {
        // Drops the pending action and any notice of the row before. status.json stays in the
        // folder from row to row, so a row that depends on it writes its own.
        st = RefreshState{};
        start_action(c.kind, c.value);
        clock.advance(10s);
        st.pending->finished_at = clock.steady_now();
        if (c.kind == AdminAction::Setup) clock.advance(5s);
        c.files(*this);
        run(true);
        // A confirmed action is removed from the state, so an empty pending is the sign of
        // confirmation.
        EXPECT_EQ(!st.pending.has_value(), c.confirmed) << c.label;
        ::unlink((pub + "/update.json").c_str());
    }
    // The key change waits 5 s after approval even when the service looks ready at once.
    st = RefreshState{};
    start_action(AdminAction::Setup);
    st.pending->finished_at = clock.steady_now();
    status();
    clock.advance(4s);
    run(true);
    EXPECT_TRUE(st.pending);
}

TEST_F(Refresh, ProgressAndNoticeTexts) {
    const auto t0 = clock.steady_now();
    PendingAction p{t0, std::nullopt, AdminAction::Aside, 1};
    // Seconds are cut, not rounded: 1499 ms and 1500 ms both read 1 s. Only the wording changes,
    // at exactly 1500 ms.
    EXPECT_EQ(progress_text(p, t0 + 1499ms), "Saving (1 s)\u2026");
    EXPECT_EQ(progress_text(p, t0 + 1500ms), "Waiting for your approval in the system prompt (1 s)\u2026");
    p.finished_at = t0 + 3s;
    EXPECT_EQ(progress_text(p, t0 + 12s), "Saved; the service applies it within 20 s (12 s)\u2026");
    PendingAction later{t0 + 5s, std::nullopt, AdminAction::Stop, 0};
    EXPECT_EQ(progress_text(later, t0), "Stopping (0 s)\u2026");  // clock before the start

    const Notice info{"Saved.", t0, false};
    EXPECT_TRUE(notice_is_fresh(info, t0 + 9999ms));
    EXPECT_FALSE(notice_is_fresh(info, t0 + 10s));
    // Shown at 1 s, so at 30 s it is 29 s old and still fresh, and at 31 s it reaches the limit of
    // 30 s. A notice that is no error has 10 s.
    const Notice error{"Failed.", t0 + 1s, true};
    EXPECT_TRUE(notice_is_fresh(error, t0));  // cannot be measured
    EXPECT_TRUE(notice_is_fresh(error, t0 + 30s));
    EXPECT_FALSE(notice_is_fresh(error, t0 + 31s));
}

TEST_F(Refresh, LateShowAndKeyForm) {
    status();
    // The window exists but its page is not shown yet. At exactly 2 s the refresh still waits; 1
    // ms later it shows the window and sets page_shown, which keeps the next refresh from showing
    // it a second time.
    st.window = RefreshWindow{clock.steady_now(), false};
    st.ask_key = true;
    clock.advance(2s);
    run(false);
    EXPECT_EQ(host.shown, 0);
    EXPECT_TRUE(st.ask_key);  // the page is not shown yet
    clock.advance(1ms);
    run(false);
    EXPECT_EQ(host.shown, 1);
    EXPECT_TRUE(st.window->page_shown);
    run(false);
    EXPECT_EQ(host.shown, 1);
    EXPECT_FALSE(st.ask_key);
    EXPECT_EQ(host.scripts.back(), std::string(k_open_setup_script));
}

TEST_F(Refresh, RestartsWhenTheProgramFileIsReplaced) {
    const std::string program = dir / "quillon-dudo-app";
    write("../quillon-dudo-app", "v1");
    ASSERT_TRUE(stamp.record(program));
    status();
    run(false);
    EXPECT_TRUE(host.execs.empty());

    // The size goes from 2 to 9 bytes while the stamp still describes the old file, and that
    // difference triggers the restart.
    std::ofstream(program, std::ios::binary) << "version 2";  // another size
    run(false);
    ASSERT_EQ(host.execs.size(), 1u);
    // The flag is true because no window is open; it tells the new program to come back in the
    // tray only.
    EXPECT_EQ(host.execs[0], std::make_pair(program, true));
    EXPECT_EQ(host.log.back(),
              "the program file was replaced (an upgrade): restarting as the new version");
    EXPECT_EQ(host.trays.size(), 2u);  // the failed restart leaves the refresh going on

    open_window();
    run(false);
    EXPECT_EQ(host.execs.back(), std::make_pair(program, false));  // tried again, window open

    ::unlink(program.c_str());  // being replaced
    // A missing file does not count as a replaced one, so the number of attempts stays at 2.
    run(false);
    EXPECT_EQ(host.execs.size(), 2u);

    // Same size, other modification time.
    std::ofstream(program, std::ios::binary) << "v1";
    // Makes the present file the known one, so that the modification time set below is the only
    // difference. UTIME_OMIT leaves the access time as it is.
    ASSERT_TRUE(stamp.record(program));
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
    run(false);
    EXPECT_EQ(host.execs.size(), 3u);
    // Without a recorded stamp there is nothing to compare with, so the file that still differs
    // causes no further attempt.
    stamp.clear();
    run(false);
    EXPECT_EQ(host.execs.size(), 3u);
}

}  // namespace
}  // namespace quil::app

namespace quil::app {
namespace {

TEST(PageControls, NoteAndFlagsFollowTheSummary) {
    struct Case {
        std::string label;
        bool running, changing, needs_key;
        std::string note;
        bool start, stop, reset, tasks;
    };
    // The first row is running and changing at once: changing wins and turns all four flags off. A
    // missing key removes the note and Reset but keeps Stop. The last column stands for both the
    // task and the aside setting.
    const std::vector<Case> cases = {
        {"changing", true, true, false, "Start and Stop are available again once this has finished.", false, false, false, false},
        {"needs a key", true, false, true, "", false, true, false, true},
        {"running", true, false, false, "Stop sentence.", false, true, true, true},
        {"off", false, false, false, "It stays off until you press Start or this machine restarts.", true, false, true, true},
    };
    for (const auto& c : cases) {
        StatusSummary s;
        s.running = c.running;
        s.changing = c.changing;
        s.needsKey = c.needs_key;
        s.stopSentence = "Stop sentence.";
        EXPECT_EQ(page_note(s), c.note) << c.label;
        const PageActions a = page_controls(s, false);
        EXPECT_EQ(a.can_start, c.start) << c.label;
        EXPECT_EQ(a.can_stop, c.stop) << c.label;
        EXPECT_EQ(a.can_reset, c.reset) << c.label;
        EXPECT_EQ(a.can_set_tasks, c.tasks) << c.label;
        EXPECT_EQ(a.can_set_aside, c.tasks) << c.label;
        // These three do not follow the summary and stay true in every row.
        EXPECT_TRUE(a.can_setup && a.can_check && a.can_toggle_updates) << c.label;
        // "setup" asks the page for the key form only while the key form may open.
        const std::string json = build_page_state(s, a, {}, {}, system_clock().system_now());
        EXPECT_NE(json.find(c.needs_key ? R"("setup":true)" : R"("setup":false)"), std::string::npos);
    }
}

}  // namespace
}  // namespace quil::app
