// Admission of local requests: the slot rule that leaves the last slot to the registry, the
// gate in arrival order, the 30 s limit on the injected clock, and refusal while paused.
#include "status/admission.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/counting_clock.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::status {
namespace {

using lifecycle::HeatLevel;
using lifecycle::StateRecord;

// Fills a StateRecord by hand for each row and asks local_slot_free directly, so no clock, gate or
// running state takes part. The rows pin down one rule: a local request fits if nothing is
// running, or if running + 1 stays below the slots left after the limits are applied.
TEST(LocalSlotRule, LeavesTheLastSlotToTheRegistry) {
    const auto measured = [](std::uint64_t slots) {
        return lifecycle::ConcurrencyMeasure{std::nullopt, {}, slots};
    };
    // Each row is worked from its limits. With 8 slots and 3 held back, 5 remain: 3 running gives
    // 4 < 5 and is free, 4 running gives 5 < 5 and is not. Warm turns 5 into 2, so one running is
    // already too many, while an idle record still passes.
    const struct {
        const char* name;
        std::uint64_t slots;
        std::uint64_t running;
        HeatLevel heat;
        bool policy_pause;
        std::optional<std::uint64_t> max_parallel;
        std::uint64_t held_back;
        bool free;
    } cases[] = {
        {"4 slots, 2 running: one more", 4, 2, HeatLevel::Normal, false, {}, 0, true},
        {"4 slots, 3 running: 3 + 1 is not below 4", 4, 3, HeatLevel::Normal, false, {}, 0, false},
        {"1 slot, idle", 1, 0, HeatLevel::Normal, false, {}, 0, true},
        {"2 slots, one running", 2, 1, HeatLevel::Normal, false, {}, 0, false},
        {"warm halves 5 to 2: only while idle", 5, 1, HeatLevel::Warm, false, {}, 0, false},
        {"warm, idle", 5, 0, HeatLevel::Warm, false, {}, 0, true},
        {"hot, one running", 8, 1, HeatLevel::Hot, false, {}, 0, false},
        {"policy pause makes it one at a time", 8, 1, HeatLevel::Normal, true, {}, 0, false},
        {"policy pause, idle", 8, 0, HeatLevel::Normal, true, {}, 0, true},
        {"cap at the configured maximum", 8, 1, HeatLevel::Normal, false, 2, 0, false},
        {"slots given up", 8, 4, HeatLevel::Normal, false, {}, 3, false},
        {"slots given up, room left", 8, 3, HeatLevel::Normal, false, {}, 3, true},
        {"more than 32 measured is 32", 100, 31, HeatLevel::Normal, false, {}, 0, false},
    };
    for (const auto& c : cases) {
        StateRecord s;
        s.concurrency = measured(c.slots);
        s.running = c.running;
        s.heat = c.heat;
        s.max_parallel_tasks = c.max_parallel;
        s.slots_held_back = c.held_back;
        // A policy pause narrows local work to one at a time and does not refuse it, which is why
        // the idle row with this pause still expects a free slot.
        if (c.policy_pause) {
            s.pause_reason = "outside_schedule";
            s.pause_source = lifecycle::PauseSource::Policy;
        }
        EXPECT_EQ(lifecycle::local_slot_free(s), c.free) << c.name;
    }
    // Unlike the policy pause, a guard pause refuses outright, even on a record where no running
    // task was set.
    StateRecord paused;
    paused.guard_pause = registry::CapacityPause{"fan", 0.9, 0.8, false};
    EXPECT_FALSE(lifecycle::local_slot_free(paused));
}

// Builds a state whose admissions are decided by slots. Tests that want the gate instead use a
// bare RuntimeState::create, which has no measurement.
std::shared_ptr<lifecycle::RuntimeState> measured_state(std::uint64_t slots, const Clock& clock) {
    auto state = lifecycle::RuntimeState::create(clock);
    lifecycle::RegistrySettings settings;
    settings.concurrency.enabled = true;
    state->apply_registry_settings(settings);
    state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, slots});
    return state;
}

