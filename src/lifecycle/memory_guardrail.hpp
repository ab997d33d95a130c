// The memory guardrail: every 10 s of the connected phase, the service's resident memory as a
// share of the machine's physical memory moves it through normal, warning (one task at a time),
// degraded (no new tasks, intake paused) and shutdown (the session is closed and the service
// stops; this level stays for the life of the process). Degraded goes back to normal only after
// 60 s below 0.6.
//
// Thread-safety: the state belongs to the connected phase's task.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "lifecycle/outcomes.hpp"
#include "lifecycle/runtime_state.hpp"

namespace quil::lifecycle {

enum class MemoryLevel { Normal, Warning, Degraded, Shutdown };

// Resident memory of one process and the machine's physical memory, in bytes; none when the
// figure cannot be read.
class MemoryReader {
  public:
    virtual ~MemoryReader() = default;
    [[nodiscard]] virtual std::optional<std::uint64_t> resident_bytes(pid_t pid) const = 0;
    [[nodiscard]] virtual std::optional<std::uint64_t> total_bytes() const = 0;
};

// /proc/PID/statm (resident pages times the page size) and /proc/meminfo's MemTotal.
[[nodiscard]] const MemoryReader& proc_memory_reader();
[[nodiscard]] std::optional<std::uint64_t> resident_from_statm(std::string_view statm,
                                                               std::uint64_t page_size);
[[nodiscard]] std::optional<std::uint64_t> total_from_meminfo(std::string_view meminfo);

// Run-context fields; they outlive one connected phase.
struct MemoryGuardrailState {
    MemoryLevel level = MemoryLevel::Normal;
    std::optional<Clock::SteadyTime> recovery_since;
    std::uint64_t total_memory = 0;
    pid_t service_pid = 0;
};

// What one step reaches beyond RuntimeState.
struct GuardrailPhase {
    bool degraded = false;  // the connected phase's own flag
    bool serving = false;
    bool acked = false;
    bool* run_serving = nullptr;  // the run context's serving flag
    RunStatus* status = nullptr;
    SessionCommands* session = nullptr;
    std::function<void(bool degraded)> set_run_mode;  // the protected area's SetRunMode
    // notify_pause_change: the pause reason, or none for Resumed; `degraded` for Degraded.
    std::function<void(std::optional<std::string> pause, bool degraded)> notify_pause_change;
    std::function<void(const std::string& type, const std::string& code,
                       const std::string& severity)>
        record_event;
};

[[nodiscard]] MemorySlotMode slot_mode_for(MemoryLevel level);

void check_memory_guardrail(MemoryGuardrailState& state, GuardrailPhase& phase,
                            RuntimeState& runtime,
                            const MemoryReader& reader = proc_memory_reader(),
                            const Clock& clock = system_clock());

}  // namespace quil::lifecycle
