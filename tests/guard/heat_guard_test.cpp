// The guard's passes on scripted readings with a fake clock: states, holders, settle periods,
// one-slot periods, heat steps, and the exact lines people read.
#include "guard/heat_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "fakes/fake_clock.hpp"
#include "fakes/fake_guard_host.hpp"
#include "fakes/fake_guard_sensors.hpp"

namespace quil::guard {
namespace {

using namespace std::chrono_literals;
using platform::ThermalState;
using testing::FakeClock;
using testing::FakeGuardHost;
using testing::FakeGuardSensors;
using testing::RecordingNotes;

// Shares run from 0 to 1. With `own` left at zero the whole load counts as other programs';
// cpu(0.96, 0.96) leaves others at 0, so that only the line for the total can be crossed.
PassReadings cpu(double total, double own = 0.0) {
    PassReadings r;
    r.cpu_valid = true;
    r.cpu_total = total;
    r.cpu_own = own;
    r.cpu_others = std::max(total - own, 0.0);
    return r;
}

// Takes the readings by value and returns them changed, so one pass can carry a fan figure on top
// of a CPU load, as in with_fan(cpu(0.1), 0.855).
PassReadings with_fan(PassReadings r, double fan) {
    r.fan = fan;
    return r;
}

PassReadings thermal(ThermalState t) {
    PassReadings r;
    r.thermal = t;
    return r;
}

// The flags are independent: memory(true, true) is a critical pass on which the warning is still
// raised, and the guard has to let the critical level win.
PassReadings memory(bool warning, bool critical) {
    PassReadings r;
    r.mem_warning = warning;
    r.mem_critical = critical;
    return r;
}

// The share is of a 60 s window, so 0.9 stands for 54 s of own GPU work. It goes in ready-made,
// without busy intervals to compute it from.
PassReadings own_gpu(double share) {
    PassReadings r;
    r.own_gpu_share = share;
    return r;
}

// The periodic load line is checked on its own; the step tables list the event lines.
bool periodic(const std::string& line) {
    // The bracket after "paused" matters: the event that begins a pause reads "paused:
    // cpu_others", with a colon, and must stay in the list of event lines.
    return line.starts_with("heat and load guard: serving") ||
           line.starts_with("heat and load guard: paused (");
}

// One guard with its fakes, for passes on given readings. The guard is declared last because its
// initializer uses the four objects above it, and it is destroyed before them.
struct Harness {
    FakeClock clock;
    FakeGuardHost host;
    RecordingNotes notes;
    FakeGuardSensors sensors;
    HeatGuard guard{host, notes, sensors, false, clock};