TEST(Admission, SlotsAreTakenAndGivenBackAndAWaiterGetsTheFreedOne) {
    testing::FakeClock clock;
    auto state = measured_state(2, clock);
    auto gate = std::make_shared<LocalGate>();
    auto first = admit_local_request(*state, gate, clock);
    ASSERT_TRUE(first);
    EXPECT_EQ(state->read_running(), 1u);
    // The launch policy matters: a deferred task would start only in get(), and wait_for would
    // then report deferred instead of timeout. With 2 slots and one running, 1 + 1 is not below 2,
    // so this request has to wait.
    auto waiter = std::async(std::launch::async,
                             [&] { return admit_local_request(*state, gate, clock).has_value(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Must come before get(): the fake clock never moves here, so only the freed slot can let the
    // waiter through.
    first.reset();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(state->read_running(), 0u);  // the waiter's admission was dropped with its answer
}

// A waiter reads the clock once for its deadline and again after each look at the slots or
// the gate: two readings by a waiter mean it waits.
constexpr std::uint64_t k_reads_of_a_waiter = 2;

TEST(Admission, GivesUpAfterThirtySecondsOnTheClock) {
    // Runs the same limit over both ways of waiting: for a slot when measured, for the gate held
    // by the first request when not.
    for (bool measured : {true, false}) {
        testing::FakeClock clock;
        testing::CountingClock counted(clock);
        auto state = measured ? measured_state(2, clock) : lifecycle::RuntimeState::create(clock);
        auto gate = std::make_shared<LocalGate>();
        auto holder = admit_local_request(*state, gate, counted);
        ASSERT_TRUE(holder);
        const std::uint64_t before = counted.reads();
        auto waiter = std::async(std::launch::async, [&] {
            return admit_local_request(*state, gate, counted).has_value();
        });
        // The waiter must have fixed its deadline before the clock moves. If it started after the
        // 29 s step, its limit would lie at 59 s and the last second would not end the wait.
        ASSERT_TRUE(counted.await_reads(before + k_reads_of_a_waiter));
        clock.advance(std::chrono::seconds(29));
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // Brings the total to exactly 30 s, so the limit itself already counts as expired.
        clock.advance(std::chrono::seconds(1));
        ASSERT_EQ(waiter.wait_for(quil::testing::k_hang_deadline), std::future_status::ready) << measured;
        EXPECT_FALSE(waiter.get()) << measured;
    }
}

TEST(Admission, GateLetsWaitersInInArrivalOrder) {
    testing::FakeClock clock;
    testing::CountingClock counted(clock);
    auto state = lifecycle::RuntimeState::create(clock);
    auto gate = std::make_shared<LocalGate>();
    auto holder = admit_local_request(*state, gate, counted);
    ASSERT_TRUE(holder);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop changes it while earlier waiters are
        // still blocked.
        waiters.emplace_back([&, i] {
            auto admitted = admit_local_request(*state, gate, counted);
            ASSERT_TRUE(admitted);
            // The admission is still held while the index is stored and is dropped only when the
            // lambda ends, after the lock. The next waiter therefore cannot enter and record
            // itself first, so the vector shows the order of entry.
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        // In the queue before the next one comes.
        EXPECT_TRUE(counted.await_reads_by(waiters.back().get_id(), k_reads_of_a_waiter)) << i;
    }
    // Starts the chain: each waiter that finishes gives up its admission and lets the next one in.
    holder.reset();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Admission, AGuardPauseRefusesAtOnceAndEndsAWait) {
    testing::FakeClock clock;
    testing::CountingClock counted(clock);
    auto state = measured_state(2, clock);
    auto gate = std::make_shared<LocalGate>();
    auto holder = admit_local_request(*state, gate, counted);
    ASSERT_TRUE(holder);
    const std::uint64_t before = counted.reads();
    auto waiter = std::async(std::launch::async,
                             [&] { return admit_local_request(*state, gate, counted).has_value(); });
    // Makes sure the pause meets a request that is already waiting, not one that has yet to ask.
    ASSERT_TRUE(counted.await_reads(before + k_reads_of_a_waiter));
    lifecycle::GuardDecision pause;
    pause.pause = registry::CapacityPause{"heat", std::nullopt, std::nullopt, false};
    state->set_guard_decision(pause);
    // The clock stands still: only the pause can end the wait.
    ASSERT_EQ(waiter.wait_for(quil::testing::k_hang_deadline), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    // Frees the slot first, so that the last refusal can come only from the pause. With the clock
    // still, a call that waited here would not return.
    holder.reset();
    EXPECT_FALSE(admit_local_request(*state, gate, counted));
}

}  // namespace
}  // namespace quil::status
