// The machine described once, by the service's start-up step "hardware: detect" and as `doctor`
// prints it: processor, memory, free disk space, operating system, graphics devices and the kind
// of computer.
//
// Thread-safety: a pure function of what the platform interfaces answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_info.hpp"
#include "platform/owner_presence.hpp"
#include "platform/system_info.hpp"
#include "records/json/value.hpp"

namespace quil {

struct GpuInfo {
    std::string name;
    std::string vendor;
    std::optional<std::uint64_t> vram_mb;  // not known from the system's listing
    std::optional<std::string> driver;
};

struct HostFacts {
    std::string os;          // "macos": the word the registry knows the node's system by
    std::string os_version;  // kernel name, a blank, the OS product version; trimmed
    std::string arch;
    std::string cpu_model;  // the first logical processor's brand text, trimmed
    std::uint32_t cpu_cores = 0;
    std::uint32_t physical_cores = 0;  // cpu_cores when /proc/cpuinfo names no core ids
    std::uint64_t total_memory_mb = 0;
    std::uint64_t available_memory_mb = 0;
    std::optional<std::uint64_t> free_storage_mb;  // of the volume holding the given folder
    std::vector<GpuInfo> gpus;
    std::string device_type;    // "laptop" with a battery of the machine's own, else "desktop"
    std::string hostname_hash;  // 12 hex digits: the first 6 bytes of SHA-256(host name)
};

// Never fails: what cannot be read takes its fallback. `folder` picks the volume for
// free_storage_mb (the models folder, which may not exist yet); `power` is the owner presence's
// reading, which decides the kind of computer. The graphics devices are listed as the timed step
// "hardware: list the GPUs (/sys/class/drm)".
[[nodiscard]] HostFacts detect_hardware(
    const std::string& folder, const platform::HostInfo& host = platform::system_host_info(),
    const platform::SystemInfo& system = platform::system_info(),
    const std::string& cpuinfo_path = "/proc/cpuinfo",
    const platform::PowerSource& power = platform::read_power_supplies());

// The facts as doctor's `hardware` object, keys in the record's order; a GPU's vramMb and
// driver only when known.
[[nodiscard]] json::Value host_facts_json(const HostFacts& facts);

}  // namespace quil
