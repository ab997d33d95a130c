// The resource policy on a fake power source, idle reader and clock: the decision table with
// schedule windows over midnight, the evaluations of a connected phase with what reaches the
// protected area, the registry's events, RuntimeState and the session, and the pause notices.
#include "lifecycle/resource_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "run_test_support.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;
using P = ResourcePolicyKind;

// The owner's machine as this one cannot show it: a battery, a console user, input times.
class FakePresence final : public platform::OwnerPresence {
  public:
    platform::PowerSource power;
    platform::UserActivity activity;
    // Mutable because the interface makes the read method const, while a test needs this count to
    // show that the idle time was not asked for.
    mutable int activity_reads = 0;
    platform::PowerSource read_power_source() const override { return power; }
    platform::UserActivity read_user_idle() const override {
        ++activity_reads;
        return activity;
    }
};

constexpr platform::PowerSource k_mains{1.0, true, true};
constexpr platform::PowerSource k_battery{0.5, true, false};
// Its last flag is false, just as for the battery, and only the middle flag sets the two apart. A
// check of the last flag alone would take an unknown source for a battery.
constexpr platform::PowerSource k_unknown{1.0, false, false};

// The arguments are not in the order of the fields: presence comes first here but last in the
// struct, whose first field stays empty.
platform::UserActivity user(bool present, std::optional<std::chrono::nanoseconds> idle) {
    return {"", idle, present};
}

// Local time is UTC for these tests, so the moments below are the weekdays they say.
class UtcZone : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
// Registered before the tests run, so the zone is set in time for all of them. Schedule windows
// are judged in local time, and in another zone the moments built below would fall on other hours
// or even other days.
const auto* const g_utc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Monday 2023-11-13 at hh:mm UTC, plus whole days.
Clock::SystemTime monday(int days, int hh, int mm) {
    // The base is Monday's midnight, and days count on from there: monday(1, 1, 0) adds 86'400 +
    // 3'600 = 90'000 s and is Tuesday 01:00.
    return Clock::SystemTime(
        std::chrono::seconds(1'699'833'600 + days * 86'400 + hh * 3600 + mm * 60));
}

