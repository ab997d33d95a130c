// The process's decision of how many threads a computation uses, with the machine's CPU figures
// and the clock in the test's hands.
#include "engine/core/compute_threads.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fakes/fake_clock.hpp"
#include "fakes/fake_guard_sensors.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;

constexpr unsigned k_cores = 8;

// A machine of 8 cores: the test says how many threads of other programs run; the node's own
// are the leases it holds (plus any work of its own outside them); the sensors follow.
class Machine {
  public:
    Machine() {
        auto sensors = std::make_unique<testing::FakeGuardSensors>();
        m_sensors = sensors.get();
        m_sensors->cpu = platform::CpuTimes{1000.0, 500.0};
        m_sensors->own_cpu = 10.0;
        m_sensors->runnable = 1;
        m_threads = std::make_unique<ComputeThreads>(std::move(sensors), m_clock, k_cores);
    }

    // `d` passes with `others` threads of other programs and `own_extra` cores of the node's
    // work outside leases; the cores are shared in proportion when asked for more than there are.
    void pass(Clock::Duration d, double others, double own_extra = 0) {
        m_clock.advance(d);
        m_others = others;
        if (m_blind) return;
        const double s = std::chrono::duration<double>(d).count();
        const double own = m_threads->leased_now() + own_extra;
        const double demand = others + own;
        const double scale = demand > k_cores ? k_cores / demand : 1.0;
        m_sensors->cpu->total_s += k_cores * s;
        m_sensors->cpu->idle_s += (k_cores - std::min<double>(demand, k_cores)) * s;
        *m_sensors->own_cpu += own * scale * s;
    }

    // The machine's figures can no longer be read.
    void blind() {
        m_blind = true;
        m_sensors->cpu.reset();
        m_sensors->runnable.reset();
    }

    // What a thread asking now sees on the run queues: itself, the other programs' threads and
    // the node's computing and spinning ones.
    std::optional<ComputeLease> ask(std::uint64_t user, int limit) {
        if (!m_blind)
            m_sensors->runnable = static_cast<unsigned>(1 + std::lround(m_others)) +
                              static_cast<unsigned>(m_threads->leased_now()) +
                              static_cast<unsigned>(m_threads->spinning_now());
        return m_threads->try_acquire(user, limit);
    }

    ComputeThreads& threads() { return *m_threads; }

  private:
    testing::FakeClock m_clock;
    testing::FakeGuardSensors* m_sensors = nullptr;
    std::unique_ptr<ComputeThreads> m_threads;
    double m_others = 0;
    bool m_blind = false;
};

TEST(ComputeThreads, AFreeMachineGivesTheLimitABusyOneAThreadAndFreeCoresComeBackAtOnce) {
    Machine machine;
    const auto user = machine.threads().new_user();
    struct Step {
        double others;  // threads of other programs over the last stretch and now
        int limit;
        int threads;
        bool spin;
    };
    const Step steps[] = {
        {0, 4, 4, true},   // free: every thread the engine has, its idle workers may spin
        {0, 8, 8, true},   //
        {8, 4, 1, false},  // every core taken by others: the calling thread alone
        {5, 4, 3, false},  // three left: not all asked for, so no spinning
        {0, 4, 4, true},   // the load has stopped: the next stretch gives all back
        {0, 1, 1, false},  // one thread asked: nothing to decide
        {2.5, 8, 5, false},
    };
    for (const Step& step : steps) {
        machine.pass(300ms, step.others);
        auto lease = machine.ask(user, step.limit);
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->threads(), step.threads) << step.others << " " << step.limit;
        EXPECT_EQ(lease->spin(), step.spin) << step.others << " " << step.limit;
    }
}

TEST(ComputeThreads, ALoadThatBeganAfterTheStretchCountsAtOnceAndUnknownFiguresGiveOneThread) {
    Machine machine;
    const auto user = machine.threads().new_user();
    machine.pass(300ms, 0);
    ASSERT_EQ(machine.ask(user, 8)->threads(), 8);
    // Six threads of another program have just begun: the stretch does not show them yet.
    machine.pass(10ms, 6);
    EXPECT_EQ(machine.ask(user, 8)->threads(), 2);

    machine.blind();
    machine.pass(300ms, 0);
    EXPECT_EQ(machine.ask(user, 8)->threads(), 1);
}

// The node's own CPU time is never free: work of the node outside any computation's lease (a
// runtime's spinning workers, another engine that does not ask) takes cores as another program's
// would.
TEST(ComputeThreads, TheNodesOwnWorkIsNotCountedAsFreeCores) {
    Machine machine;
    const auto user = machine.threads().new_user();
    machine.pass(300ms, 0);
    (void)machine.ask(user, 8);
    machine.pass(300ms, 0, 5);
    EXPECT_EQ(machine.ask(user, 8)->threads(), 3);
}

