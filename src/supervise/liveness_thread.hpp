// The service's own proof of life: the liveness thread writes the beat file `alive` in the
// public folder every 4 s (the async runtime's heartbeat age, the quiet time since the last
// progress, the open timed steps and the watcher's alarm), raises and withdraws the no-progress
// alarm, reports a stalled async runtime, and writes memory lines to the trace. The watcher
// reads the beat back with read_beat_file.
//
// Thread-safety: one LivenessBeat is driven by one thread (the "liveness" thread); it reads the
// heartbeat atomic, the open-step list and the alarm cell, each under its own lock, never two
// at once. The beat file has this one writer and is replaced by rename.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "platform/system_info.hpp"
#include "records/beat.hpp"

namespace quil::supervise {

// Milliseconds since the trace's monotonic origin at the async runtime's last tick; 0: never.
using HeartbeatCell = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr auto k_beat_interval = std::chrono::seconds(4);

// One cycle after another of the liveness thread, with the state it keeps between them.
class LivenessBeat {
  public:
    // Uses the trace clock, the trace's progress stamp and the open-step list.
    LivenessBeat(std::string alive_path, HeartbeatCell heartbeat,
                 const platform::SystemInfo& info = platform::system_info());

    // Looks, raises or withdraws alarms, writes the beat file; answers the beat written.
    records::Beat cycle();

  private:
    void no_progress_alarm(std::uint64_t quiet_s, const std::vector<std::pair<std::string, std::uint64_t>>& steps,
                           std::uint64_t newest);
    void stall_watch(std::uint64_t age_ms, std::uint64_t beat);
    void memory_line();

    std::string m_path;
    HeartbeatCell m_heartbeat;
    const platform::SystemInfo& m_info;
    std::uint32_t m_pid;
    std::uint64_t m_beats = 0;
    Clock::SteadyTime m_started;
    std::optional<Clock::SteadyTime> m_last_memory_line;
    bool m_alarm_active = false;
    std::uint64_t m_alarm_step = 0;
    int m_alarm_level = 0;
    bool m_stalled = false;
    bool m_stall_alarm_posted = false;
};

// Runs a cycle every 4 s on `clock` until a stop is requested.
void liveness_thread(std::string alive_path, HeartbeatCell heartbeat, const Clock& clock,
                     const platform::SystemInfo& info, std::stop_token stop);
// Starts it on a thread named "liveness"; an empty handle when no thread could be started.
// Destroying the handle asks the thread to stop and waits for the cycle under way, so its holder
// destroys it before the clock and the system information.
[[nodiscard]] std::jthread start_liveness_thread(
    std::string alive_path, HeartbeatCell heartbeat, const Clock& clock = system_clock(),
    const platform::SystemInfo& info = platform::system_info());

// Stores max(1, milliseconds since the trace's origin) into the cell: one tick of the async
// runtime's heartbeat.
void store_heartbeat(std::atomic<std::uint64_t>& cell);

// The beat file of a folder: its age in whole seconds (none when it cannot be examined) and its
// record (none when missing or unreadable).
struct BeatFileReading {
    std::optional<std::uint64_t> age_s;
    std::optional<records::Beat> beat;
};
[[nodiscard]] BeatFileReading read_beat_file(const std::string& folder,
                                             const Clock& clock = system_clock());

}  // namespace quil::supervise