    Harness() {
        // Starting writes the line that lists the signals; clearing the notes afterwards leaves
        // each test with the lines of its own passes.
        guard.start();
        notes.clear();
    }
    // Time moves before the pass, so the first pass is at second 1 and n passes span n seconds of
    // the guard's timers. The readings go straight in and the fake sensors are not asked.
    void pass(const PassReadings& r) {
        clock.advance(1s);
        guard.pass_with(r);
    }
    std::vector<std::string> event_traces() const {
        std::vector<std::string> out;
        for (const auto& t : notes.traces) {
            if (!periodic(t)) out.push_back(t);
        }
        return out;
    }
};

// One row: run `passes` passes on `readings`, then the status shows `state` with `holder`
// ("" when serving), the settle period, the one-slot flag, and exactly these lines were written.
struct Step {
    int passes;
    PassReadings readings;
    std::string state;
    std::string holder;
    // Empty until a cause that has a settle period has paused the guard; heat and the GPU rest
    // have none. It keeps its value after the resume, which is why serving rows can still expect
    // 60.
    std::optional<std::uint64_t> settle_s;
    bool one_slot;
    // Event lines of all the row's passes together, without the periodic load line. An empty list
    // therefore also proves that nothing was written on the way.
    std::vector<std::string> traces;
    std::vector<std::string> activities;
};

// Rows build on each other, since the harness keeps its clock, window and pause from row to row.
// State is checked after a row's last pass, so an exact moment takes two rows: 59 passes still
// settling, then 1 pass serving.
void run_steps(Harness& h, const std::vector<Step>& steps) {
    int row = 0;
    for (const auto& step : steps) {
        ++row;
        h.notes.clear();
        for (int i = 0; i < step.passes; ++i)
            h.pass(step.readings);
        // The status is dereferenced below, so a missing one has to end the table here. ASSERT
        // returns from this function only; the calling test goes on.
        ASSERT_TRUE(h.host.status) << "row " << row;
        const auto& s = *h.host.status;
        EXPECT_EQ(s.state, step.state) << "row " << row;
        EXPECT_EQ(s.reason.value_or(""), step.holder) << "row " << row;
        EXPECT_EQ(s.settle_s, step.settle_s) << "row " << row;
        EXPECT_EQ(s.one_slot, step.one_slot) << "row " << row;
        EXPECT_EQ(h.event_traces(), step.traces) << "row " << row;
        EXPECT_EQ(h.notes.activities, step.activities) << "row " << row;
    }
}

// The tail of a load line when only CPU figures were given: a signal without a reading prints as
// "-", while own GPU time prints as 0 %.
constexpr std::string_view k_rest =
    ", GPU others -, own GPU time 0 % (line 90 %), fan -, memory free -";

std::string load(std::string head, std::string cpu_part) {
    return head + "; heat normal; " + cpu_part + std::string(k_rest);
}

// The expected values follow a three-pass average. After 0.6 and 0.1, the 0.45 passes average
// 0.38, 0.33 and 0.45, so only the third one rises above the settle line of 0.40 and restarts the
// period. The pause begins at second 1 and the last settling at second 6; the resume at second 66
// gives 1 min 5 s.
TEST(HeatGuard, OtherProgramsCpuPauseSettleAndResume) {
    Harness h;
    run_steps(
        h,
        {
            {1,
             cpu(0.6),
             "paused",
             "cpu_others",
             60,
             false,
             {"heat and load guard: paused: cpu_others (other programs use 60 % of the CPU, over "
              "50 %); " +
              load("paused (cpu_others 0.60 over 0.50; held by cpu_others)",
                   "CPU 60 % (others 60 %)")},
             {"paused: other programs use 60 % of the CPU, over 50 %; no new tasks until things "
              "are "
              "calm for 60 s"}},
            // The window average drops to 0.35, at or below 0.5 x 0.8: calm.
            {1,
             cpu(0.1),
             "settling",
             "cpu_others",
             60,
             false,
             {"heat and load guard: calm again, settling for 60 s (cpu_others)"},
             {}},
            // Above the settle line but under the line itself: the settle period starts over.
            {3,
             cpu(0.45),
             "paused",
             "cpu_others",
             60,
             false,
             {"heat and load guard: not calm again, the settle period starts over (" +
              load("paused (cpu_others 0.45 over 0.50; held by cpu_others)",
                   "CPU 45 % (others 45 %)") +
              ")"},
             {}},
            {1,
             cpu(0.1),
             "settling",
             "cpu_others",
             60,
             false,
             {"heat and load guard: calm again, settling for 60 s (cpu_others)"},
             {}},
            {59, cpu(0.1), "settling", "cpu_others", 60, false, {}, {}},
            {1,
             cpu(0.1),
             "serving",
             "",
             60,
             true,
             {"heat and load guard: resumed after 1 min 5 s (cpu_others); " +
              load("serving, one slot after a pause", "CPU 10 % (others 10 %)")},
             {"resumed after 1 min 5 s"}},
            // One task at a time for cooldown_s (120 s) after the resume.
            {119, cpu(0.1), "serving", "", 60, true, {}, {}},
            {1, cpu(0.1), "serving", "", 60, false, {}, {}},
        });
    // The mode went out only when it changed (the pause's value moves with the window).
    ASSERT_EQ(h.host.modes.size(), 10u);
    // The ten modes are the pause at 0.60, settling at 0.35, 0.38 and 0.33, the pause again at
    // 0.45, settling at 0.33, 0.22 and 0.10, the resume with one slot, and the plain mode. Once
    // the average stays at 0.10 nothing is sent until the resume.
    for (std::size_t i = 1; i < h.host.modes.size(); ++i) {
        EXPECT_NE(h.host.modes[i], h.host.modes[i - 1]);
    }
    EXPECT_EQ(h.host.modes[0].pause->holder, "cpu_others");
    EXPECT_EQ(h.host.modes[0].pause->value, 0.6);
    EXPECT_EQ(h.host.modes[0].pause->line, 0.5);
    EXPECT_TRUE(h.host.modes[1].pause->settling);
    EXPECT_TRUE(h.host.modes[8].one_slot && !h.host.modes[8].pause);
    EXPECT_EQ(h.host.modes[9], GuardMode{});
    // The status, unlike the mode, is written on every pass, changed or not: 186 writes for 186
    // passes.
    EXPECT_EQ(h.host.status_writes, 1 + 1 + 3 + 1 + 59 + 1 + 119 + 1);
}

// Calm begins on the second pass, where the average is 0.35, and that pass counts as second 0.
// Thirty passes later calm_s is 30, and after sixty the guard resumes, 61 s after the pause began.
TEST(HeatGuard, SeveralTasksResumeWordingAndCalmSeconds) {
    Harness h;
    h.host.several = true;
    h.pass(cpu(0.6));
    h.pass(cpu(0.1));
    for (int i = 0; i < 30; ++i)
        h.pass(cpu(0.1));
    EXPECT_EQ(h.host.status->calm_s, 30u);
    EXPECT_TRUE(h.host.status->pause->settling);
    h.notes.clear();
    for (int i = 0; i < 30; ++i)
        h.pass(cpu(0.1));
    EXPECT_EQ(h.notes.activities,
              std::vector<std::string>{
                  "resumed after 1 min 1 s: one task at a time for 120 s, then every slot"});
}

TEST(HeatGuard, SettlePeriodDoublesWhilePausesFollowEachOther) {
    Harness h;
    // The first pass creates the status that the lambda below dereferences, and puts a zero into
    // the window, so that the first 0.9 averages 0.45 and does not pause yet.
    h.pass(cpu(0.0));
    // Drives one whole pause and returns the settle period it was given. The period is read while
    // paused, before the calm passes. Both loops are bounded, so a guard that fails to pause or
    // resume fails the test instead of hanging it.
    const auto pause_and_resume = [&] {
        for (int i = 0; i < 3 && h.host.status->state == "serving"; ++i)
            h.pass(cpu(0.9));
        const auto settle = h.host.status->settle_s.value_or(0);
        for (int i = 0; i < 2000 && h.host.status->state != "serving"; ++i)
            h.pass(cpu(0.0));
        EXPECT_EQ(h.host.status->state, "serving");
        return settle;
    };
    std::vector<std::uint64_t> settles;
    for (int i = 0; i < 6; ++i)
        settles.push_back(pause_and_resume());
    // Each pause here follows soon after the last resume, so the period doubles from 60; the fifth
    // would be 960 and is held at the cap of 600.
    EXPECT_EQ(settles, (std::vector<std::uint64_t>{60, 120, 240, 480, 600, 600}));
    // 599 s after the resume the period still doubles (capped); from 600 s on it is 60 again.
    for (int i = 0; i < 597; ++i)
        h.pass(cpu(0.0));  // the pause begins on the 2nd pass
    // The 597 calm passes and the 2 that start the pause make 599 s since the resume, one second
    // short of forgetting the earlier pauses.
    EXPECT_EQ(pause_and_resume(), 600u);
    for (int i = 0; i < 598; ++i)
        h.pass(cpu(0.0));
    // One more calm pass makes it 598 + 2 = 600 s, and the period starts again from 60.
    EXPECT_EQ(pause_and_resume(), 60u);
}

// Going up takes two serious samples in a row for hot; going down takes 120 s per level. The pause
// starts at second 2 and the first lower reading comes at second 3, so warm is reached at second
// 123, hence 2 min 1 s, and normal at second 243. The one-slot flag stays false throughout,
// because warm is carried by the heat level of the mode.
TEST(HeatGuard, HeatLevelsStepUpAtOnceAndDownPerCooldown) {
    Harness h;
    h.host.several = false;
    run_steps(
        h,
        {
            // One serious sample: warm, not hot.
            {1,
             thermal(ThermalState::Serious),
             "serving",
             "",
             std::nullopt,
             false,
             {},
             {"the machine is warm (the system's thermal state is fair); still serving, one task "
              "at "
              "a time"}},
            {1,
             thermal(ThermalState::Serious),
             "paused",
             "heat",
             std::nullopt,
             false,
             {"heat and load guard: paused: heat (the system's thermal state is serious); paused "
              "(heat; held by heat); heat hot; CPU - (others -), GPU others -, own GPU time 0 % "
              "(line 90 %), fan -, memory free -"},
             {"cooling down: no new tasks (the system's thermal state is serious); running tasks "
              "finish"}},
            // 120 s of lower readings before it steps down to warm.
            {120, thermal(ThermalState::Nominal), "paused", "heat", std::nullopt, false, {}, {}},
            {1,
             thermal(ThermalState::Nominal),
             "serving",
             "",
             std::nullopt,
             false,
             {"heat and load guard: resumed after 2 min 1 s (heat); serving; heat warm; CPU - "
              "(others -), GPU others -, own GPU time 0 % (line 90 %), fan -, memory free -"},
             {"the machine is warm (); still serving, one task at a time",
              "resumed after 2 min 1 s"}},
            {119, thermal(ThermalState::Nominal), "serving", "", std::nullopt, false, {}, {}},
            {1,
             thermal(ThermalState::Nominal),
             "serving",
             "",
             std::nullopt,
             false,
             {},
             {"cooled down"}},
        });
    EXPECT_EQ(h.host.status->heat, "normal");
    // A serious sample whose predecessor is not serious is only warm; fair is warm as well.
    h.pass(thermal(ThermalState::Fair));
    h.pass(thermal(ThermalState::Serious));
    EXPECT_EQ(h.host.status->heat, "warm");
    // The status text and the mode are separate outputs of a pass, so both are checked for the
    // same level.
    EXPECT_EQ(h.guard.last_mode().heat, HeatLevel::Warm);
}

TEST(HeatGuard, WarmWordingWithSeveralTasks) {
    Harness h;
    h.host.several = true;
    h.pass(thermal(ThermalState::Fair));
    EXPECT_EQ(h.notes.activities,
              std::vector<std::string>{"cooling down: short tasks only, half the slots (the "
                                       "system's thermal state is fair)"});
    // The limits are read again on each pass, so the change counts from the next one. With a
    // cooldown of zero the first lower reading steps the heat down at once.
    h.host.limits->cooldown_s = 0;
    h.notes.clear();
    h.pass(thermal(ThermalState::Nominal));
    EXPECT_EQ(h.notes.activities, std::vector<std::string>{"cooled down: every slot is back"});
}

TEST(HeatGuard, PausePassesToTheCauseThatIsNotCalm) {
    Harness h;
    // Two causes cross their lines on the same pass. Both are listed, and the first in the list
    // holds the pause.
    h.pass(with_fan(cpu(0.96, 0.96), 0.9));
    EXPECT_EQ(h.host.status->reason, "cpu_total");
    EXPECT_EQ(h.host.status->pause->causes, (std::vector<std::string>{"cpu_total", "fan"}));
    h.notes.clear();
    // The CPU average falls to (0.96 + 0.1) / 2 = 0.53, which is calm for the total, while the fan
    // stays at 0.90 over 0.80. The pause changes its holder without a resume in between.
    h.pass(with_fan(cpu(0.1, 0.1), 0.9));
    EXPECT_EQ(h.host.status->reason, "fan");
    EXPECT_EQ(h.host.status->pause->causes, std::vector<std::string>{"fan"});
    EXPECT_EQ(h.event_traces(),
              std::vector<std::string>{
                  "heat and load guard: cpu_total is over; the pause is now held by fan (paused "
                  "(fan 0.90 over 0.80; held by fan); heat normal; CPU 53 % (others 0 %), GPU "
                  "others -, own GPU time 0 % (line 90 %), fan 90 %, memory free -)"});
    EXPECT_EQ(h.host.modes.back().pause->holder, "fan");
}

// The warning alone keeps the guard serving with one slot. When the critical level joins it, the
// pause takes over and the one-slot flag drops although the warning is still raised, so the second
// row expects a "warning over" line beside the pause.
TEST(HeatGuard, MemoryWarningGivesOneSlotAndCriticalPauses) {
    Harness h;
    h.host.several = true;
    run_steps(
        h,
        {
            {1,
             memory(true, false),
             "serving",
             "",
             std::nullopt,
             true,
             {"heat and load guard: memory warning on, one task at a time (serving, one task at a "
              "time (memory is getting tight); heat normal; CPU - (others -), GPU others -, own "
              "GPU "
              "time 0 % (line 90 %), fan -, memory free -, memory warning)"},
             {"memory is getting tight: one task at a time until it eases"}},
            {1,
             memory(true, true),
             "paused",
             "memory_pressure",
             60,
             false,
             {"heat and load guard: paused: memory_pressure (the system is short of memory); "
              "paused "
              "(memory_pressure; held by memory_pressure); heat normal; CPU - (others -), GPU "
              "others "
              "-, own GPU time 0 % (line 90 %), fan -, memory free -, memory pressure",
              "heat and load guard: memory warning over, every slot (paused (memory_pressure; held "
              "by memory_pressure); heat normal; CPU - (others -), GPU others -, own GPU time 0 % "
              "(line 90 %), fan -, memory free -, memory pressure)"},
             {"paused: the system is short of memory; no new tasks until things are calm for 60 "
              "s"}},
        });
    // Memory pressure is a level and not a measured share, so the pause has no value and no line
    // to show.
    EXPECT_FALSE(h.host.status->value);
    EXPECT_FALSE(h.host.status->line);
}

// The rest starts strictly above 0.90 and ends at or below 0.90 x 0.8 = 0.72, so 0.73 still holds
// it. It ends on that reading itself, without a settle period.
TEST(HeatGuard, OwnGpuRest) {
    Harness h;
    run_steps(h, {
                     // 54 s of 60 is on the line: no rest.
                     {1, own_gpu(0.9), "serving", "", std::nullopt, false, {}, {}},
                     {1,
                      own_gpu(0.91),
                      "paused",
                      "gpu_busy",
                      std::nullopt,
                      false,
                      {"heat and load guard: paused: gpu_busy 0.91 over 0.90"},
                      {"giving the GPU a rest: Quillon uses at most 90 % of its time, so it pauses "
                       "for a few "
                       "seconds now and then"}},
                     {1, own_gpu(0.73), "paused", "gpu_busy", std::nullopt, false, {}, {}},
                     // 43.2 s of 60 ends it; the end of a rest starts no one-slot period.
                     {1,
                      own_gpu(0.72),
                      "serving",
                      "",
                      std::nullopt,
                      false,
                      {"heat and load guard: resumed after 2 s (gpu_busy, own GPU time 0.72)"},
                      {}},
                     // The activity line comes at most once in 600 s.
                     {1,
                      own_gpu(0.95),
                      "paused",
                      "gpu_busy",
                      std::nullopt,
                      false,
                      {"heat and load guard: paused: gpu_busy 0.95 over 0.90"},
                      {}},
                 });
    EXPECT_EQ(h.host.status->pause->causes, std::vector<std::string>{"gpu_busy"});
    EXPECT_EQ(h.host.status->readings.gpu_busy, 0.95);
    // An owner's line of 1 or more switches the rest off.
    h.host.owner.gpu_busy_max_fraction = 1.0;
    h.host.limits->gpu_busy_max_fraction = 1.0;
    // The guard was resting at 0.95, and 0.99 is also above 80 % of the new line. It is the
    // switched-off line that ends the rest here, not a calm reading.
    h.pass(own_gpu(0.99));
    EXPECT_EQ(h.host.status->state, "serving");
}

// A CPU pause and warm heat are built up first, so that there is state of both kinds to clear.
TEST(HeatGuard, TurningTheGuardOffClearsEverything) {
    Harness h;
    h.pass(cpu(0.95));
    h.pass(thermal(ThermalState::Fair));
    ASSERT_EQ(h.host.status->state, "paused");
    // Empty limits mean that the guard is off. The next pass withdraws the status and sends the
    // plain mode once; the pass after that sends nothing more.
    h.host.limits.reset();
    h.pass(cpu(0.95));
    EXPECT_FALSE(h.host.status);
    EXPECT_EQ(h.host.modes.back(), GuardMode{});
    const auto published = h.host.modes.size();
    h.pass(cpu(0.95));
    EXPECT_EQ(h.host.modes.size(), published);
    // Back on: a fresh start, the first settle period again, normal heat.
    h.host.limits = GuardLimits{};
    h.pass(cpu(0.95));
    // A pause remembered from before would have made this period 120, and remembered heat would
    // still read as warm.
    EXPECT_EQ(h.host.status->settle_s, 60u);
    EXPECT_EQ(h.host.status->heat, "normal");
}

// The first line comes at second 1, so the next is due at second 601: the 599 passes up to second
// 600 add none, and the pass after them does.
TEST(HeatGuard, LoadLineAtFirstPassAndEveryTenMinutes) {
    Harness h;
    h.pass(cpu(0.2));
    ASSERT_EQ(h.notes.traces.size(), 1u);
    EXPECT_EQ(h.notes.traces[0],
              "heat and load guard: " + load("serving", "CPU 20 % (others 20 %)"));
    for (int i = 0; i < 599; ++i)
        h.pass(cpu(0.2));
    EXPECT_EQ(h.notes.traces.size(), 1u);
    h.pass(cpu(0.2));
    EXPECT_EQ(h.notes.traces.size(), 2u);
    for (int i = 0; i < 599; ++i)
        h.pass(cpu(0.2));
    EXPECT_EQ(h.notes.traces.size(), 2u);
}

TEST(HeatGuard, StatusRecordFields) {
    Harness h;
    h.host.owner.fan_max_fraction = 0.6;
    // The figures are chosen for rounding to three places in the status: 0.12345 becomes 0.123 and
    // 0.0005 becomes 0.001.
    PassReadings r = with_fan(cpu(0.12345, 0.1), 0.0005);
    r.memory_free = 0.5;
    r.own_gpu_share = 0.25;
    h.pass(r);
    const auto& s = *h.host.status;
    EXPECT_EQ(s.readings.cpu_total, 0.123);
    EXPECT_EQ(s.readings.fan, 0.001);
    EXPECT_EQ(s.readings.mem_free, 0.5);
    EXPECT_EQ(s.readings.gpu_busy, 0.25);
    EXPECT_FALSE(s.readings.gpu_others);
    EXPECT_FALSE(s.readings.mem_warning);
    // Only the owner's line was set, and the line in force follows it; without it the fan line is
    // 0.80, as in the tests above.
    EXPECT_EQ(s.lines.fan, 0.6);
    EXPECT_EQ(s.lines.gpu_busy_window_s, 60.0);
    EXPECT_EQ(s.owner.fan_max_fraction, 0.6);
    EXPECT_EQ(h.host.samples.size(), 1u);
    // The history keeps the reading unrounded, unlike the status record.
    EXPECT_EQ(h.host.samples.back().cpu_total, 0.12345);
    EXPECT_FALSE(h.host.samples.back().own_gpu_share);  // the node computes on the CPU
    // A pause value is rounded to two places in the record.
    h.host.limits->spike_window_s = 1;
    h.pass(with_fan(cpu(0.1), 0.855));
    EXPECT_EQ(h.host.status->value, 0.86);
    EXPECT_EQ(h.host.status->pause->value, 0.86);
}

// These passes go through the sensors, unlike those of the harness, so they also cover how raw
// counters become shares and how unusable figures are dropped.
TEST(HeatGuard, RealPassesWithMissingAndBrokenSensors) {
    FakeClock clock;
    FakeGuardHost host;
    RecordingNotes notes;
    FakeGuardSensors sensors;
    sensors.fans = 2;
    sensors.gpu = 0.1;
    // This first guard is only started, to see the signals line with GPU and fans. The second one,
    // built without GPU work and with no fans, makes the passes.
    HeatGuard gpu_guard(host, notes, sensors, true, clock);
    gpu_guard.start();
    EXPECT_EQ(notes.traces.at(0),
              "heat and load guard: signals thermal zones against their trip points, CPU ticks, "
              "available memory (MemAvailable), memory pressure level (critical pauses, warning: "
              "one task at a time), GPU utilization (3 s after this app's GPU work, lowest of "
              "3), hwmon fans (2)");

    notes.clear();
    sensors.fans = 0;
    sensors.gpu.reset();
    HeatGuard guard(host, notes, sensors, false, clock);
    guard.start();
    EXPECT_EQ(notes.traces.at(0),
              "heat and load guard: signals thermal zones against their trip points, CPU ticks, "
              "available memory (MemAvailable), memory pressure level (critical pauses, warning: "
              "one task at a time), no GPU line (the app computes on the CPU)");
    EXPECT_EQ(notes.events.at(0), "heat and load guard");

    // Nothing readable: the guard keeps serving.
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        guard.pass();
    }
    EXPECT_EQ(host.status->state, "serving");
    EXPECT_FALSE(host.status->readings.cpu_total);
    // Counters that run backwards and NaN figures cross nothing.
    sensors.own_cpu = 1.0;
    // The first number is the total and the second the idle time, both running counters. A share
    // needs two passes, so this one only sets the point from which the next goes backwards, 1000
    // to 900.
    sensors.cpu = platform::CpuTimes{1000, 10};
    sensors.mem_free = std::numeric_limits<double>::quiet_NaN();
    sensors.fan_share = std::numeric_limits<double>::quiet_NaN();
    clock.advance(1s);
    guard.pass();
    sensors.cpu = platform::CpuTimes{900, 10};
    clock.advance(1s);
    guard.pass();
    EXPECT_EQ(host.status->state, "serving");
    EXPECT_FALSE(host.status->readings.cpu_total);
    EXPECT_FALSE(host.status->readings.mem_free);
    EXPECT_FALSE(host.status->readings.fan);
    // Real CPU deltas: 8 s of 10 busy, 2 of them own or a child's.
    host.children = {77};
    sensors.process_cpu = {{77, 3.0}};
    sensors.cpu = platform::CpuTimes{910, 12};
    clock.advance(1s);
    guard.pass();
    sensors.cpu = platform::CpuTimes{920, 14};
    sensors.own_cpu = 2.0;
    sensors.process_cpu = {{77, 4.0}};
    clock.advance(1s);
    guard.pass();
    ASSERT_TRUE(host.status->readings.cpu_total);
    EXPECT_EQ(host.status->readings.cpu_total, 0.8);
    EXPECT_EQ(host.samples.back().cpu_own, 0.2);
    // Others are 0.8 less 0.2, a subtraction that need not give exactly 0.6 in floating point.
    EXPECT_NEAR(*host.samples.back().cpu_others, 0.6, 1e-9);
}

TEST(HeatGuard, ThreadPassesOnTheInjectedClock) {
    FakeClock clock;
    // The clock moves on by itself, so an hour of passes takes little real time; the test's thread
    // only looks now and then whether the hour is over.
    clock.set_auto_advance(true);
    FakeGuardHost host;
    RecordingNotes notes;
    FakeGuardSensors sensors;
    HeatGuard guard(host, notes, sensors, false, clock);
    std::stop_source stop;
    std::jthread thread([&] { run_heat_guard(guard, clock, stop.get_token()); });
    while (true) {
        std::this_thread::sleep_for(1ms);
        if (clock.steady_now() >= SteadyTime(3600s)) break;
    }
    stop.request_stop();
    // The samples are read after the join, when the guard's thread can no longer be adding to
    // them.
    thread.join();
    EXPECT_GE(host.samples.size(), 890u);  // the history keeps its 900 s
    EXPECT_LE(host.samples.size(), 901u);
}

// A host that only counts the passes, safe to read from the test's thread while the guard's
// thread runs.
class CountingHost final : public GuardHost {
  public:
    // Counted in read_guard_limits, which the guard calls on its passes; atomic because the test
    // reads it while that thread runs.
    std::atomic<int> passes{0};
    std::optional<GuardLimits> read_guard_limits() override {
        ++passes;
        return GuardLimits{};
    }
    bool guard_status_published() override { return false; }
    void set_guard_status(std::optional<records::GuardStatus>) override {}
    void set_guard_mode(const GuardMode&) override {}
    OwnerLines read_owner_lines() override { return {}; }
    bool several_tasks_enabled() override { return false; }
    std::optional<Duration> time_since_last_task() override { return Duration::max(); }
    void append_guard_sample(const GuardSample&) override {}
    BusyView busy_view() override { return {}; }
    std::vector<pid_t> child_pids() override { return {}; }
};

TEST(HeatGuard, ThreadEndsWithItsHandleBeforeItsHostAndSensorsGo) {
    FakeClock clock;
    // Held by pointer so that the test can free them while the clock lives on and can still be
    // advanced.
    auto host = std::make_unique<CountingHost>();
    auto sensors = std::make_unique<FakeGuardSensors>();
    {
        std::jthread thread = start_heat_guard_thread(*host, nullptr, *sensors, clock, false);
        ASSERT_TRUE(thread.joinable());
        // It passes on the clock it was given, and only on that.
        clock.await_waiters(1);
        clock.advance(1s);
        while (host->passes.load() == 0) std::this_thread::sleep_for(1ms);
        // Leaves the block with the thread asleep on a clock that stands still, so the handle's
        // stop request has to wake it; otherwise the join would hang.
        clock.await_waiters(1);
    }
    // The handle is gone and with it the thread: nothing waits for the next second any more,
    // so no pass can reach the host or the sensors once they are freed.
    EXPECT_EQ(clock.waiters(), 0);
    host.reset();
    sensors.reset();
    // A waiter left behind would be woken by this and would run on freed objects.
    clock.advance(5s);
}

}  // namespace
}  // namespace quil::guard

