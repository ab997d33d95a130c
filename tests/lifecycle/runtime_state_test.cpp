// The shared runtime state: the capacity view and when a change of it is published, the pause
// that is reported when the policy and the guard both pause, task counts, the owner's lines over
// the registry's guard limits, and the guard sample history with its conditions reports.
#include "lifecycle/runtime_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fakes/fake_clock.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

struct CapacityCase {
    const char* name;
    StateRecord state;
    std::uint64_t slots;
    HeatLevel heat;
};

ConcurrencyMeasure slots_only(std::uint64_t slots) {
    ConcurrencyMeasure m;
    m.slots = slots;
    return m;
}

RegistrySettings several_on() {
    RegistrySettings s;
    s.concurrency.enabled = true;
    return s;
}

StateRecord measured(std::uint64_t slots) {
    StateRecord s;
    s.concurrency = ConcurrencyMeasure{.ms_per_work = 12.5, .slowdown = {{2, 1.4}}, .slots = slots};
    s.concurrency_enabled = true;
    return s;
}

TEST(ComputeCapacity, SlotsFollowTheRules) {
    auto with = [](StateRecord s, auto change) {
        change(s);
        return s;
    };
    const std::vector<CapacityCase> cases = {
        {"fresh", StateRecord{}, 1, HeatLevel::Normal},
        {"measured 0 gives 1", measured(0), 1, HeatLevel::Normal},
        {"measured 40 gives 32", measured(40), 32, HeatLevel::Normal},
        {"owner cap 3", with(measured(40), [](auto& s) { s.max_parallel_tasks = 3; }), 3,
         HeatLevel::Normal},
        {"held back 3 of 8", with(measured(8), [](auto& s) { s.slots_held_back = 3; }), 5,
         HeatLevel::Normal},
        {"held back 8 of 8", with(measured(8), [](auto& s) { s.slots_held_back = 8; }), 1,
         HeatLevel::Normal},
        {"held back 20 of 8", with(measured(8), [](auto& s) { s.slots_held_back = 20; }), 1,
         HeatLevel::Normal},
        {"single slot before hold-back",
         with(measured(8), [](auto& s) { s.single_slot = true, s.slots_held_back = 3; }), 1,
         HeatLevel::Normal},
        {"guard single slot", with(measured(8), [](auto& s) { s.guard_single_slot = true; }), 1,
         HeatLevel::Normal},
        {"memory one at a time",
         with(measured(8), [](auto& s) { s.memory_slot_mode = MemorySlotMode::OneAtATime; }), 1,
         HeatLevel::Normal},
        {"memory no new tasks",
         with(measured(8), [](auto& s) { s.memory_slot_mode = MemorySlotMode::NoNewTasks; }), 0,
         HeatLevel::Normal},
        {"memory no new tasks unmeasured",
         with(StateRecord{}, [](auto& s) { s.memory_slot_mode = MemorySlotMode::NoNewTasks; }), 0,
         HeatLevel::Normal},
        {"paused gives 0 and hot",
         with(measured(8),
              [](auto& s) { s.pause_reason = "on_battery", s.pause_source = PauseSource::Policy; }),
         0, HeatLevel::Hot},
        {"warm kept while serving", with(measured(4), [](auto& s) { s.heat = HeatLevel::Warm; }), 4,
         HeatLevel::Warm},
        {"running tasks do not lower it", with(measured(4), [](auto& s) { s.running = 4; }), 4,
         HeatLevel::Normal},
    };
    for (const auto& c : cases) {
        const auto snap = compute_capacity(c.state);
        EXPECT_EQ(snap.slots, c.slots) << c.name;
        EXPECT_EQ(snap.heat, c.heat) << c.name;
        EXPECT_EQ(snap.running, c.state.running) << c.name;
        EXPECT_EQ(snap.v, 1u);
    }
}

TEST(ComputeCapacity, FiguresOnlyWhileSeveralAtOnceIsOn) {
    auto s = measured(8);
    EXPECT_EQ(compute_capacity(s).ms_per_work, 12.5);
    EXPECT_EQ(compute_capacity(s).slowdown.size(), 1u);
    s.concurrency_enabled = false;
    const auto snap = compute_capacity(s);
    EXPECT_EQ(snap.slots, 8u);
    EXPECT_FALSE(snap.ms_per_work);
    EXPECT_TRUE(snap.slowdown.empty());
}

