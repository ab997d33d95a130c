// System facts the test writes: processes, memory figures, pressure level, OS version.
#pragma once

#include <map>

#include "platform/system_info.hpp"

namespace quil::testing {

// Answers system queries from public fields the test fills in; pressure and version start empty,
// which reads as unknown.
class FakeSystemInfo final : public platform::SystemInfo {
  public:
    std::map<pid_t, platform::ProcessSnapshot> processes;
    platform::MemoryFigures memory_figures;
    std::optional<int> pressure;
    std::optional<std::string> version;

    // Returns the snapshot stored under the pid, or nullopt for a pid not in the map, which is how
    // a test shows a process that is gone.
    std::optional<platform::ProcessSnapshot> process(pid_t pid) const override {
        const auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return it->second;
    }
    platform::MemoryFigures memory() const override { return memory_figures; }
    std::optional<int> memory_pressure_level() const override { return pressure; }
    std::optional<std::string> os_product_version() const override { return version; }
};

}  // namespace quil::testing