namespace quil::guard {
namespace {

TEST(HeatGuard, WorkInProgressCountsFromWhenTheGuardFirstSawIt) {
    FakeClock clock;
    // Starting at 1000 s puts more than a full window behind the guard, so work wrongly counted
    // from the beginning would fill all 60 s and show as a share of 1.
    clock.advance(1000s);
    FakeGuardHost host;
    RecordingNotes notes;
    FakeGuardSensors sensors;
    HeatGuard guard(host, notes, sensors, true, clock);
    guard.start();
    host.busy.in_progress = true;  // no start time known
    // The passes run from second 1001 to 1006. The work is first seen at 1001, so the last pass
    // counts 5 s.
    for (int i = 0; i < 6; ++i) {
        clock.advance(1s);
        guard.pass();
    }
    // Five seconds of the sixty, not the whole window.
    EXPECT_NEAR(*host.samples.back().own_gpu_share, 5.0 / 60.0, 1e-9);
    EXPECT_EQ(host.status->state, "serving");
    host.busy.in_progress = false;
    // The finished interval gives the real times, 2 s, and replaces the estimate made while the
    // work was running; the two are not added up.
    host.busy.intervals = {{SteadyTime(1001s), SteadyTime(1003s)}};
    clock.advance(1s);
    guard.pass();
    EXPECT_NEAR(*host.samples.back().own_gpu_share, 2.0 / 60.0, 1e-9);
}

}  // namespace
}  // namespace quil::guard
