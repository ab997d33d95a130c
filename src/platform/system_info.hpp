// Facts about processes and memory that the trace and the outside-command runner report.
//
// Thread-safety: implementations read the system afresh on each call and keep no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quil::platform {

// One process as the system shows it at the moment of the call.
struct ProcessSnapshot {
    char state = '?';  // the system's one-letter state code (R, S, D, Z, T, I, ...)
    std::uint64_t resident_bytes = 0;
    std::uint64_t cpu_time_ms = 0;  // user plus system time
};

// Physical memory and swap in bytes.
struct MemoryFigures {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t free = 0;
    std::uint64_t used = 0;  // total minus available
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

// The memory pressure levels as the trace words them.
inline constexpr int k_pressure_normal = 1;
inline constexpr int k_pressure_warning = 2;
inline constexpr int k_pressure_critical = 4;

class SystemInfo {
  public:
    virtual ~SystemInfo() = default;
    // None when no process with that id exists.
    [[nodiscard]] virtual std::optional<ProcessSnapshot> process(pid_t pid) const = 0;
    // Zeros for figures the system does not give.
    [[nodiscard]] virtual MemoryFigures memory() const = 0;
    // One of the k_pressure_ levels, or none when it cannot be read.
    [[nodiscard]] virtual std::optional<int> memory_pressure_level() const = 0;
    // The operating system's product version text ("12", "14.5"), none when unknown.
    [[nodiscard]] virtual std::optional<std::string> os_product_version() const = 0;
};

// /proc/<pid>/stat, /proc/meminfo, /proc/pressure/memory and /etc/os-release.
const SystemInfo& system_info();

}  // namespace quil::platform
