// The heat and load guard: once a second it turns the readings into a heat level, a pause with
// the cause that holds it, and a one-task-at-a-time flag, publishes them with a status record,
// and tells people what it does.
//
// The guard reaches the service's shared state only through `GuardHost`, which the run loop
// implements on its runtime state; texts go out through `GuardNotes`. `HeatGuard::pass` is one
// whole pass; `HeatGuard::pass_with` runs a pass on readings the caller supplies, so the rules
// can be driven with scripted readings and a fake clock.
//
// Thread-safety: a HeatGuard belongs to one thread. The host's operations are called one at a
// time and never while the guard holds a lock of its own.
#pragma once

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "config/activity_log.hpp"
#include "guard/limits.hpp"
#include "guard/readings.hpp"
#include "platform/guard_sensors.hpp"
#include "records/guard.hpp"
#include "trace/diagnostic_log.hpp"

namespace quil::guard {

enum class HeatLevel : std::uint8_t { Normal = 0, Warm = 1, Hot = 2 };

[[nodiscard]] std::string_view heat_word(HeatLevel level);

struct ModePause {
    std::optional<double> value;
    std::optional<double> line;
    std::string holder;
    bool settling = false;
    bool operator==(const ModePause&) const = default;
};

// What the guard hands to the shared state; published only when it changed.
struct GuardMode {
    std::optional<ModePause> pause;
    std::uint32_t slots_given_up = 0;  // the GPU power line has no source here: always 0
    bool one_slot = false;
    HeatLevel heat = HeatLevel::Normal;
    bool operator==(const GuardMode&) const = default;
};

// The shared state's side of the guard.
class GuardHost {
  public:
    virtual ~GuardHost() = default;
    // The registry's limits with the owner's lines applied; none while the guard is off.
    [[nodiscard]] virtual std::optional<GuardLimits> read_guard_limits() = 0;
    [[nodiscard]] virtual bool guard_status_published() = 0;
    virtual void set_guard_status(std::optional<records::GuardStatus> status) = 0;
    virtual void set_guard_mode(const GuardMode& mode) = 0;
    [[nodiscard]] virtual OwnerLines read_owner_lines() = 0;
    [[nodiscard]] virtual bool several_tasks_enabled() = 0;
    // None while a task runs; the time since the last one ended, or Duration::max() when none
    // has ended yet.
    [[nodiscard]] virtual std::optional<Duration> time_since_last_task() = 0;
    virtual void append_guard_sample(const GuardSample& sample) = 0;
    // Engine work of the last hour and the running child processes.
    [[nodiscard]] virtual BusyView busy_view() = 0;
    [[nodiscard]] virtual std::vector<pid_t> child_pids() = 0;
};

// Where the guard's texts go: trace lines, activity lines for the app, information events.
class GuardNotes {
  public:
    virtual ~GuardNotes() = default;
    virtual void trace(const std::string& line) = 0;
    virtual void activity(const std::string& line) = 0;
    virtual void event(const std::string& message, std::initializer_list<diag::Field> fields) = 0;
};

// The trace, the activity log (when given) and the diagnostic log.
class ServiceNotes final : public GuardNotes {
  public:
    explicit ServiceNotes(ActivityLog* activity) : m_activity(activity) {}
    void trace(const std::string& line) override;
    void activity(const std::string& line) override;
    void event(const std::string& message, std::initializer_list<diag::Field> fields) override;

  private:
    ActivityLog* m_activity;
};

// "45 s" below a minute, "2 min 5 s" from a minute on.
[[nodiscard]] std::string format_guard_duration(Duration d);

class HeatGuard {
  public:
    HeatGuard(GuardHost& host, GuardNotes& notes, const platform::GuardSensors& sensors,
              bool computes_on_gpu, const Clock& clock);

    // Opens the sensors and announces the signals; call once before the passes.
    void start();
    // One pass: limits, readings, decisions, publications and texts.
    void pass();
    // The same with this pass's readings given (the own GPU share included).
    void pass_with(const PassReadings& readings);

    [[nodiscard]] const std::vector<std::string>& signals() const { return m_signals; }
    [[nodiscard]] const GuardMode& last_mode() const { return m_last_mode; }

