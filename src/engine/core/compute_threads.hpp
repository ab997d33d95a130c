// How many threads a computation of the node may use: one decision for every engine of the
// process, asked before each llama.cpp decode and each ONNX Runtime run.
//
// Compute threads pay off only on cores nothing else wants. ggml's workers meet at a spinning
// barrier after every operation of a graph, and ONNX Runtime's wait for their last shard: when
// one of them has no processor (the node runs at nice 10, so a busy program at normal priority
// takes the core from it for a whole time slice) the others wait for it, and a decode on four
// threads of a busy machine can take hundreds of times as long as on one. So a computation gets
// the cores that are free now, and at least the one thread that calls.
//
// What is free is counted from three figures:
// - the other programs: the machine's busy time over the last stretch (a fifth of a second)
//   less this process's own, and, at this instant, the threads waiting on the run queues that
//   are not this node's, so that a load beginning after the stretch counts at once;
// - the node's own computations running now: every grant is a `ComputeLease` held for the
//   length of the computation, and the threads it holds are nobody else's;
// - the node's other work: its CPU time over the stretch beyond what its leases held.
// The node's own CPU time is never counted as free: another model, pool or run of the same
// process is seen as exactly as busy as it is. Nothing is held back from one computation to the
// next, so the threads come back with the first stretch after a load stops.
//
// Several engines computing at the same time share the free cores evenly, so one model
// finishing a decode does not hand every core to the next model that asks.
//
// A grant also says whether idle workers may spin while the computation runs: only when it got
// every thread it asked for. Workers that go on spinning after their computation, waiting for
// the next one of their engine, are the node's own: they hold their cores for every other
// engine, and are never taken for another program's threads on the run queues.
//
// Thread-safety: every member may be called from any thread; a lease is ended by its holder.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "platform/guard_sensors.hpp"

namespace quil::engine {

class ComputeThreads;

// One computation's threads, returned when the lease ends (destroyed or moved from).
class ComputeLease {
  public:
    ComputeLease() = default;
    ComputeLease(ComputeLease&& o) noexcept;
    ComputeLease& operator=(ComputeLease&& o) noexcept;
    ComputeLease(const ComputeLease&) = delete;
    ComputeLease& operator=(const ComputeLease&) = delete;
    ~ComputeLease() { end(); }

    // Threads the computation may use (at least 1), and whether its idle workers may spin.
    [[nodiscard]] int threads() const { return m_threads; }
    [[nodiscard]] bool spin() const { return m_spin; }
    // The engine uses fewer than granted (an engine that can only run on all or one): the
    // others are free again at once.
    void use(int threads);
    // The computation's idle workers go on spinning once the lease has ended, waiting for the
    // same engine's next computation: they hold their cores until it computes again, rests
    // (`ComputeThreads::rested`), or `at_most` has passed.
    void keep_spinning(std::optional<Clock::Duration> at_most = std::nullopt);
    void end();

  private:
    friend class ComputeThreads;
    ComputeThreads* m_owner = nullptr;
    std::uint64_t m_user = 0;
    int m_threads = 1;
    bool m_spin = false;
    bool m_keep_spinning = false;
    std::optional<Clock::Duration> m_spin_at_most;
    Clock::SteadyTime m_since{};
};

// What the grants were, for benchmarks and traces: leases by thread count, the last bucket
// counting everything from 16 threads up.
struct ComputeThreadsUse {
    std::array<std::uint64_t, 17> leases{};
    [[nodiscard]] std::uint64_t total() const;
    [[nodiscard]] double mean_threads() const;
};

class ComputeThreads {
  public:
    // `cores`: the processors the readings cover.
    ComputeThreads(std::unique_ptr<platform::GuardSensors> sensors, const Clock& clock,
                   unsigned cores);
    ComputeThreads(const ComputeThreads&) = delete;
    ComputeThreads& operator=(const ComputeThreads&) = delete;

    // A number for one engine (a llama.cpp context, an ONNX session), which shares the cores
    // evenly with the other engines computing at the same time.
    [[nodiscard]] std::uint64_t new_user();

    // Threads for one computation of `user` that can use up to `limit`: at least one, at most
    // `limit`, and never more than the cores neither other programs nor the node's other
    // computations hold. A `limit` of 1 is granted at once, without a reading.
    // When the node's own computations hold the cores other programs leave, it waits for one of
    // them to end, at most a quarter of a second, then runs on its one thread.
    [[nodiscard]] ComputeLease acquire(std::uint64_t user, int limit);
    // The same without waiting: none where acquire would wait.
    [[nodiscard]] std::optional<ComputeLease> try_acquire(std::uint64_t user, int limit);
    // The workers `user` left spinning have stopped.
    void rested(std::uint64_t user);

    // Leases granted so far.
    [[nodiscard]] ComputeThreadsUse use() const;
    // Threads held by running computations now.
    [[nodiscard]] int leased_now() const;
    // Workers left spinning after their computations now.
    [[nodiscard]] int spinning_now() const;
    [[nodiscard]] unsigned cores() const { return m_cores; }

  private:
    friend class ComputeLease;
    struct Mark {
        Clock::SteadyTime at;
        double total_s = 0;
        double idle_s = 0;
        double own_s = 0;
        double leased_s = 0;  // thread-seconds the leases held up to `at`
    };
    struct Room {
        double free = 0;          // cores no other program nor computation holds now
        double for_each = 0;      // the even share of the cores left by other programs
        bool known = false;
    };
    // The threads for a computation, none when it should wait for the node's own; the lock held.
    std::optional<int> grant_locked(Clock::SteadyTime now, std::uint64_t user, int limit,
                                    bool may_wait);
    ComputeLease lease_locked(Clock::SteadyTime now, std::uint64_t user, int limit, int threads);
    void release(ComputeLease& lease);
    void use_changed(ComputeLease& lease, int threads);
    void settle_leased(Clock::SteadyTime now);
    std::optional<Mark> read_mark(Clock::SteadyTime now);
    Room room(Clock::SteadyTime now, std::uint64_t user);
    struct Spinning {
        int threads = 0;
        std::optional<Clock::SteadyTime> until;
    };

    std::unique_ptr<platform::GuardSensors> m_sensors;
    const Clock& m_clock;
    unsigned m_cores;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::optional<Mark> m_mark;              // where the current stretch began
    std::optional<double> m_others;          // cores other programs kept busy over the last stretch
    double m_unleased = 0;                   // cores of the node's own work outside any lease
    int m_leased = 0;                        // threads held by the leases now
    double m_leased_s = 0;                   // thread-seconds held by leases, up to m_leased_at
    Clock::SteadyTime m_leased_at{};
    std::map<std::uint64_t, int> m_holding;  // threads held now, by user
    std::map<std::uint64_t, Spinning> m_spinning;  // workers spinning after a lease, by user
    std::map<std::uint64_t, Clock::SteadyTime> m_last_end;  // when each user last computed or waited
    std::uint64_t m_next_user = 1;
    ComputeThreadsUse m_use;
};

// The process's own, reading this machine; never destroyed.
[[nodiscard]] ComputeThreads& process_compute_threads();

}  // namespace quil::engine