TEST(RuntimeState, FreshStatePublishesOnceThenOnlyOnChange) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    EXPECT_EQ(state->capacity_changes(), 0u);
    const auto snap = state->read_capacity();
    EXPECT_EQ(snap.slots, 1u);
    EXPECT_FALSE(snap.pause);
    EXPECT_EQ(state->capacity_changes(), 1u);
    (void)state->read_capacity();
    state->set_single_slot(true);  // 1 slot already: the signature is the same
    EXPECT_EQ(state->capacity_changes(), 1u);
    state->set_concurrency(slots_only(4));
    EXPECT_EQ(state->capacity_changes(), 1u) << "single slot still holds it at 1";
    state->set_single_slot(false);
    EXPECT_EQ(state->capacity_changes(), 2u);
}

TEST(RuntimeState, RunningAndPauseFiguresAloneDoNotPublish) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    (void)state->read_capacity();
    const auto before = state->capacity_changes();
    {
        auto task = state->begin_task();
        EXPECT_EQ(state->read_running(), 1u);
        EXPECT_FALSE(state->task_idle_for());
    }
    EXPECT_EQ(state->read_running(), 0u);
    EXPECT_EQ(state->capacity_changes(), before);
    clock.advance(5s);
    EXPECT_EQ(state->task_idle_for(), Clock::Duration(5s));

    state->set_guard_decision({.pause = CapacityPause{"cpu_others", 0.7, 0.5, false}});
    const auto paused = state->capacity_changes();
    EXPECT_EQ(paused, before + 1);
    state->set_guard_decision({.pause = CapacityPause{"cpu_others", 0.9, 0.6, false}});
    EXPECT_EQ(state->capacity_changes(), paused) << "value and line are not in the signature";
    state->set_guard_decision({.pause = CapacityPause{"cpu_others", 0.9, 0.6, true}});
    EXPECT_EQ(state->capacity_changes(), paused + 1) << "settling is";
}

TEST(RuntimeState, NanFigureDoesNotPublishAtEveryOperation) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    state->apply_registry_settings(several_on());
    state->set_concurrency(ConcurrencyMeasure{
        .ms_per_work = std::nan(""), .slowdown = {{2, std::nan("")}}, .slots = 2});
    const auto after = state->capacity_changes();
    for (int i = 0; i < 5; ++i)
        (void)state->read_capacity();
    state->set_single_slot(false);
    EXPECT_EQ(state->capacity_changes(), after);
}

TEST(RuntimeState, ReportedPauseKeepsItsSource) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    state->set_guard_decision({.pause = CapacityPause{"cpu_temp", 95.0, 90.0, true}});
    auto pause = state->read_pause();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->reason, "cpu_temp");
    EXPECT_TRUE(pause->settling);
    EXPECT_EQ(state->read_capacity().heat, HeatLevel::Hot);

    state->set_pause_reason("on_battery");
    pause = state->read_pause();
    EXPECT_EQ(pause->reason, "cpu_temp") << "the guard stays reported while its pause holds";
    EXPECT_FALSE(pause->settling) << "no settling while the policy pauses too";

    state->set_guard_decision({});
    pause = state->read_pause();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->reason, "on_battery");
    EXPECT_FALSE(pause->value);
    EXPECT_FALSE(pause->line);
    state->set_pause_reason(std::nullopt);
    EXPECT_FALSE(state->read_pause());
    EXPECT_EQ(state->read_capacity().slots, 1u);
}

TEST(RuntimeState, PolicyReasonHeldBeforeTheGuardPauseStaysReported) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    state->set_pause_reason("user_active");
    state->set_guard_decision({.pause = CapacityPause{"fan", 0.9, 0.8, false}});
    EXPECT_EQ(state->read_pause()->reason, "user_active");
    state->set_pause_reason(std::nullopt);
    EXPECT_EQ(state->read_pause()->reason, "fan");
}

TEST(RuntimeState, RegistrySettingsClearGuardDecisionsWhenTheGuardIsOff) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    EXPECT_FALSE(state->read_guard_limits()) << "off until the registry's settings arrive";
    state->apply_registry_settings(several_on());
    state->set_concurrency(slots_only(8));
    state->set_guard_decision(
        {.pause = std::nullopt, .slots_held_back = 3, .heat = HeatLevel::Warm});
    EXPECT_EQ(state->read_capacity().slots, 5u);
    ASSERT_TRUE(state->read_guard_limits());

    RegistrySettings off;
    off.guard_limits.enabled = false;
    off.concurrency.enabled = true;
    off.max_parallel_tasks = 0;
    state->apply_registry_settings(off);
    EXPECT_FALSE(state->read_guard_limits());
    EXPECT_EQ(state->read_heat(), HeatLevel::Normal);
    EXPECT_EQ(state->read_capacity().slots, 8u) << "held-back slots cleared, cap 0 means none";

    state->apply_registry_settings({});  // several-at-once off: the measure is dropped
    EXPECT_FALSE(state->read_concurrency());
    EXPECT_EQ(state->read_capacity().slots, 1u);
}

