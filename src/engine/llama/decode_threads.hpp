// How many threads a llama.cpp decode computes on, chosen afresh before every decode.
//
// ggml's workers meet at a spinning barrier after every operation of the graph, dozens of times
// per token. When one of them has no processor (the node runs at nice 10, so any busy program at
// normal priority takes the core from it for a whole time slice) every other worker spins until
// it comes back: a 0.1 ms token on one thread became a 0.5 s one on four with the cores busy.
// Threads beyond the first therefore only pay off on cores that nothing else wants, and a busy
// machine gets one thread, whose time is what it would have been had the node never tried more.
//
// `CpuRoom` says how many cores the process can count on: what the other programs left idle over
// the last stretch of at least 100 ms (time this process used counts as idle: its own threads
// would hand it back), and never more than the cores that no other thread holds at this instant,
// for a load that began after the stretch. `DecodeThreads` turns that into a thread count per
// decode, at most the context's own, and watches the decodes it allowed several threads: when
// the threads had a processor less than four fifths of the time, the cores were not free after
// all, and the context stays on one thread for a while (a second, doubling to about a minute
// while it keeps happening) before it looks at the idle cores again.
//
// Thread-safety: CpuRoom may be asked from any thread; a DecodeThreads belongs to the one context
// it serves, which is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "platform/guard_sensors.hpp"

namespace quil::engine {

class CpuRoom {
  public:
    // `cores`: the processors the readings cover.
    CpuRoom(std::unique_ptr<platform::GuardSensors> sensors, const Clock& clock, unsigned cores);
    CpuRoom(const CpuRoom&) = delete;
    CpuRoom& operator=(const CpuRoom&) = delete;

    // The cores free for this process's compute threads; none until a first stretch of 100 ms
    // has been measured, or when the machine's figures cannot be read.
    [[nodiscard]] std::optional<double> free_cores();

    // What a decode is measured with: the steady time and this process's CPU time in seconds.
    [[nodiscard]] Clock::SteadyTime now() const { return m_clock.steady_now(); }
    [[nodiscard]] std::optional<double> own_cpu_seconds() const {
        return m_sensors->own_cpu_seconds();
    }

  private:
    struct Mark {
        Clock::SteadyTime at;
        double total_s = 0;
        double idle_s = 0;
        double own_s = 0;
    };
    std::optional<Mark> read_mark() const;

    std::unique_ptr<platform::GuardSensors> m_sensors;
    const Clock& m_clock;
    unsigned m_cores;
    std::mutex m_mutex;
    std::optional<Mark> m_mark;         // where the current stretch began
    std::optional<double> m_left_idle;  // cores left idle over the last whole stretch
    std::optional<unsigned> m_runnable;  // threads on the run queues, read at m_runnable_at
    std::optional<Clock::SteadyTime> m_runnable_at;
};

// The process's own, reading this machine; never destroyed.
[[nodiscard]] CpuRoom& process_cpu_room();

class DecodeThreads {
  public:
    explicit DecodeThreads(int limit);

    [[nodiscard]] int limit() const { return m_limit; }

    // The threads for the next decode: one while held back or while the free cores are unknown,
    // else the free cores less half a core for the bursts of everything else, rounded down, at
    // least one and at most the limit.
    [[nodiscard]] int choose(Clock::SteadyTime now, std::optional<double> free_cores) const;

    // What a decode on `threads` threads took: its wall time and the process's CPU time over the
    // same span, in seconds. Decodes are judged together once they add up to 2 ms of wall time;
    // true when that judgement holds the context to one thread from `now` on.
    bool observe(int threads, double wall_s, double cpu_s, Clock::SteadyTime now);

    // How long the last hold lasts (meaningful after observe answered true).
    [[nodiscard]] Clock::Duration last_hold() const { return m_last_hold; }

  private:
    int m_limit;
    Clock::SteadyTime m_held_until{};
    Clock::Duration m_hold;  // the next hold
    Clock::Duration m_last_hold{};
    double m_wall_s = 0;
    double m_cpu_s = 0;
    double m_thread_s = 0;  // threads times wall time: the CPU time the decodes could have had
};

}  // namespace quil::engine
