/*
 * Checks the functions that turn a published status, the launchd state and the current time into
 * the words a person reads: headline, activity, hint, facts, update line, local times and
 * percentages. They are called directly with a fixed "now", mostly from tables whose rows give an
 * input and the exact text expected, so rewording a text means changing its rows as well. Times
 * are shown in the local zone, which belongs to the whole process, so tests that format them set
 * the zone first through LocalZone.
 */
#include "status/status_texts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "sealing/rfc3339.hpp"
#include "status/local_time.hpp"
#include "status/plain_words.hpp"

namespace quil::app {
namespace {

// The local time zone for one test, as POSIX rules (no zone database needed).
class LocalZone {
  public:
    // tzset makes the C library take over the new TZ value. The sign in these rules is turned
    // round: CET-1 is one hour east of UTC and EST5 is five hours west.
    explicit LocalZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Goes back to UTC0 and not to the zone found before, so a test that needs another zone has to
    // name it itself. Objects with different zones must not overlap, because the last one built or
    // destroyed decides for all.
    ~LocalZone() {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
};

// The text must be a valid RFC 3339 time, as the parsed result is used without a check. Tests of
// unreadable times put the bad text into a status or update field instead.
Clock::SystemTime at(const char* text) {
    return *sealing::parse_rfc3339(text);
}

constexpr const char* k_now = "2026-03-05T12:00:00Z";

// A status 10 s older than k_now, well within the 60 s for which a status counts as live. All
// other fields keep their defaults, and a row changes only those it is about.
PublicStatus fresh(std::string state) {
    PublicStatus s;
    s.state = std::move(state);
    s.updatedAt = "2026-03-05T11:59:50Z";
    return s;
}

struct Expect {
    std::string title;
    std::string activity;
    std::string hint;
    bool running;
    bool changing;
    // Separate from running: launchd can report a running service whose status is missing or too
    // old, and then running is true and live is false.
    bool live;
    Tone tone;
};

// Uses EXPECT and not ASSERT, so one wrong field does not hide the others, and the label tells
// which row of a table failed.
void expect(const StatusSummary& s, const Expect& e, const std::string& label) {
    EXPECT_EQ(s.title, e.title) << label;
    EXPECT_EQ(s.activity, e.activity) << label;
    EXPECT_EQ(s.hint, e.hint) << label;
    EXPECT_EQ(s.running, e.running) << label;
    EXPECT_EQ(s.changing, e.changing) << label;
    EXPECT_EQ(s.live, e.live) << label;
    EXPECT_EQ(s.tone, e.tone) << label;
}

TEST(DescribeStatus, HeadlinesByStateAndLaunchd) {
    LocalZone zone("UTC0");
    using L = LaunchdState;
    // Takes the status by value, so a row changes its own copy, and wraps it in the optional that
    // describe_status expects.
    auto with = [](PublicStatus s, auto&& change) {
        change(s);
        return std::optional<PublicStatus>(std::move(s));
    };
    struct Case {
        std::string label;
        std::optional<PublicStatus> status;
        LaunchdState launchd;
        Expect want;
    };
    // A stopped status while launchd says Running depends on its age: at 5 s (11:59:55 against
    // 12:00:00) it reads Stopping, and at 6 s or with an unreadable time it reads Starting. With
    // no status at all, Loaded and Running give the same words, but only Loaded sets changing.
    const std::vector<Case> cases = {
        {"no status, undetermined", std::nullopt, L::Undetermined,
         {"Stopped", "No status published yet.",
          "Press Start, or install the quillon-dudo package if this computer does not have it yet.",
          false, false, false,
          Tone::Off}},
        {"no status, running", std::nullopt, L::Running,
         {"Starting", "The service is starting.", "", true, false, false, Tone::Busy}},
        {"no status, loaded", std::nullopt, L::Loaded,
         {"Starting", "The service is starting.", "", true, true, false, Tone::Busy}},
        {"no status, not loaded", std::nullopt, L::NotLoaded,
         {"Stopped", "The service is not running.", "Press Start to serve again.", false, false,
          false, Tone::Off}},
        {"serving, no activity, one model",
         with(fresh("ready"), [](PublicStatus& s) {
             // With no activity text, the sentence is put together from the model, the device and
             // the backend: "Serving m1 on Apple M2 Pro (coreml)".
             s.serving = true;
             s.models.push_back({"m1", "ready", std::nullopt, "summary"});
             s.gpuDevice = "Apple M2 Pro";
             s.gpuBackend = "coreml";
         }),
         L::Running,
         {"Serving", "Serving m1 on Apple M2 Pro (coreml)", "", true, false, true, Tone::Ok}},
        {"ready but not serving is paused", with(fresh("ready"), [](PublicStatus&) {}), L::Running,
         {"Paused", "paused", "", true, false, true, Tone::Idle}},
        {"degraded reads paused", with(fresh("degraded"), [](PublicStatus& s) { s.activity = "A."; }),
         L::Undetermined, {"Paused", "A.", "", true, false, true, Tone::Idle}},
        {"phase wins over state",
         with(fresh("ready"), [](PublicStatus& s) {
             // The state is "ready", but the phase decides both the title and the activity. The
             // hint is passed on as it is.
             s.phase = "cooling";
             s.hint = "Let it cool.";
         }),
         L::Running, {"Cooling down", "cooling", "Let it cool.", true, false, true, Tone::Idle}},
        {"failed, fresh", with(fresh("failed"), [](PublicStatus& s) { s.hint = "Check the disk."; }),
         L::Running, {"Could not start", "", "Check the disk.", true, false, true, Tone::Warn}},
        {"failed, not loaded",
         with(fresh("failed"), [](PublicStatus& s) { s.activity = "disk full"; }), L::NotLoaded,
         {"Stopped", "The last start failed. disk full", "Press Start to try again.", false, false,
          false, Tone::Off}},
        {"stopped with activity Stopped, not loaded",
         with(fresh("stopped"), [](PublicStatus& s) { s.activity = "Stopped"; }), L::NotLoaded,
         {"Stopped", "The service is not running.", "Press Start to serve again.", false, false,
          false, Tone::Off}},
        {"gave up while running, phase set",
         with(fresh("gave_up"), [](PublicStatus& s) { s.phase = "offline"; }), L::Running,
         {"Gave up", "The service gave up after repeated failures.",
          "Stop it, then start it again.", true, false, true, Tone::Warn}},
        {"gave up, undetermined",
         with(fresh("gave_up"), [](PublicStatus& s) { s.activity = "Gave up."; }), L::Undetermined,
         {"Stopped", "Gave up.", "Press Start to serve again.", false, false, false, Tone::Off}},
        {"stopped 5 s ago, running",
         with(fresh("stopped"), [](PublicStatus& s) { s.updatedAt = "2026-03-05T11:59:55Z"; }),
         L::Running,
         {"Stopping", "The service is finishing what it was doing.", "", true, false, false,
          Tone::Busy}},
        {"stopped 6 s ago, running",
         with(fresh("stopped"), [](PublicStatus& s) { s.updatedAt = "2026-03-05T11:59:54Z"; }),
         L::Running, {"Starting", "The service is starting.", "", true, false, false, Tone::Busy}},
        {"stopped, unreadable time, running",
         with(fresh("stopped"), [](PublicStatus& s) { s.updatedAt = "soon"; }), L::Running,
         {"Starting", "The service is starting.", "", true, false, false, Tone::Busy}},
        {"61 s old",
         with(fresh("ready"), [](PublicStatus& s) {
             // 11:58:59 is 61 s before now, one second over the limit, so the status is no longer
             // live. The 61 s are shown as 1 min, and the last known word, "serving", is kept in
             // the activity. running stays true because launchd says so.
             s.serving = true;
             s.updatedAt = "2026-03-05T11:58:59Z";
         }),
         L::Running,
         {"Not responding", "No status update for 1 min. It was: serving",
          "If this keeps up, stop the service and start it again.", true, false, false,
          Tone::Warn}},
        {"60 s old is fresh",
         with(fresh("ready"), [](PublicStatus& s) {
             // Exactly 60 s old is the last moment at which a status still counts as live.
             s.serving = true;
             s.updatedAt = "2026-03-05T11:59:00Z";
         }),
         L::Running, {"Serving", "serving", "", true, false, true, Tone::Ok}},
        {"ahead of now is fresh",
         with(fresh("offline"), [](PublicStatus& s) { s.updatedAt = "2026-03-05T13:00:00Z"; }),
         L::Running, {"Offline", "offline", "", true, false, true, Tone::Warn}},
        {"3 hours old, undetermined",
         with(fresh("registering"), [](PublicStatus& s) {
             // Three hours are given as 180 min; minutes are not turned into hours. With a status
             // this old and launchd undetermined, nothing shows that the service runs, so running
             // is false.
             s.updatedAt = "2026-03-05T09:00:00Z";
             s.activity = "Registering.";
         }),
         L::Undetermined,
         {"Not responding", "No status update for 180 min. It was: Registering.",
          "If this keeps up, stop the service and start it again.", false, false, false,
          Tone::Warn}},
        {"unreadable time", with(fresh("auth_failed"), [](PublicStatus& s) { s.updatedAt = ""; }),
         L::Running,
         {"Not responding", "No status update for a while. It was: auth failed",
          "If this keeps up, stop the service and start it again.", true, false, false,
          Tone::Warn}},
        {"word outside the table", with(fresh("shutting_down_now"), [](PublicStatus&) {}),
         L::Running, {"Shutting down now", "shutting down now", "", true, false, true, Tone::Busy}},
        {"empty word", with(fresh(""), [](PublicStatus&) {}), L::Running,
         {"", "", "", true, false, true, Tone::Busy}},
        {"needs key", with(fresh("needs_key"), [](PublicStatus&) {}), L::Running,
         {"Operator key needed", "needs key", "", true, false, true, Tone::Warn}},
        {"loading models", with(fresh("loading_models"), [](PublicStatus&) {}), L::Running,
         {"Preparing the model", "preparing", "", true, false, true, Tone::Busy}},
    };
    for (const auto& c : cases) expect(describe_status(c.status, c.launchd, at(k_now)), c.want, c.label);
}

TEST(DescribeStatus, FactsAndDerivedTexts) {
    LocalZone zone("UTC0");
    PublicStatus s = fresh("ready");
    s.serving = true;
    s.environment = "staging";
    s.version = "0.7.4";
    s.deviceId = "dev-1";
    s.localApi = "http://127.0.0.1:8080";
    s.localApiAuth = true;
    s.tasksCompleted = 7;
    s.tasksFailed = 2;
    s.lastRegisterAt = "2026-03-05T09:05:00Z";
    // "none" counts as having no backend. With no device and no model either, runsOn falls back to
    // the accelerator, "cpu".
    s.gpuBackend = "none";
    s.accelerator = "cpu";
    s.tasksRunning = 3;
    s.taskSlots = 4;
    // Zero is a value of its own here and has to come through as 0, not as a missing cap.
    s.taskCap = 0;
    s.maxInputTokens = 512;
    // asideLines is worded from these fractions, so 0.3 becomes "over 30 %" and 0.6 becomes "at
    // most 60 %". The level is a separate result, and ownerLines is set below to give it the value
    // 1.
    s.guard = GuardInfo{"serving", std::nullopt, {0.3, 0.75, 0.1, 0.65, 0.15, 0.6}};
    s.ownerLines = aside_preset(1);
    // Split into the button label before the parenthesis, "Stop", and the sentence inside it,
    // which gets a capital letter and a full stop.
    s.stopNote = "Stop (finishes the 2 running tasks first)";

    const auto sum = describe_status(s, LaunchdState::Running, at(k_now));
    EXPECT_EQ(sum.runsOn, "cpu");
    EXPECT_EQ(sum.registered, "09:05");
    EXPECT_EQ(sum.parallel, "running 3 of 4");
    EXPECT_EQ(sum.taskLine, "Tasks: 7 completed, 2 failed");
    EXPECT_EQ(sum.stopLabel, "Stop");
    EXPECT_EQ(sum.stopSentence, "Finishes the 2 running tasks first.");
    EXPECT_EQ(sum.asideLevel, 1);
    EXPECT_EQ(sum.taskCap, 0u);
    EXPECT_EQ(sum.tooltip, "Quillon Dudo: serving");
    EXPECT_EQ(sum.asideLines,
              "Now it pauses when your programs use over 30 % of the CPU, the CPU is over 75 % "
              "busy, another program keeps the GPU over 10 % busy, a fan runs over 65 % of its "
              "top speed, or free memory falls under 15 %. Its own work fills at most 60 % of the "
              "GPU's time.");

    // At 0 and at 1 the sentence about the service's own share of GPU time is left out, so the
    // text has to end with the free memory.
    for (double busy : {0.0, 1.0}) {
        s.guard->lines.gpuBusy = busy;
        const auto t = describe_status(s, LaunchdState::Running, at(k_now)).asideLines;
        EXPECT_TRUE(t.ends_with("free memory falls under 15 %.")) << t;
    }

    struct RunsOn {
        std::string backend, device, first_accel, accel;
        bool has_model;
        std::optional<std::string> model_accel;
        std::string want;
    };
    // The device comes first, with the backend in parentheses if there is a real one. Without a
    // device, the model's accelerator is used, and the accelerator of the status only if the model
    // has none: nullopt gives "cpu", but an empty string counts as given and stays empty.
    const std::vector<RunsOn> runs = {
        {"none", "", "", "cpu", false, std::nullopt, "cpu"},
        {"", "Apple M1", "", "", false, std::nullopt, "Apple M1"},
        {"cuda", "RTX", "", "cpu", true, std::string("cpu"), "RTX (cuda)"},
        {"none", "", "", "cpu", true, std::string("coreml"), "coreml"},
        {"none", "", "", "cpu", true, std::string(""), ""},  // the model's even when empty
        {"none", "", "", "cpu", true, std::nullopt, "cpu"},
    };
    for (const auto& r : runs) {
        PublicStatus p = fresh("ready");
        p.gpuBackend = r.backend;
        p.gpuDevice = r.device;
        p.accelerator = r.accel;
        // Only rows with has_model add a model, because a model without an accelerator and no
        // model at all are different cases.
        if (r.has_model) p.models.push_back({"m", "", r.model_accel, ""});
        EXPECT_EQ(describe_status(p, LaunchdState::Running, at(k_now)).runsOn, r.want) << r.want;
    }

    struct Parallel {
        std::optional<std::uint64_t> running, slots;
        std::string phase, want;
    };
    // Outside serving, only tasks still running are worth a text: 0 gives nothing and 2 gives
    // "running 2, paused". While serving, both numbers are needed, and the text is empty if either
    // one is missing.
    for (const auto& p : std::vector<Parallel>{{0, 4, "paused", ""},
                                               {2, 4, "cooling", "running 2, paused"},
                                               {3, 4, "serving", "running 3 of 4"},
                                               {std::nullopt, 4, "serving", ""},
                                               {3, std::nullopt, "serving", ""}}) {
        PublicStatus q = fresh("ready");
        q.tasksRunning = p.running;
        q.taskSlots = p.slots;
        q.phase = p.phase;
        EXPECT_EQ(describe_status(q, LaunchdState::Running, at(k_now)).parallel, p.want);
    }

    struct Stop {
        std::string note, label, sentence;
    };
    // The label ends at the first opening parenthesis, and all closing ones at the end are
    // dropped: "Stop (émile (x)))" leaves "émile (x", shown as "Émile (x.". A note without
    // parentheses is all label and gets the standard sentence, while empty parentheses give an
    // empty sentence.
    for (const auto& t : std::vector<Stop>{
             {"", "Stop", "A stop is clean: nothing in progress is lost."},
             {"Pause", "Pause", "A stop is clean: nothing in progress is lost."},
             {"Stop ()", "Stop", ""},
             {"Stop (ßig))", "Stop", "SSig."},
             {"Stop (émile (x)))", "Stop", "Émile (x."}}) {
        PublicStatus q = fresh("ready");
        q.stopNote = t.note;
        const auto sum2 = describe_status(q, LaunchdState::Running, at(k_now));
        EXPECT_EQ(sum2.stopLabel, t.label) << t.note;
        EXPECT_EQ(sum2.stopSentence, t.sentence) << t.note;
    }

    PublicStatus bad = fresh("ready");
    // An unreadable time is shown as "?", so the line keeps its place and no wrong time appears.
    bad.lastRegisterAt = "yesterday";
    EXPECT_EQ(describe_status(bad, LaunchdState::Running, at(k_now)).registered, "?");

    // Without a status the texts are still filled in: both counts read 0, the button reads "Stop",
    // and the aside level is 0.
    const auto none = describe_status(std::nullopt, LaunchdState::Undetermined, at(k_now));
    EXPECT_EQ(none.taskLine, "Tasks: 0 completed, 0 failed");
    EXPECT_EQ(none.stopLabel, "Stop");
    EXPECT_EQ(none.tooltip, "Quillon Dudo: stopped");
    EXPECT_EQ(none.asideLevel, 0);
    EXPECT_EQ(none.model, "");
}

TEST(DescribeStatus, DownloadProgressAndKey) {
    LocalZone zone("UTC0");
    struct Case {
        std::string activity;
        std::optional<std::uint8_t> want;
    };
    // The number has to follow the opening parenthesis directly, so "(%) 5%" gives nothing. It
    // must also fit in 8 bits: 255 is read and then capped at 100, while 256 and 300 do not fit
    // and give no progress.
    for (const auto& c : std::vector<Case>{{"Downloading model-x (42% of 310 MB)", 42},
                                           {"Downloading m (100% of 2 MB)", 100},
                                           {"Downloading m (300% of 2 MB)", std::nullopt},
                                           {"Downloading m (255%)", 100},
                                           {"Downloading m (256%)", std::nullopt},
                                           {"(7%)", 7},
                                           {"no percent", std::nullopt},
                                           {"(%) 5%", std::nullopt}}) {
        PublicStatus s = fresh("x");
        s.phase = "downloading";
        s.activity = c.activity;
        EXPECT_EQ(describe_status(s, LaunchdState::Running, at(k_now)).progress, c.want)
            << c.activity;
    }
    PublicStatus stale = fresh("needs_key");
    EXPECT_TRUE(describe_status(stale, LaunchdState::Running, at(k_now)).needsKey);
    // One hour old and so no longer live. needsKey must then be false, although the state still
    // says needs_key, because an old status does not prove that a key is missing now.
    stale.updatedAt = "2026-03-05T11:00:00Z";
    const auto s = describe_status(stale, LaunchdState::Running, at(k_now));
    EXPECT_EQ(s.title, "Not responding");
    EXPECT_FALSE(s.needsKey);
}

// The connection's and the system's technical words as the service and the tools write them, and
// what a person reads instead.
TEST(PlainWords, TechnicalTextBecomesASentence) {
    // The words in front of the technical part are kept, and just that part is replaced. HTTP 503,
    // 429 and 403 each get a sentence of their own, and an "(os error 2)" at the end is cut off.
    // Text with nothing technical in it comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"Cannot reach Quillon: register request failed: Failed to connect to 127.0.0.1 port 9 "
         "after 0 ms: Couldn't connect to server",
         "Cannot reach Quillon: no connection to Quillon's service could be made."},
        {"Cannot reach Quillon: register HTTP 503: {}",
         "Cannot reach Quillon: Quillon's service is not answering properly right now."},
        {"Cannot reach Quillon: register HTTP 429: slow down",
         "Cannot reach Quillon: Quillon asked this computer to wait before it tries again."},
        {"Cannot reach Quillon: register request failed: Could not resolve host: registry.quillon.ai",
         "Cannot reach Quillon: the address of Quillon's service could not be looked up; check the "
         "network connection."},
        {"Cannot reach Quillon: register request failed: Timeout was reached",
         "Cannot reach Quillon: Quillon's service took too long to answer."},
        {"Cannot reach Quillon: register request failed: SSL peer certificate or SSH remote key "
         "was not OK",
         "Cannot reach Quillon: a secure connection to Quillon's service could not be made."},
        {"Cannot reach Quillon: ", "Cannot reach Quillon."},
        {"Quillon declined this computer: register HTTP 403: {\"error\":\"x\"}",
         "Quillon declined this computer: Quillon's service did not accept the request."},
        {"register HTTP 503: {}", "Quillon's service is not answering properly right now."},
        {"sudo could not run: No such file or directory (os error 2)",
         "sudo could not run: No such file or directory"},
        {"Serving model-x on cpu", "Serving model-x on cpu"},
        {"", ""},
    };
    for (const auto& [raw, plain] : cases) {
        // Gives back the text to show and, if something technical was replaced, the original.
        const PlainText p = plain_words(raw);
        EXPECT_EQ(p.text, plain) << raw;
        // An empty reason is no technical text, only a sentence to finish.
        EXPECT_EQ(p.replaced.has_value(), raw != plain && raw != "Cannot reach Quillon: ") << raw;
        // Holds the full raw text, including the readable beginning, so the log line makes sense
        // by itself.
        if (p.replaced) {
            EXPECT_EQ(*p.replaced, raw);
        }
    }
}

TEST(DescribeStatus, TheServicesTechnicalWordsStayForTheLog) {
    LocalZone zone("UTC0");
    PublicStatus s = fresh("offline");
    s.phase = "offline";
    s.activity = "Cannot reach Quillon: register request failed: Failed to connect to 127.0.0.1 "
                 "port 9 after 0 ms: Couldn't connect to server";
    s.hint = "Check the network connection; retrying";
    const StatusSummary out = describe_status(s, LaunchdState::Running, at(k_now));
    EXPECT_EQ(out.activity, "Cannot reach Quillon: no connection to Quillon's service could be made.");
    EXPECT_EQ(out.hint, "Check the network connection; retrying");
    // The raw activity is kept next to the plain one, and the refresh writes it to the log. The
    // hint is plain already and stays as it is; a status without technical words leaves this
    // empty.
    EXPECT_EQ(out.technical, s.activity);
    EXPECT_EQ(describe_status(fresh("ready"), LaunchdState::Running, at(k_now)).technical, "");
}

TEST(DescribeUpdate, Lines) {
    LocalZone zone("UTC0");
    // autoUpdate is not set at first, and that reads the same as true: a first check is still to
    // come. Only an explicit false changes the line.
    UpdateInfo u;
    EXPECT_EQ(describe_update(u, at(k_now)), "No check yet; the first one runs within a day.");
    u.autoUpdate = true;
    EXPECT_EQ(describe_update(u, at(k_now)), "No check yet; the first one runs within a day.");
    u.autoUpdate = false;
    EXPECT_EQ(describe_update(u, at(k_now)), "No check yet; automatic updates are off.");
    // 14:05 at two hours ahead of UTC is 12:05 in the test's zone. That is 5 min after k_now and
    // still reads "today".
    u.checkedAt = "2026-03-05T14:05:00+02:00";
    u.outcome = "up_to_date";
    EXPECT_EQ(describe_update(u, at(k_now)), "Last check today 12:05: up to date");
    // A detail takes the place of the outcome, which is used only when there is no detail, with
    // its underscores turned into spaces.
    u.detail = "0.7.6 is available.";
    EXPECT_EQ(describe_update(u, at(k_now)), "Last check today 12:05: 0.7.6 is available.");
    // An unreadable time becomes "?", and with neither detail nor outcome nothing follows the
    // colon.
    u.checkedAt = "never";
    u.detail = "";
    u.outcome = "";
    EXPECT_EQ(describe_update(u, at(k_now)), "Last check ?: ");
}

TEST(LocalTime, DaysCountInLocalTime) {
    struct Case {
        const char* tz;
        const char* t;
        const char* now;
        std::string want;
    };
    // Days are counted by the local calendar, not by 24-hour steps: 23:50 and 00:10 are 20 min
    // apart, yet the first is "yesterday". In CET-1, 23:30 UTC is already 00:30 on the next day,
    // so it is "today"; in EST5 it is 18:30 on the day before. Over the spring change, noon UTC is
    // 13:00 on one day and 14:00 on the next.
    const std::vector<Case> cases = {
        {"UTC0", "2026-03-05T11:50:00Z", "2026-03-05T12:00:00Z", "today 11:50"},
        {"UTC0", "2026-03-04T23:50:00Z", "2026-03-05T00:10:00Z", "yesterday 23:50"},
        {"UTC0", "2026-03-03T18:12:00Z", "2026-03-05T00:10:00Z", "Mar 3, 18:12"},
        {"UTC0", "2026-03-05T18:00:00Z", "2026-03-05T09:00:00Z", "today 18:00"},  // later today
        {"UTC0", "2026-03-06T09:05:00Z", "2026-03-05T09:00:00Z", "Mar 6, 09:05"},  // tomorrow
        {"UTC0", "2025-12-31T23:59:00Z", "2026-01-01T00:01:00Z", "yesterday 23:59"},
        {"UTC0", "2024-02-29T08:00:00Z", "2024-03-01T08:00:00Z", "yesterday 08:00"},
        // 23:30 UTC is the next local day an hour east of UTC, the same day to the west.
        {"CET-1", "2026-03-04T23:30:00Z", "2026-03-05T10:00:00Z", "today 00:30"},
        {"EST5", "2026-03-04T23:30:00Z", "2026-03-05T10:00:00Z", "yesterday 18:30"},
        // Each instant gets its own daylight-saving offset.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-28T12:00:00Z", "2026-03-29T12:00:00Z",
         "yesterday 13:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29T12:00:00Z", "2026-03-29T12:00:00Z",
         "today 14:00"},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so each row sets its own zone before any time is formatted and
        // the zone is reset before the next row.
        LocalZone zone(c.tz);
        EXPECT_EQ(format_local_time(at(c.t), at(c.now)), c.want) << c.tz << " " << c.t;
    }
}