// Session tasks a pooled intake admits while none finishes: the guard's decision and the
// memory guardrail's mode both hold it back, each by its own road.
TEST(RuntimeState, SessionAdmissionFollowsTheGuardAndTheMemoryGuardrail) {
    const CapacityPause paused{.reason = "cpu_others", .value = 0.8, .line = 0.5, .settling = false};
    struct Case {
        const char* name;
        std::optional<std::uint64_t> measured;
        GuardDecision guard;
        MemorySlotMode memory;
        std::uint64_t admitted;
    };
    const std::vector<Case> cases = {
        {"every slot", 4, {}, MemorySlotMode::EverySlot, 4},
        {"warm: half the slots", 4, {.heat = HeatLevel::Warm}, MemorySlotMode::EverySlot, 2},
        {"warm: half of 5 rounds down", 5, {.heat = HeatLevel::Warm}, MemorySlotMode::EverySlot, 2},
        {"warm: one slot stays one", 1, {.heat = HeatLevel::Warm}, MemorySlotMode::EverySlot, 1},
        {"guard's one-slot flag", 4, {.single_slot = true}, MemorySlotMode::EverySlot, 1},
        {"guard pause", 4, {.pause = paused, .heat = HeatLevel::Hot}, MemorySlotMode::EverySlot, 0},
        {"memory: one at a time", 4, {}, MemorySlotMode::OneAtATime, 1},
        {"memory: no new tasks", 4, {}, MemorySlotMode::NoNewTasks, 0},
        {"memory: no new tasks, nothing measured", std::nullopt, {}, MemorySlotMode::NoNewTasks, 0},
        {"warm and memory one at a time", 4, {.heat = HeatLevel::Warm}, MemorySlotMode::OneAtATime,
         1},
    };
    FakeClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = RuntimeState::create(clock);
        state->apply_registry_settings(several_on());
        if (c.measured) state->set_concurrency(slots_only(*c.measured));
        state->set_guard_decision(c.guard);
        state->set_memory_slot_mode(c.memory);
        std::vector<TaskGuard> held;
        while (auto task = state->try_begin_task()) {
            held.push_back(std::move(*task));
            if (held.size() > 32) break;
        }
        EXPECT_EQ(held.size(), c.admitted);
    }

    // The halving ends with the warmth, and with a guard the registry switches off.
    auto state = RuntimeState::create(clock);
    state->apply_registry_settings(several_on());
    state->set_concurrency(slots_only(4));
    const auto admitted = [&] {
        std::vector<TaskGuard> held;
        while (auto task = state->try_begin_task()) held.push_back(std::move(*task));
        return held.size();
    };
    state->set_guard_decision({.heat = HeatLevel::Warm});
    EXPECT_EQ(admitted(), 2u);
    state->set_guard_decision({});
    EXPECT_EQ(admitted(), 4u);
    state->set_guard_decision({.heat = HeatLevel::Warm});
    RegistrySettings guard_off = several_on();
    guard_off.guard_limits.enabled = false;
    state->apply_registry_settings(guard_off);
    state->set_concurrency(slots_only(4));
    EXPECT_EQ(admitted(), 4u);
}

TEST(RuntimeState, OwnerLinesOnlyTighten) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    state->apply_registry_settings({});
    struct Case {
        std::optional<double> owner_total, owner_free;
        double total, free;
    };
    for (const auto& c : std::vector<Case>{{0.5, 0.3, 0.5, 0.3},
                                           {1.5, 0.6, 0.9, 0.1},
                                           {0.0, std::nullopt, 0.9, 0.1},
                                           {0.95, 0.05, 0.9, 0.1}}) {
        OwnerLines owner;
        owner.cpu_total_max_fraction = c.owner_total;
        owner.memory_free_min_fraction = c.owner_free;
        state->set_owner_lines(owner);
        const auto limits = state->read_guard_limits();
        ASSERT_TRUE(limits);
        EXPECT_DOUBLE_EQ(limits->cpu_total_max_fraction, c.total);
        EXPECT_DOUBLE_EQ(limits->memory_free_min_fraction, c.free);
    }
}

