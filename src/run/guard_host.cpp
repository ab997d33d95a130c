/*
 * Gives the heat guard its way into the service's runtime state and starts its thread. The adapter
 * class answers the guard's questions from that state and turns the guard's modes and samples into
 * the lifecycle and registry types stored there. start_guard puts the adapter and the sensors in
 * place first, then hands references to both to the thread, so they have to outlive it.
 */
#include "guard/heat_guard.hpp"
#include "run/run.hpp"
#include "trace/steps.hpp"

namespace quil::run {
namespace {

// The guard's view of the service's shared state.
class RuntimeGuardHost final : public guard::GuardHost {
  public:
    explicit RuntimeGuardHost(std::shared_ptr<lifecycle::RuntimeState> state)
        : m_state(std::move(state)) {}

    std::optional<guard::GuardLimits> read_guard_limits() override {
        return m_state->read_guard_limits();
    }
    bool guard_status_published() override { return m_state->read_guard_status().has_value(); }
    void set_guard_status(std::optional<records::GuardStatus> status) override {
        m_state->set_guard_status(std::move(status));
    }
    // Builds a fresh decision on each call, so nothing of the previous mode carries over: a mode
    // without a pause leaves decision.pause as a new GuardDecision has it.
    void set_guard_mode(const guard::GuardMode& mode) override {
        lifecycle::GuardDecision decision;
        if (mode.pause) {
            decision.pause = registry::CapacityPause{mode.pause->holder, mode.pause->value,
                                                     mode.pause->line, mode.pause->settling};
        }
        decision.slots_held_back = mode.slots_given_up;
        decision.single_slot = mode.one_slot;
        // The cast carries the number over unchanged, so both sides have to number their heat
        // levels alike.
        decision.heat = static_cast<registry::HeatLevel>(mode.heat);
        m_state->set_guard_decision(std::move(decision));
    }
    OwnerLines read_owner_lines() override { return m_state->read_owner_lines(); }
    bool several_tasks_enabled() override { return m_state->is_concurrency_enabled(); }
    std::optional<guard::Duration> time_since_last_task() override {
        return m_state->task_idle_for();
    }
    // The two sample types are separate and several fields differ in name, so a field added to one
    // reaches the state only once it is copied here.
    void append_guard_sample(const guard::GuardSample& g) override {
        registry::GuardSample r;
        r.cpu_total = g.cpu_total;
        r.cpu_own = g.cpu_own;
        r.cpu_others = g.cpu_others;
        r.cpu_temp_c = g.unused_reading;
        r.gpu_others = g.gpu_others;
        r.gpu_busy = g.own_gpu_share;
        r.gpu_temp_c = g.gpu_temp_c;
        r.gpu_margin_c = g.gpu_temp_margin_c;
        r.gpu_power_w = g.gpu_power_w;
        r.gpu_power_limit_w = g.gpu_power_limit_w;
        r.fan = g.fan;
        r.mem_free = g.memory_free;
        r.taken_at = g.time;
        r.gpu_throttle = g.gpu_clock_slowdown;
        r.mem_pressure = g.mem_critical;
        r.mem_warning = g.mem_warning;
        m_state->push_sample(r);
    }
    guard::BusyView busy_view() override {
        guard::BusyView view;
        for (const auto& i : busy_intervals().snapshot()) view.intervals.emplace_back(i.start, i.end);
        view.in_progress = busy_intervals().active() != 0;
        return view;
    }
    std::vector<pid_t> child_pids() override { return child_processes().snapshot(); }

  private:
    std::shared_ptr<lifecycle::RuntimeState> m_state;
};

}  // namespace

void start_guard(RunState& state) {
    // A guard that is already there stays as it is, which makes a second call harmless.
    if (state.guard) return;
    const auto& h = state.context.handover;
    // Either sign of a GPU is enough: a Cpu accelerator with a named compute backend still gives
    // true, with an empty backend or "none" it gives false.
    const bool gpu = h.selection.accelerator.kind != records::Accelerator::Kind::Cpu ||
                     (!h.llama_compute.backend.empty() && h.llama_compute.backend != "none");
    RunGuard& g = state.guard.emplace();
    g.host = std::make_unique<RuntimeGuardHost>(state.runtime);
    const platform::GuardSensors* sensors = state.deps.guard_sensors;
    if (sensors == nullptr) {
        // Kept in the RunGuard because the thread gets only a reference; a local owner would be
        // gone when this function returns.
        g.own_sensors = platform::make_linux_guard_sensors();
        sensors = g.own_sensors.get();
    }
    g.thread = guard::start_heat_guard_thread(*g.host, state.context.activity.get(), *sensors,
                                              state.clock, gpu);
}

}  // namespace quil::run