TEST(ResourcePolicy, DecisionTable) {
    struct Case {
        const char* label;
        P policy;
        bool pause_on_battery;
        platform::PowerSource power;
        // Empty means that there is no reading at all, which gives activity_unknown. A reading
        // that lacks only the idle time is a different case and counts as user_active.
        std::optional<platform::UserActivity> activity;
        std::optional<std::string> schedule;
        // A window over midnight belongs to the day it starts on, and its end is outside. "mon
        // 22:00-02:00" holds on Tuesday at 01:00, but neither on Monday at 01:00 nor on Tuesday at
        // 02:00. In the last row Monday 05:59 is still inside, because Sunday's 22:00-06:00 window
        // has one minute left.
        Clock::SystemTime at;
        PolicyDecision want;
    };
    const auto noon = monday(0, 12, 0);
    // clang-format off
    const std::vector<Case> cases = {
        {"battery pauses first", P::Always, true, k_battery, {}, {}, noon, {false, "on_battery"}},
        {"battery without the setting", P::Always, false, k_battery, {}, {}, noon, {true, "always"}},
        {"unknown power is never battery", P::Always, true, k_unknown, {}, {}, noon, {true, "always"}},
        {"mains", P::Always, true, k_mains, {}, {}, noon, {true, "always"}},
        {"no activity reading", P::IdleOnly, true, k_mains, std::nullopt, {}, noon,
         {false, "activity_unknown"}},
        {"nobody at the console, any idle time", P::IdleOnly, true, k_mains, user(false, 0s), {},
         noon, {true, "idle"}},
        {"user present, idle unknown", P::IdleOnly, true, k_mains, user(true, std::nullopt), {},
         noon, {false, "user_active"}},
        {"idle exactly the threshold", P::IdleOnly, true, k_mains, user(true, 10min), {}, noon,
         {true, "idle"}},
        {"idle just short of it", P::IdleOnly, true, k_mains, user(true, 10min - 1ns), {}, noon,
         {false, "user_active"}},
        {"battery wins over idle", P::IdleOnly, true, k_battery, user(false, 1h), {}, noon,
         {false, "on_battery"}},
        {"no schedule", P::Scheduled, true, k_mains, {}, std::nullopt, noon,
         {false, "outside_schedule"}},
        {"schedule that does not parse", P::Scheduled, true, k_mains, {}, "whenever", noon,
         {false, "outside_schedule"}},
        {"inside a day window", P::Scheduled, true, k_mains, {}, "mon-fri 09:00-17:30", noon,
         {true, "in_schedule"}},
        {"end of a window is outside", P::Scheduled, true, k_mains, {}, "mon-fri 09:00-17:30",
         monday(0, 17, 30), {false, "outside_schedule"}},
        {"over midnight: Tuesday 01:00 by Monday's flag", P::Scheduled, true, k_mains, {},
         "mon 22:00-02:00", monday(1, 1, 0), {true, "in_schedule"}},
        {"over midnight: Monday 01:00 belongs to Sunday", P::Scheduled, true, k_mains, {},
         "mon 22:00-02:00", monday(0, 1, 0), {false, "outside_schedule"}},
        {"over midnight: Monday 23:00", P::Scheduled, true, k_mains, {}, "mon 22:00-02:00",
         monday(0, 23, 0), {true, "in_schedule"}},
        {"over midnight: Tuesday 02:00 is its end", P::Scheduled, true, k_mains, {},
         "mon 22:00-02:00", monday(1, 2, 0), {false, "outside_schedule"}},
        {"Sunday night into Monday", P::Scheduled, true, k_mains, {}, "sun 23:00-01:00",
         monday(0, 0, 30), {true, "in_schedule"}},
        {"second window holds", P::Scheduled, true, k_mains, {}, "tue 08:00-09:00; sat,sun 22:00-06:00",
         monday(0, 5, 59), {true, "in_schedule"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The idle threshold is 10 minutes in every row: exactly 10 minutes allows work, and one
        // nanosecond less does not.
        const PolicySettings settings{c.policy, c.schedule, 10min, c.pause_on_battery};
        // The power reading is reduced to yes or no before the decision, so an unknown source
        // arrives as "not on battery" and the policy alone decides.
        EXPECT_EQ(decide_resource_policy(settings, on_battery(c.power), c.activity, c.at), c.want)
            << c.label;
    }
}

// Turns a command into a word that can be compared and printed. A kind not named here becomes
// "other", so an unexpected command shows up as a plain mismatch in the list.
std::string describe(const SessionCommand& command) {
    if (const auto* text = std::get_if<SessionText>(&command)) return "Text " + text->text;
    if (std::holds_alternative<Resumed>(command)) return "Resumed";
    if (std::holds_alternative<Degraded>(command)) return "Degraded";
    return "other";
}
// Receiving does not wait, so the loop ends as soon as the channel is empty. Emptying it also
// matters to the fixture below, where the next evaluation must start with no old commands.
std::vector<std::string> drain(SessionCommands& commands) {
    std::vector<std::string> out;
    while (auto c = commands.try_receive())
        out.push_back(describe(*c));
    return out;
}

TEST(PauseNotices, AtMostOneCommandPerChange) {
    // A default notice means "not paused", so a fresh start that is allowed to work has nothing to
    // tell the session, as the first row shows.
    const PauseNotice resumed;
    const PauseNotice degraded{NoticeKind::Degraded, ""};
    auto paused = [](std::string r) { return PauseNotice{NoticeKind::Paused, std::move(r)}; };
    struct Case {
        PauseNotice last, next;
        std::vector<std::string> sent;
    };
    // A new reason alone is a change: going from on_battery to thermal sends a second text with no
    // Resumed between them. The same notice twice sends nothing.
    const std::vector<Case> cases = {
        {resumed, resumed, {}},
        {resumed, paused("on_battery"), {"Text paused:on_battery"}},
        {paused("on_battery"), paused("on_battery"), {}},
        {paused("on_battery"), paused("thermal"), {"Text paused:thermal"}},
        {paused("user_active"), resumed, {"Resumed"}},
        {resumed, degraded, {"Degraded"}},
        {degraded, degraded, {}},
        {degraded, resumed, {"Resumed"}},
        {degraded, paused("outside_schedule"), {"Text paused:outside_schedule"}},
    };
    for (const Case& c : cases) {
        SessionCommands commands;
        PauseNotice last = c.last;
        // The last notice goes in as the state to compare with and comes out as the new one, also
        // in the rows where nothing is sent.
        notify_pause_change(commands, last, c.next);
        EXPECT_EQ(drain(commands), c.sent) << c.next.reason;
        EXPECT_EQ(last, c.next);
    }

    // With its single place taken, the channel has no room for the pause text. The text is lost,
    // and since the last notice moves on all the same, a repeat of that reason would not send it
    // either.
    SessionCommands full(1);
    ASSERT_TRUE(full.try_send(Resumed{}));
    PauseNotice last;
    notify_pause_change(full, last, paused("on_battery"));
    EXPECT_EQ(last, paused("on_battery")) << "the notice counts as given when the channel is full";
    EXPECT_EQ(drain(full), std::vector<std::string>{"Resumed"});
}

// Keeps the inputs and outputs of the evaluations as members, so that a test can change one
// between two calls. The order of the members matters: the parts come last because they are built
// from those above, and *runtime needs its pointer to be set already.
class Evaluations : public ::testing::Test {
  protected:
    TempDir dir;
    FakeClock clock{monday(0, 12, 0)};
    FakePresence presence;
    std::shared_ptr<RuntimeState> runtime = RuntimeState::create(clock);
    SessionCommands commands;
    registry::Telemetry telemetry = testing::quiet_telemetry(dir, clock);
    std::vector<bool> area_paused;
    bool run_serving = true;
    std::optional<std::string> run_pause_reason;
    int status_writes = 0;
    // What one evaluation remembers for the next. A second call with unchanged inputs stays quiet
    // only because this object is kept between them; a new one would report the pause again.
    PolicyPhase phase;
    // The two run_ members are updated through these parts, so the tests read the result of an
    // evaluation from the fixture's own fields. The starting policy is idle-only with a threshold
    // of 10 minutes and a pause on battery.
    ResourcePolicyParts parts{PolicySettings{P::IdleOnly, std::nullopt, 10min, true},
                              presence,
                              *runtime,
                              commands,
                              telemetry,
                              [this](bool p) { area_paused.push_back(p); },
                              run_serving,
                              run_pause_reason,
                              [this] { ++status_writes; },
                              clock};

    // Holds only what a single evaluation added, not totals since the start of the test.
    struct Seen {
        std::vector<bool> area;
        std::vector<std::string> events;
        std::vector<std::string> commands;
        int status_writes = 0;
    };
    // One evaluation and what it did.
    Seen evaluate() {
        // The event queue and the write count are not reset between calls, so their sizes before
        // the call mark where this evaluation's share begins. The area list is cleared and the
        // commands are drained instead.
        const auto before_events = telemetry.queued().size();
        const int before_writes = status_writes;
        area_paused.clear();
        evaluate_resource_policy(phase, parts);
        Seen seen{area_paused, {}, drain(commands), status_writes - before_writes};
        const auto queued = telemetry.queued();
        for (auto i = before_events; i < queued.size(); ++i)
            seen.events.push_back(queued[i].type + " " + queued[i].code.value_or(""));
        return seen;
    }
};

TEST_F(Evaluations, PauseAndResumeReachTheAreaTheRegistryAndTheSession) {
    // Four measured slots make the effect visible: the capacity must read 0 during the pause and 4
    // again afterwards, with no new measurement in between.
    runtime->set_concurrency(ConcurrencyMeasure{.ms_per_work = 5.0, .slowdown = {}, .slots = 4});
    presence.power = k_mains;
    // One minute is below the threshold of 10, so the user counts as active and the first
    // evaluation pauses.
    presence.activity = user(true, 1min);

    auto seen = evaluate();
    EXPECT_EQ(seen.area, std::vector<bool>{true});
    EXPECT_EQ(seen.events, std::vector<std::string>{"policy.paused user_active"});
    EXPECT_EQ(seen.commands, std::vector<std::string>{"Text paused:user_active"});
    EXPECT_EQ(seen.status_writes, 1);
    EXPECT_FALSE(run_serving);
    EXPECT_EQ(run_pause_reason, "user_active");
    EXPECT_EQ(runtime->read_capacity().slots, 0u);
    ASSERT_TRUE(runtime->read_pause());
    EXPECT_EQ(runtime->read_pause()->reason, "user_active");

    seen = evaluate();  // nothing changed
    EXPECT_TRUE(seen.area.empty());
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(seen.commands.empty());
    EXPECT_EQ(seen.status_writes, 0);

    presence.power = k_battery;  // still paused, now because of the battery
    seen = evaluate();
    // The registry hears about pausing and resuming, not about a new reason within the same pause.
    // The session, the runtime and the status files do take the new reason.
    EXPECT_TRUE(seen.events.empty());
    EXPECT_EQ(seen.commands, std::vector<std::string>{"Text paused:on_battery"});
    EXPECT_EQ(run_pause_reason, "on_battery");
    EXPECT_EQ(runtime->read_pause()->reason, "on_battery");
    EXPECT_EQ(seen.status_writes, 1);

    presence.power = k_mains;
    presence.activity = user(true, 10min);
    // Read just before the resume, so that the rise checked below comes from this evaluation and
    // not from the earlier pause.
    const auto slots_seen = runtime->slot_generation();
    seen = evaluate();
    EXPECT_EQ(seen.area, std::vector<bool>{false});
    EXPECT_EQ(seen.events, std::vector<std::string>{"policy.resumed idle"});
    EXPECT_EQ(seen.commands, std::vector<std::string>{"Resumed"});
    EXPECT_TRUE(run_serving);
    EXPECT_EQ(run_pause_reason, std::nullopt);
    EXPECT_FALSE(runtime->read_pause());
    EXPECT_EQ(runtime->read_capacity().slots, 4u);
    EXPECT_GT(runtime->slot_generation(), slots_seen) << "task intake waiters are woken";
}

TEST_F(Evaluations, BatteryWithoutPausingOffersOneSlot) {
    runtime->set_concurrency(ConcurrencyMeasure{.ms_per_work = 5.0, .slowdown = {}, .slots = 4});
    // Replaces the idle-only settings of the fixture before the first evaluation. With pausing on
    // battery switched off, the battery cuts the four slots to one and work goes on.
    parts.settings = {P::Always, std::nullopt, 10min, false};
    presence.power = k_battery;
    auto seen = evaluate();
    EXPECT_EQ(presence.activity_reads, 0) << "idle time is read only for the idle-only policy";
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(seen.commands.empty());
    EXPECT_EQ(runtime->read_capacity().slots, 1u);
    // An unknown source does not count as battery, so the next evaluation lifts the limit and the
    // four measured slots return.
    presence.power = k_unknown;
    (void)evaluate();
    EXPECT_EQ(runtime->read_capacity().slots, 4u);
}

TEST_F(Evaluations, DegradedKeepsTheAreaModeAndTheSessionHearsDegraded) {
    parts.settings = {P::Scheduled, "mon 22:00-02:00", 10min, true};
    // Set from outside the evaluation, which reads it and lets it decide two things: what the
    // session is told and whether the area may be switched back on.
    phase.degraded = true;
    auto seen = evaluate();  // Monday noon: outside
    EXPECT_EQ(seen.area, std::vector<bool>{true});
    EXPECT_EQ(seen.events, std::vector<std::string>{"policy.paused outside_schedule"});
    // Toward the session, Degraded takes the place of the pause text, while the registry still
    // gets the schedule's own reason.
    EXPECT_EQ(seen.commands, std::vector<std::string>{"Degraded"});

    // The start of a window is inside it, unlike its end, so 22:00 sharp already opens the
    // schedule.
    clock.set_system(monday(0, 22, 0));
    seen = evaluate();
    EXPECT_TRUE(seen.area.empty()) << "the memory guardrail keeps the area's mode";
    EXPECT_EQ(seen.events, std::vector<std::string>{"policy.resumed in_schedule"});
    // The notice was Degraded before and still is, so the session is told nothing although the
    // schedule has opened.
    EXPECT_TRUE(seen.commands.empty());
    EXPECT_FALSE(run_serving) << "degraded is not serving";

    // The schedule has been open since the evaluation before, so clearing this flag is the only
    // change, and it alone brings Resumed and serving back.
    phase.degraded = false;
    seen = evaluate();
    EXPECT_EQ(seen.commands, std::vector<std::string>{"Resumed"});
    EXPECT_TRUE(run_serving);
}

// logind's answer through a stand-in loginctl: the session asked by name, the answer as
// printed; no answer when the tool fails (no logind) or is not there.
TEST(LogindIdleQuery, AsksForTheSessionsIdleHint) {
    TempDir dir;
    const std::string tool = dir / "loginctl";
    // The script saves its arguments to a file, fails with exit code 1 when the session is called
    // gone, and otherwise prints two properties. It writes the file before it can fail, so every
    // call overwrites it; the check of the arguments must therefore come before the call for gone.
    quil::testing::write_file(
        tool, "#!/bin/sh\necho \"$*\" > '" + dir / "args" +
                  "'\n[ \"$2\" = gone ] && { echo 'No session' >&2; exit 1; }\n"
                  "printf 'IdleHint=yes\\nIdleSinceHint=1700000000000000\\n'\n");
    ::chmod(tool.c_str(), 0755);
    platform::ToolPaths tools = platform::ToolPaths::defaults();
    tools.set(platform::Tool::Loginctl, tool);
    const platform::SessionIdleQuery ask = logind_idle_query(tools);
    // The answer comes back exactly as printed, with its last line break; nothing is parsed at
    // this point.
    EXPECT_EQ(ask("c2"), "IdleHint=yes\nIdleSinceHint=1700000000000000\n");
    EXPECT_EQ(quil::testing::read_file(dir / "args"),
              "show-session c2 --property=IdleHint --property=IdleSinceHint\n");
    // The failing call prints only to the error stream and exits with 1. That must give no answer,
    // not an empty text.
    EXPECT_EQ(ask("gone"), std::nullopt);
    tools.set(platform::Tool::Loginctl, dir / "missing");
    // The query is built anew after the path has changed, so the check does not depend on whether
    // the first one kept the old path. A tool that cannot be started gives the same result as one
    // that fails.
    EXPECT_EQ(logind_idle_query(tools)("c2"), std::nullopt);
}

}  // namespace
}  // namespace quil::lifecycle