TEST(RuntimeState, WatchWakesAWaiterAndSlotNotifierWakesOnGrowth) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    const auto seen = state->capacity_changes();
    const auto slots_seen = state->slot_generation();
    std::jthread waiter([&] {
        EXPECT_EQ(state->wait_for_change(seen, {}), seen + 1);
        state->wait_for_slots(slots_seen, {});
    });
    state->set_memory_slot_mode(MemorySlotMode::NoNewTasks);
}

// The slot notifier's wake-ups for event loops: one asked for at the current generation comes
// once, at the next growth; one asked for at a generation already past comes at once.
TEST(RuntimeState, SlotWakeUpsComeOnceAtTheNextGrowthOrAtOnce) {
    auto state = RuntimeState::create();
    int woken = 0;
    const auto seen = state->slot_generation();
    state->on_slots(seen, [&] { ++woken; });
    EXPECT_EQ(woken, 0);
    state->notify_slots();
    EXPECT_EQ(woken, 1);
    state->notify_slots();
    EXPECT_EQ(woken, 1);
    state->on_slots(seen, [&] { ++woken; });
    EXPECT_EQ(woken, 2);
}

GuardSample at(Clock::SteadyTime t, double cpu = 0.5) {
    GuardSample s;
    s.taken_at = t;
    s.cpu_total = cpu;
    return s;
}

TEST(SampleHistory, SelectionBoundsAndAge) {
    FakeClock clock;
    clock.advance(1000s);
    auto state = RuntimeState::create(clock);
    const auto t0 = clock.steady_now();
    for (int i = 0; i <= 901; ++i)
        state->push_sample(at(t0 + std::chrono::seconds(i)));
    // The newest is t0+901: a sample exactly 900 s older (t0+1) stays, t0 goes.
    EXPECT_EQ(state->sample_count(), 901u);

    std::deque<GuardSample> history{at(t0), at(t0 + 1s), at(t0 + 2s)};
    const auto picked = select_samples(history, t0, t0 + 2s);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked.front()->taken_at, t0 + 1s) << "a sample at start is not selected";
    EXPECT_EQ(picked.back()->taken_at, t0 + 2s) << "one at now is";
}

TEST(SampleHistory, EarlyClockDropsNothing) {
    FakeClock clock;
    auto state = RuntimeState::create(clock);
    state->push_sample(at(Clock::SteadyTime{} + 1s));
    state->push_sample(at(Clock::SteadyTime{} + 899s));
    EXPECT_EQ(state->sample_count(), 2u);
}

TEST(ConditionsReports, ShortTaskFallsBackToTheNewestSampleOnlyInConditionsSince) {
    FakeClock clock;
    clock.advance(100s);
    auto state = RuntimeState::create(clock);
    state->push_sample(at(clock.steady_now() - 1s));
    const auto start = clock.steady_now();
    clock.advance(200ms);

    const auto since = state->conditions_since(start);
    ASSERT_TRUE(since);
    EXPECT_EQ(since->find("samples")->as_u64(), 1u);
    EXPECT_EQ(since->find("slots")->as_u64(), 1u);
    EXPECT_FALSE(since->contains("pause"));

    json::Object extra;
    extra.insert("slots", json::Value::from_u64(9));
    extra.insert("reason", json::Value("change"));
    const auto with = state->conditions_with_capacity(start, std::move(extra));
    EXPECT_EQ(with.find("samples")->as_u64(), 0u);
    EXPECT_EQ(with.find("slots")->as_u64(), 9u);
    // The replaced "slots" keeps its place ahead of "running".
    std::vector<std::string> keys;
    for (const auto& m : with)
        keys.push_back(m.key);
    const auto slots_at = std::find(keys.begin(), keys.end(), "slots") - keys.begin();
    const auto running_at = std::find(keys.begin(), keys.end(), "running") - keys.begin();
    EXPECT_LT(slots_at, running_at);
    EXPECT_EQ(keys.back(), "reason");

    state->set_conditions_setting({.interval = 30s, .enabled = false});
    EXPECT_FALSE(state->conditions_since(start));
    state->set_pause_reason("on_battery");
    const auto paused = state->conditions_with_capacity(start, {});
    EXPECT_EQ(*paused.find("heat")->as_string(), "hot");
    EXPECT_EQ(*paused.find("pause")->as_string(), "on_battery");
    EXPECT_EQ(paused.find("settling")->as_bool(), false);
}

}  // namespace
}  // namespace quil::lifecycle