// Workers left spinning between an engine's computations are on the run queues: they are the
// node's own, never another program's threads, and the cores they hold are nobody else's until
// they stop. A cores-sized engine that took them for a load would drop to one thread every other
// computation.
TEST(ComputeThreads, WorkersSpinningBetweenComputationsAreTheNodesOwn) {
    Machine machine;
    const auto a = machine.threads().new_user();
    const auto b = machine.threads().new_user();
    machine.pass(300ms, 0);
    for (int i = 0; i < 3; ++i) {
        auto lease = machine.ask(a, 8);
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->threads(), 8) << "computation " << i;
        lease->keep_spinning();
        lease.reset();
        EXPECT_EQ(machine.threads().spinning_now(), 7);
        machine.pass(1ms, 0);
    }
    // Another engine meanwhile finds the seven cores held; once they rest, every core is free.
    EXPECT_EQ(machine.ask(b, 8)->threads(), 1);
    machine.threads().rested(a);
    machine.pass(60ms, 0);  // a no longer computing, so b need not share with it
    EXPECT_EQ(machine.ask(b, 8)->threads(), 8);

    // A spin with a bound ends by itself, and its CPU time is not the node's other work.
    machine.pass(60ms, 0);
    auto bounded = machine.ask(a, 8);
    ASSERT_TRUE(bounded);
    ASSERT_EQ(bounded->threads(), 8);
    bounded->keep_spinning(100ms);
    bounded.reset();
    machine.pass(100ms, 0, 7);
    EXPECT_EQ(machine.threads().spinning_now(), 0);
    machine.pass(200ms, 0);
    EXPECT_EQ(machine.ask(b, 8)->threads(), 8);
}

TEST(ComputeThreads, AComputationWaitsOnlyForTheNodesOwnAndTheLeasesShareTheCores) {
    Machine machine;
    const auto a = machine.threads().new_user();
    const auto b = machine.threads().new_user();
    machine.pass(300ms, 2);
    auto first = machine.ask(a, 8);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->threads(), 6);
    // The six cores are a's: b waits for them rather than crowd a's workers.
    EXPECT_FALSE(machine.ask(b, 8));
    first->end();
    // Both computing now: half each.
    auto second = machine.ask(b, 8);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->threads(), 3);
    auto third = machine.ask(a, 8);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->threads(), 3);
    // Using fewer than granted frees the rest at once.
    third->use(1);
    EXPECT_FALSE(third->spin());
    EXPECT_EQ(machine.threads().leased_now(), 4);
    third.reset();
    second.reset();

    // Other programs on every core: nothing to wait for that the node could end, one thread.
    machine.pass(300ms, 8);
    auto busy = machine.ask(a, 8);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->threads(), 1);
}

// Two models in one node, one of them decoding without a pause and the other now and then,
// while another program runs bursts of eight threads: at every grant the node's computations
// together hold no more threads than the cores the other program leaves (or one, when it leaves
// none), and the busy model is back on all its threads soon after each burst ends.
TEST(ComputeThreads, TwoModelsOfOneNodeNeverTakeMoreThanTheFreeCores) {
    Machine machine;
    struct Model {
        std::uint64_t user;
        int limit;
        int decode_ms;
        std::optional<ComputeLease> lease;
        int left_ms = 0;
        bool wants(int t) const { return busy || (t / 1000) % 3 == 1; }
        bool busy;
        std::uint64_t waits = 0;
    };
    Model models[] = {
        {machine.threads().new_user(), 8, 3, {}, 0, true},
        {machine.threads().new_user(), 8, 5, {}, 0, false},
    };
    std::uint64_t grants = 0;
    std::uint64_t full_after_burst = 0;
    std::uint64_t asked_after_burst = 0;
    for (int t = 0; t < 20'000; ++t) {
        // Bursts of 8 threads: 400 ms on, 1,600 ms off.
        const bool burst = t % 2000 < 400;
        const double others = burst ? 8 : 0;
        machine.pass(1ms, others);
        for (Model& m : models) {
            if (m.lease && --m.left_ms <= 0) m.lease.reset();
            if (m.lease || !m.wants(t)) continue;
            auto lease = machine.ask(m.user, m.limit);
            if (!lease) {
                ++m.waits;
                continue;
            }
            ++grants;
            const int held = machine.threads().leased_now();
            const double free = k_cores - others;
            EXPECT_LE(held, std::max(free, 1.0)) << "at " << t << " ms";
            if (m.busy && !burst && t % 2000 >= 1200 && !models[1].wants(t)) {
                ++asked_after_burst;
                if (lease->threads() == m.limit) ++full_after_burst;
            }
            m.lease = std::move(lease);
            m.left_ms = m.decode_ms;
        }
    }
    EXPECT_GT(grants, 3000u);
    // Alone on a free machine, more than half a second after a burst: every thread, always.
    EXPECT_GT(asked_after_burst, 100u);
    EXPECT_EQ(full_after_burst, asked_after_burst);
    // Each model waited for the other's cores now and then, never for good.
    EXPECT_GT(models[1].waits, 0u);
    const auto use = machine.threads().use();
    EXPECT_EQ(use.total(), grants);
}

}  // namespace
}  // namespace quil::engine