  private:
    struct LinePause {
        std::string holder;
        std::optional<double> value;
        std::optional<double> line;
        std::vector<std::string> causes;
        Duration settle{};
        std::optional<SteadyTime> calm_since;
    };

    // What one pass decided, for the publications and texts that follow.
    struct PassOutcome {
        std::string heat_text;
        double share = 0.0;
        std::optional<ModePause> combined;
        bool memory_part = false;
        bool resume_part = false;
        bool several = false;
        std::string load;
        [[nodiscard]] bool one_slot() const { return memory_part || resume_part; }
    };

    PassReadings take_readings(SteadyTime now, const GuardLimits& limits);
    void turn_off();
    void decide(SteadyTime now, const GuardLimits& limits, const PassReadings& r);
    std::string heat_step(SteadyTime now, const GuardLimits& limits,
                          std::optional<platform::ThermalState> thermal);
    void line_pause_step(SteadyTime now, const GuardLimits& limits, const WindowReadings& w);
    records::GuardStatus build_status(SteadyTime now, const GuardLimits& limits,
                                      const WindowReadings& w, double own_share,
                                      const std::optional<ModePause>& combined, bool one_slot,
                                      const OwnerLines& owner) const;
    void gpu_rest_step(const GuardLimits& limits, double share);
    [[nodiscard]] std::optional<ModePause> combined_pause(double share, double busy_line) const;
    void publish_status(SteadyTime now, const GuardLimits& limits, const WindowReadings& w,
                        PassOutcome& o);
    void note_heat_change(const PassOutcome& o);
    void note_pause_change(SteadyTime now, const GuardLimits& limits, const PassOutcome& o);
    void note_paused(SteadyTime now, const PassOutcome& o);
    void note_resumed(SteadyTime now, const GuardLimits& limits, const PassOutcome& o);
    void note_pause_held(const PassOutcome& o);
    void note_memory_change(SteadyTime now, const PassOutcome& o);
    void publish_mode(const PassOutcome& o);

    GuardHost& m_host;
    GuardNotes& m_notes;
    const platform::GuardSensors& m_sensors;
    const bool m_computes_on_gpu;
    const Clock& m_clock;

    bool m_gpu_utilization = false;
    std::vector<std::string> m_signals;
    CpuMeter m_cpu;
    GpuOthersQueue m_gpu_queue;
    SpikeWindow m_spike;

    std::deque<std::pair<SteadyTime, std::optional<platform::ThermalState>>> m_thermal;
    HeatLevel m_heat = HeatLevel::Normal;
    std::optional<SteadyTime> m_step_down_since;

    std::optional<LinePause> m_line_pause;
    std::optional<SteadyTime> m_last_resume;
    std::optional<Duration> m_last_settle;
    bool m_gpu_rest = false;

    std::optional<ModePause> m_last_combined;
    std::optional<SteadyTime> m_combined_start;
    bool m_memory_one_slot = false;

    // When the guard first saw the engine work now in progress, for hosts that cannot say when
    // it began.
    std::optional<SteadyTime> m_work_seen_since;

    std::optional<SteadyTime> m_last_load_line;
    std::optional<SteadyTime> m_last_gpu_rest_note;
    std::optional<SteadyTime> m_last_memory_note;

    GuardMode m_last_mode;
};

// Engine work and running children from the process-wide records, for the service's host.
// Those records do not say when the stretch in progress began; the guard then counts it from the
// first pass that saw it.
[[nodiscard]] BusyView busy_view_from_records();
[[nodiscard]] std::vector<pid_t> child_pids_from_records();

// Passes once a second until a stop is requested.
void run_heat_guard(HeatGuard& guard, const Clock& clock, std::stop_token stop);

// The guard thread of a run, named "heat-guard" in the trace; an empty handle when no thread
// could be made (said in the trace). Destroying the handle asks the thread to stop and waits for
// the pass under way, so its holder destroys it before the host, the activity log (may be
// null), the sensors and the clock.
[[nodiscard]] std::jthread start_heat_guard_thread(GuardHost& host, ActivityLog* activity,
                                                   const platform::GuardSensors& sensors,
                                                   const Clock& clock, bool computes_on_gpu);

}  // namespace quil::guard