// Levels 1 and 2 stand for the two presets, 0 for no lines at all, and 255 for lines that fit
// neither. Each line is compared with a small tolerance.
TEST(AsideLevel, PresetsAndTolerance) {
    const OwnerLines none;
    EXPECT_EQ(aside_level_of(none), 0);
    EXPECT_EQ(aside_level_of(aside_preset(1)), 1);
    EXPECT_EQ(aside_level_of(aside_preset(2)), 2);
    OwnerLines l2 = aside_preset(2);
    // Off from 0.5 by half a millionth, which is within the tolerance, so this is still level 2.
    // The next value is off by ten millionths and is not.
    l2.fan_max_fraction = 0.5000005;
    EXPECT_EQ(aside_level_of(l2), 2);
    l2.fan_max_fraction = 0.50001;
    EXPECT_EQ(aside_level_of(l2), 255);
    l2.fan_max_fraction = 0.500001;  // exactly at the tolerance is outside it
    EXPECT_EQ(aside_level_of(l2), 255);
    OwnerLines five = aside_preset(1);
    // All six lines have to be present: a preset with one line missing is not a weaker preset but
    // 255.
    five.gpu_busy_max_fraction.reset();
    EXPECT_EQ(aside_level_of(five), 255);
    // With a single line set, the result must be 255 and not 0, because 0 is kept for lines that
    // are all empty.
    OwnerLines no_first;
    no_first.memory_free_min_fraction = 0.15;
    EXPECT_EQ(aside_level_of(no_first), 255);
    OwnerLines mixed = aside_preset(1);
    mixed.fan_max_fraction = 0.5;  // one line of the other preset
    EXPECT_EQ(aside_level_of(mixed), 255);
    // A folder that cannot be read gives level 0, the same as no lines, and not 255 or a failure.
    EXPECT_EQ(current_aside_level_in("/nonexistent-folder"), 0);
}

TEST(StatusWords, SmallHelpers) {
    EXPECT_EQ(capitalize_first(""), "");
    EXPECT_EQ(capitalize_first("a b"), "A b");
    // One character can become two in upper case: ß gives SS, and the single ligature ﬁ gives FI.
    // The first letter therefore cannot be swapped in place, neither by bytes nor by characters.
    EXPECT_EQ(capitalize_first("ßx"), "SSx");
    EXPECT_EQ(capitalize_first("ﬁne"), "FIne");
    EXPECT_EQ(capitalize_first("éa"), "Éa");
    EXPECT_EQ(capitalize_first("1a"), "1a");
    EXPECT_EQ(percent_text(0.3), "30 %");
    EXPECT_EQ(percent_text(0.125), "12 %");  // 12.5 goes to the even neighbour
    EXPECT_EQ(percent_text(0.135), "14 %");  // 13.5 → 14
    EXPECT_EQ(percent_text(0), "0 %");
    // Such a value does not fit in any integer type. Only the ending is checked, so the digits
    // themselves are left open.
    EXPECT_EQ(percent_text(1e300).ends_with(" %"), true);
    EXPECT_EQ(tone_word(Tone::Busy), "busy");
}

}  // namespace
}  // namespace quil::app
