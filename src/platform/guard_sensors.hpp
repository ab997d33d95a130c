// What the heat and load guard measures once a second: CPU time, free memory, memory pressure,
// the thermal state, fans and GPU use. Every reading is optional: a sensor that is missing,
// unreadable or answers nonsense gives none, and the guard simply does not judge that line. The
// llama.cpp engine reads the CPU figures too, to size its compute threads to the idle cores.
//
// Thread-safety: implementations keep no state between calls; any thread may call them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace quil::platform {

enum class ThermalState { Nominal, Fair, Serious };

// Aggregate CPU time of all cores since boot, in seconds.
struct CpuTimes {
    double total_s = 0.0;
    double idle_s = 0.0;
};

class GuardSensors {
  public:
    virtual ~GuardSensors() = default;
    [[nodiscard]] virtual std::optional<ThermalState> thermal_state() const = 0;
    [[nodiscard]] virtual std::optional<CpuTimes> cpu_times() const = 0;
    // User plus system time of this process (every thread), in seconds.
    [[nodiscard]] virtual std::optional<double> own_cpu_seconds() const = 0;
    // Threads of the whole machine running or waiting for a processor at this instant, the
    // caller included; none when the system does not say.
    [[nodiscard]] virtual std::optional<unsigned> runnable_threads() const { return std::nullopt; }
    // User plus system time of another process, none when it is gone.
    [[nodiscard]] virtual std::optional<double> process_cpu_seconds(pid_t pid) const = 0;
    // Memory that could be handed out now, as a share of RAM.
    [[nodiscard]] virtual std::optional<double> memory_free() const = 0;
    // 1 normal, 2 warning, 4 critical (the k_pressure_ levels), none when unreadable.
    [[nodiscard]] virtual std::optional<int> memory_pressure_level() const = 0;
    // Number of fans that report a speed.
    [[nodiscard]] virtual unsigned fan_count() const = 0;
    // The fastest of the first ten fans against its top speed; fans without a top speed are
    // skipped.
    [[nodiscard]] virtual std::optional<double> fan() const = 0;
    // How busy the busiest GPU is, 0..1; none when the machine gives no such figure.
    [[nodiscard]] virtual std::optional<double> gpu_utilization() const = 0;
};

// Reads <root>/proc and <root>/sys (root "/" for the machine itself; tests point it at a folder
// of their own). Own CPU time comes from getrusage whatever the root.
[[nodiscard]] std::unique_ptr<GuardSensors> make_linux_guard_sensors(std::string root = "/");

}  // namespace quil::platform
