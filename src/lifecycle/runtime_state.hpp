// The shared state of the running service: what the heat and load guard decided, what the
// registry configured, what the start-up test measured, why the node is paused and how many
// tasks run, with the capacity view that follows from them. Every operation ends by recomputing
// the view; only a change of what the registry cares about (the capacity signature) raises the
// change counter that the session waits on.
//
// The guard's sample history and the conditions setting live here too, each under a lock of its
// own that is never held together with the state's lock.
//
// Thread-safety: every member may be called from any thread. Lock order: state → watch value;
// the slot notifier, the history and the conditions setting are each taken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "config/settings.hpp"
#include "guard/limits.hpp"
#include "records/guard.hpp"
#include "records/json/json.hpp"
#include "registry/capacity.hpp"

namespace quil::lifecycle {

using registry::CapacityPause;
using registry::CapacitySnapshot;
using registry::GuardSample;
using registry::HeatLevel;

struct ConcurrencyMeasure {
    std::optional<double> ms_per_work;
    std::vector<std::pair<std::uint64_t, double>> slowdown;
    std::uint64_t slots = 0;
};

struct GuardDecision {
    std::optional<CapacityPause> pause{};
    std::uint64_t slots_held_back = 0;
    bool single_slot = false;
    HeatLevel heat = HeatLevel::Normal;
};

struct ConcurrencySettings {
    double max_slowdown = 2.0;
    double memory_max_fraction = 0.9;
    double latency_cap_fraction = 0.7;
    std::uint32_t prefill_chunk_tokens = 512;
    bool enabled = false;
    bool operator==(const ConcurrencySettings&) const = default;
};

using guard::GuardLimits;

enum class MemorySlotMode { EverySlot, OneAtATime, NoNewTasks };
// How many of the slot figure's slots new session tasks may fill.
enum class AdmissionMode { EverySlot, HalfSlots, NoNewTasks };
enum class PauseSource { None, Policy, Guard };

// What the registry's settings decided, as apply_registry_settings stores it.
struct RegistrySettings {
    std::optional<std::uint64_t> max_parallel_tasks;  // none when unset or 0
    GuardLimits guard_limits;
    ConcurrencySettings concurrency;
};

struct ConditionsSetting {
    std::chrono::duration<double> interval = std::chrono::seconds(60);
    bool enabled = true;
};

// The state record; compute_capacity derives the view from it.
struct StateRecord {
    OwnerLines owner_lines;
    std::optional<std::uint64_t> max_parallel_tasks;
    std::optional<ConcurrencyMeasure> concurrency;
    std::optional<CapacityPause> guard_pause;
    std::optional<records::GuardStatus> guard_status;
    std::optional<std::string> pause_reason;
    PauseSource pause_source = PauseSource::None;
    std::optional<Clock::SteadyTime> last_task_end;
    ConcurrencySettings concurrency_settings;
    bool concurrency_enabled = false;
    GuardLimits guard_limits;
    bool guard_enabled = false;
    std::uint64_t slots_held_back = 0;
    bool guard_single_slot = false;
    HeatLevel heat = HeatLevel::Normal;
    bool single_slot = false;
    MemorySlotMode memory_slot_mode = MemorySlotMode::EverySlot;
    std::uint64_t running = 0;
    std::uint64_t local_running = 0;
};

[[nodiscard]] CapacitySnapshot compute_capacity(const StateRecord& state);

// The admission mode follows the guard's last decision: no new tasks while it holds a pause,
// half the slots while the machine is warm (or hotter), every slot otherwise. The guard's
// one-slot flag and the memory guardrail's modes are already part of the slot figure. Derived
// rather than stored, so that it can never lag behind the decision it comes from (a guard that
// the registry switches off takes its heat and pause with it).
[[nodiscard]] AdmissionMode admission_mode_of(const StateRecord& state);

// The part of a snapshot whose change is reported to the registry. Floats compare by their bits
// so that a NaN figure equals itself: otherwise it would publish at every operation.
struct CapacitySignature {
    std::uint64_t slots = 0;
    HeatLevel heat = HeatLevel::Normal;
    std::optional<double> ms_per_work;
    std::vector<std::pair<std::uint64_t, double>> slowdown;
    std::optional<std::string> pause_reason;
    bool settling = false;
};
[[nodiscard]] CapacitySignature capacity_signature(const CapacitySnapshot& snapshot);
[[nodiscard]] bool same_signature(const CapacitySignature& a, const CapacitySignature& b);

// The registry's limits with the six fractions tightened by the owner's lines.

class RuntimeState;

// Ends its task when released (dropped): running − 1, never below 0; the task's end time noted;
// a local slot also gives back its place in the local count. Waiters for slots are woken.
class TaskGuard {
  public:
    TaskGuard(TaskGuard&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr)), m_local(other.m_local) {}
    TaskGuard& operator=(TaskGuard&&) = delete;
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    ~TaskGuard();

  private:
    friend class RuntimeState;
    explicit TaskGuard(std::shared_ptr<RuntimeState> state, bool local = false)
        : m_state(std::move(state)), m_local(local) {}
    std::shared_ptr<RuntimeState> m_state;
    bool m_local = false;
};

// How many tasks may run at once for a local request's slot rule: 0 while the guard pauses.
// Local requests fill at most L − 1 of L slots, so the last one stays the registry's.
[[nodiscard]] bool local_slot_free(const StateRecord& state);

