// Guard readings the test sets by hand; every field may be left empty (the sensor is missing).
#pragma once

#include <map>

#include "platform/guard_sensors.hpp"

namespace quil::testing {

// Answers each sensor query from a public field, so a test changes a reading by assigning to it
// between two calls. Readings in an optional start empty, which a caller sees as a missing sensor;
// the fan count is a plain number and starts at 0. There is no locking.
class FakeGuardSensors final : public platform::GuardSensors {
  public:
    std::optional<platform::ThermalState> thermal;
    std::optional<platform::CpuTimes> cpu;
    std::optional<double> own_cpu;
    std::optional<unsigned> runnable;
    std::map<pid_t, double> process_cpu;
    std::optional<double> mem_free;
    std::optional<int> pressure;
    unsigned fans = 0;
    std::optional<double> fan_share;
    std::optional<double> gpu;
    mutable int gpu_reads = 0;

    std::optional<platform::ThermalState> thermal_state() const override { return thermal; }
    std::optional<platform::CpuTimes> cpu_times() const override { return cpu; }
    std::optional<double> own_cpu_seconds() const override { return own_cpu; }
    std::optional<unsigned> runnable_threads() const override { return runnable; }
    // A pid that is not in the map gives nullopt, which differs from a process listed with 0.0
    // seconds.
    std::optional<double> process_cpu_seconds(pid_t pid) const override {
        const auto it = process_cpu.find(pid);
        if (it == process_cpu.end()) return std::nullopt;
        return it->second;
    }
    std::optional<double> memory_free() const override { return mem_free; }
    std::optional<int> memory_pressure_level() const override { return pressure; }
    unsigned fan_count() const override { return fans; }
    std::optional<double> fan() const override { return fan_share; }
    std::optional<double> gpu_utilization() const override {
        // Counted before the value is looked at, so a query that finds no reading counts too;
        // mutable because the query is const.
        ++gpu_reads;
        return gpu;
    }
};

}  // namespace quil::testing
