/*
 * Runs a loop that measures how long the async runtime and the timed steps have been quiet, and
 * publishes the result as the beat file. Each cycle takes its measurements first, settles the
 * no-progress alarm, writes the beat, and only then looks at the runtime stall and the memory
 * line. The alarm state lives in the LivenessBeat object between cycles, so a lasting condition is
 * not posted again on every beat. On the other side, read_beat_file gives the watcher the file's
 * age and record, from which it judges the service.
 */
#include "supervise/liveness_thread.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <stop_token>
#include <system_error>
#include <thread>

#include "base/folder_walk.hpp"
#include "base/version.hpp"
#include "config/paths.hpp"
#include "platform/service_notify.hpp"
#include "supervise/watcher_files.hpp"
#include "trace/disk_space.hpp"
#include "trace/steps.hpp"
#include "trace/stuck_alarm.hpp"
#include "trace/trace.hpp"

namespace quil::supervise {
namespace {

using namespace std::chrono_literals;

// The first two limits are in seconds and are compared with the quiet time; the stall limit is in
// milliseconds, like the heartbeat age.
constexpr std::uint64_t k_quiet_alarm_s = 120;
constexpr std::uint64_t k_quiet_serious_s = 600;
constexpr std::uint64_t k_stall_ms = 15000;

// The remainder is padded to three digits, so 16005 ms reads "16.005" and not "16.5".
std::string age_seconds(std::uint64_t ms) {
    return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace

LivenessBeat::LivenessBeat(std::string alive_path, HeartbeatCell heartbeat,
                           const platform::SystemInfo& info)
    : m_path(std::move(alive_path)),
      m_heartbeat(std::move(heartbeat)),
      m_info(info),
      m_pid(static_cast<std::uint32_t>(::getpid())),
      m_started(trace_clock().steady_now()) {}

// An alarm needs both an open step and 120 s of quiet; a quiet process with no open step is idle,
// and an alarm raised earlier is then withdrawn.
void LivenessBeat::no_progress_alarm(
    std::uint64_t quiet_s, const std::vector<std::pair<std::string, std::uint64_t>>& steps,
    std::uint64_t newest) {
    const int level = quiet_s >= k_quiet_serious_s ? 2 : quiet_s >= k_quiet_alarm_s ? 1 : 0;
    if (!steps.empty() && quiet_s >= k_quiet_alarm_s) {
        // The same newest step is posted again only when its level rises: quiet for 130 s posts
        // level 1, 134 s returns here, 600 s posts level 2. A different newest step is posted
        // anew.
        if (m_alarm_active && newest == m_alarm_step && level <= m_alarm_level) return;
        std::string what;
        for (const auto& [name, age] : steps) {
            if (!what.empty()) what += " > ";
            what += fmt::format("{} (open for {} s)", name, age);
        }
        (void)post_stuck_alarm(what, quiet_s, {m_pid}, quiet_s >= k_quiet_serious_s);
        m_alarm_active = true;
        m_alarm_step = newest;
        m_alarm_level = level;
        trace_line(fmt::format("NO PROGRESS for {} s inside: {}. The watcher is asked for a "
                               "snapshot of where this process is.",
                               quiet_s, what));
        trace_memory_line("no progress", m_info);
        return;
    }
    if (m_alarm_active) {
        (void)withdraw_stuck_alarm_for(m_pid);
        m_alarm_active = false;
        trace_line("the step that made no progress moves again, or is over");
    }
}

// Moves between running and stalled. Entering the stall only writes trace lines; the alarm comes
// in a later cycle that is still stalled, so a short stall raises none.
void LivenessBeat::stall_watch(std::uint64_t age_ms, std::uint64_t beat) {
    if (!m_stalled) {
        if (age_ms <= k_stall_ms) return;
        trace_line(fmt::format("the async runtime has not run for {} s while this thread still "
                               "runs: something holds its threads",
                               age_seconds(age_ms)));
        trace_memory_line("async runtime stalled", m_info);
        m_stalled = true;
        return;
    }
    if (age_ms > k_stall_ms) {
        // With a beat about every 4 s this speaks roughly once a minute: a stall noticed at beat
        // 16 is traced again at beat 30, which also posts the alarm, once per stall.
        if (beat % 15 != 0) return;
        trace_line(fmt::format("the async runtime is still not running ({} s)", age_seconds(age_ms)));
        if (!m_stall_alarm_posted) {
            (void)post_stuck_alarm(fmt::format("the async runtime has not run for {} s while the "
                                               "liveness thread runs",
                                               age_ms / 1000),
                                   age_ms / 1000, {m_pid}, false);
            m_stall_alarm_posted = true;
        }
        return;
    }
    trace_line("the async runtime runs again");
    m_stalled = false;
    // The alarm is picked by the start of its text, so a no-progress alarm standing in its place
    // is left alone. That text must keep matching the one posted above.
    if (m_stall_alarm_posted) {
        m_stall_alarm_posted = false;
        (void)withdraw_stuck_alarm_if(
            [](const records::Stuck& s) { return s.what.starts_with("the async runtime"); });
    }
}

// The first call writes at once. After that the gap is at least 10 s during the first 300 s of
// this object's life, and at least 300 s later.
void LivenessBeat::memory_line() {
    const auto now = trace_clock().steady_now();
    const auto running = now - m_started;
    if (m_last_memory_line) {
        const auto since = now - *m_last_memory_line;
        if (running < 300s ? since < 10s : since < 300s) return;
    }
    trace_memory_line("periodic", m_info);
    m_last_memory_line = now;
}

records::Beat LivenessBeat::cycle() {
    // 1.
    const std::uint64_t now_ms = millis_since_origin();
    const std::uint64_t tick = m_heartbeat ? m_heartbeat->load() : 0;
    // A tick of 0 means the runtime has not ticked yet and counts as age 0, not as a stall. The
    // runtime may also tick after now_ms was read; without the second test the unsigned
    // subtraction would wrap to a huge age.
    const std::uint64_t age_ms = tick == 0 || now_ms < tick ? 0 : now_ms - tick;
    // 2.
    const std::uint64_t progress = last_progress_ms();
    const std::uint64_t quiet_s = (now_ms > progress ? now_ms - progress : 0) / 1000;
    // 3.
    const auto now = trace_clock().steady_now();
    std::vector<std::pair<std::string, std::uint64_t>> steps;
    std::uint64_t newest = 0;
    for (const auto& step : open_steps().snapshot()) {
        // A step opened by another thread after `now` was read starts later than it and gets age
        // 0.
        const std::uint64_t age =
            now < step.start ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(now - step.start)
                                       .count());
        steps.emplace_back(step.name, age);
        newest = step.number;
    }
    // 4.
    no_progress_alarm(quiet_s, steps, newest);
    // 5.
    records::Beat beat;
    beat.pid = m_pid;
    beat.at = utc_timestamp_ms();
    // Counts cycles, not successful writes: the number also advances when the file cannot be
    // replaced.
    beat.beat = ++m_beats;
    beat.async_runtime_age_ms = age_ms;
    beat.version = std::string(k_version);
    beat.quiet_s = quiet_s;
    for (const auto& step : steps)
        beat.open.push_back(step.first);
    // Read after no_progress_alarm, so an alarm raised or withdrawn there shows in this same beat.
    // One posted by stall_watch below first shows in the next.
    beat.stuck = current_stuck_alarm();
    // 6. The watcher sees a beat that was not written grow old; a full disk, which it would
    // otherwise take for a hang, is also said here (this thread runs whatever the rest does).
    // Beats written before the service leaves root are the service account's like every other
    // public file.
    const std::string tmp = m_path + ".tmp";
    const std::string folder = split_path(m_path).folder;
    if (auto written =
            replace_through_temporary(m_path, tmp, records::write_beat(beat) + "\n", true)) {
        disk_full_notice().write_succeeded(folder);
    } else {
        (void)disk_full_notice().write_failed(folder, "the liveness beat (alive)", written.error());
    }
    // 7, 8.
    stall_watch(age_ms, beat.beat);
    memory_line();
    return beat;
}

void liveness_thread(std::string alive_path, HeartbeatCell heartbeat, const Clock& clock,
                     const platform::SystemInfo& info, std::stop_token stop) {
    set_thread_name("liveness");
    LivenessBeat beat(std::move(alive_path), std::move(heartbeat), info);
    // Each beat also tells the service manager that the service lives (its watchdog time).
    platform::ServiceNotifier manager;
    // The first beat is written before any waiting. The manager is notified after the cycle, so a
    // cycle that hangs also stops the notifications.
    do {
        (void)beat.cycle();
        (void)manager.notify("WATCHDOG=1");
    } while (!clock.wait_for(k_beat_interval, stop));
}

std::jthread start_liveness_thread(std::string alive_path, HeartbeatCell heartbeat,
                                   const Clock& clock, const platform::SystemInfo& info) {
    try {
        // The path and the heartbeat handle move into the thread, while the clock and the system
        // information are held by reference and must outlive it.
        return std::jthread(
            [path = std::move(alive_path), heartbeat = std::move(heartbeat), &clock,
             &info](std::stop_token stop) mutable {
                liveness_thread(std::move(path), std::move(heartbeat), clock, info,
                                std::move(stop));
            });
    } catch (const std::system_error&) {
        return {};
    }
}

void store_heartbeat(std::atomic<std::uint64_t>& cell) {
    // The floor of 1 keeps a tick in the origin's first millisecond from reading as "never
    // ticked".
    cell.store(std::max<std::uint64_t>(1, millis_since_origin()));
}

// Age and record are filled independently: a file whose text cannot be parsed still gives its age,
// and decide_liveness takes a fresh age without a record as alive.
BeatFileReading read_beat_file(const std::string& folder, const Clock& clock) {
    const std::string path = join_path(folder, "alive");
    BeatFileReading reading;
    reading.age_s = file_age_s(path, clock);
    if (auto beat = records::read_beat(read_file_tail(path))) reading.beat = std::move(*beat);
    return reading;
}

}  // namespace quil::supervise