class RuntimeState : public std::enable_shared_from_this<RuntimeState>,
                     public registry::CapacitySource {
  public:
    [[nodiscard]] static std::shared_ptr<RuntimeState> create(const Clock& clock = system_clock());

    // Writers.
    void set_owner_lines(const OwnerLines& lines);
    void set_guard_status(std::optional<records::GuardStatus> status);
    void set_guard_decision(GuardDecision decision);
    void set_concurrency(std::optional<ConcurrencyMeasure> measure);
    void set_pause_reason(std::optional<std::string> reason);
    void set_single_slot(bool on);
    void set_memory_slot_mode(MemorySlotMode mode);
    void apply_registry_settings(const RegistrySettings& settings);
    [[nodiscard]] TaskGuard begin_task();
    // The pooled admission: under one hold of the lock, the slot figure limited by the admission
    // mode (half: rounded down, at least 1, none when the figure is 0) against the running count;
    // the task is counted as running when admitted.
    [[nodiscard]] std::optional<TaskGuard> try_begin_task();
    // A local request's slot while several tasks at once are measured: granted by
    // local_slot_free; counts as running and as a local slot until dropped.
    [[nodiscard]] std::optional<TaskGuard> try_take_local_slot();

    // Readers (each also runs the refresh step).
    [[nodiscard]] CapacitySnapshot read_capacity();
    [[nodiscard]] std::optional<CapacityPause> read_pause();
    [[nodiscard]] std::optional<CapacityPause> read_guard_pause();
    [[nodiscard]] OwnerLines read_owner_lines();
    [[nodiscard]] std::optional<records::GuardStatus> read_guard_status();
    [[nodiscard]] std::optional<GuardLimits> read_guard_limits();
    [[nodiscard]] HeatLevel read_heat();
    [[nodiscard]] std::uint64_t read_running();
    [[nodiscard]] bool has_measured_concurrency();
    [[nodiscard]] bool is_concurrency_enabled();
    [[nodiscard]] ConcurrencySettings copy_concurrency_settings();
    [[nodiscard]] std::optional<ConcurrencyMeasure> read_concurrency();
    [[nodiscard]] std::optional<std::uint64_t> read_measured_slots();
    [[nodiscard]] std::optional<std::uint64_t> read_max_parallel_tasks();
    [[nodiscard]] std::optional<Clock::Duration> task_idle_for();

    // The capacity watch: the number of publications so far; wait_for_change blocks until it
    // differs from `seen` or a stop is requested, and answers the newest value.
    [[nodiscard]] std::uint64_t capacity_changes() const;
    std::uint64_t wait_for_change(std::uint64_t seen, std::stop_token stop) const;

    // The slot notifier: waiters wake when capacity may have grown.
    [[nodiscard]] std::uint64_t slot_generation() const;
    void wait_for_slots(std::uint64_t seen, std::stop_token stop) const;
    // Without blocking, for waiters on an event loop: `wake` is called once when the notifier
    // moves past `seen`, on the thread that moves it, or here at once when it has already.
    // It must not throw and must not call back into the notifier.
    void on_slots(std::uint64_t seen, std::function<void()> wake);
    // Wakes every waiter: capacity may have grown. Never call with the state's lock held.
    void notify_slots();

    // Guard sample history and conditions reports.
    void push_sample(GuardSample sample);
    void clear_samples();
    [[nodiscard]] std::size_t sample_count() const;
    void set_conditions_setting(ConditionsSetting setting);
    [[nodiscard]] ConditionsSetting read_conditions_setting() const;
    [[nodiscard]] std::optional<json::Object> conditions_since(Clock::SteadyTime start);
    [[nodiscard]] json::Object conditions_with_capacity(Clock::SteadyTime start,
                                                        json::Object extra);
    void add_capacity_fields(json::Object& report);

    // registry::CapacitySource, for the session's capacity frames.
    CapacitySnapshot refresh_capacity() override { return read_capacity(); }
    bool metrics_enabled() override { return read_conditions_setting().enabled; }
    std::optional<double> guard_spike_window_s() override;
    json::Object metrics_window(Clock::SteadyTime since) override {
        return conditions_with_capacity(since, {});
    }

    explicit RuntimeState(const Clock& clock) : m_clock(clock) {}

  private:
    friend class TaskGuard;
    // The refresh step; m_mutex held.
    void refresh_locked();
    void release_task(bool local);

    const Clock& m_clock;

    mutable std::mutex m_mutex;
    StateRecord m_state;                                // guarded by m_mutex
    std::optional<CapacitySignature> m_last_published;  // guarded by m_mutex

    mutable std::mutex m_watch_mutex;
    mutable std::condition_variable_any m_watch_cv;
    std::uint64_t m_changes = 0;  // guarded by m_watch_mutex

    mutable std::mutex m_slot_mutex;
    mutable std::condition_variable_any m_slot_cv;
    std::uint64_t m_slot_generation = 0;  // guarded by m_slot_mutex
    std::vector<std::function<void()>> m_slot_wakes;  // guarded by m_slot_mutex

    mutable std::mutex m_history_mutex;
    std::deque<GuardSample> m_history;  // guarded by m_history_mutex, oldest first

    mutable std::mutex m_conditions_mutex;
    ConditionsSetting m_conditions;  // guarded by m_conditions_mutex
};

inline constexpr auto k_sample_history_span = std::chrono::seconds(900);

// The samples taken after `start` and not after `now`, oldest first.
[[nodiscard]] std::vector<const GuardSample*> select_samples(const std::deque<GuardSample>& history,
                                                             Clock::SteadyTime start,
                                                             Clock::SteadyTime now);

}  // namespace quil::lifecycle
