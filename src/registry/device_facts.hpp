// The machine's own facts for the registration's device description, read through the
// platform's HostInfo and SystemInfo, with the power source the owner presence read.
//
// Thread-safety: a pure function of what HostInfo answers.
#pragma once

#include <string>

#include "platform/host_info.hpp"
#include "platform/owner_presence.hpp"
#include "platform/system_info.hpp"
#include "registry/registration.hpp"

namespace quil::registry {

struct DeviceFacts {
    // The kernel's name, a blank and the OS product version (the kernel release when there is
    // none), trimmed.
    std::string os_version;
    // "laptop" when the machine's own battery reports a charge, else "desktop"
    std::string device_type;
    std::string manufacturer;
    std::uint32_t cpu_cores = 0;
    std::uint64_t total_memory_bytes = 0;
    std::uint64_t available_memory_bytes = 0;
    std::optional<std::uint64_t> free_storage_mb;  // of the volume holding the models folder
    std::vector<GpuEntry> gpus;
    double battery_level = 1.0;  // the charge percentage / 100; 1 without a reading
    bool battery_charging = true;  // on external power
};

// `power` is the owner presence's reading (platform::read_power_supplies on this machine);
// `with_gpus` false leaves the GPU list empty for a caller that lists them itself.
[[nodiscard]] DeviceFacts read_device_facts(const platform::HostInfo& host,
                                            const platform::SystemInfo& system,
                                            const std::string& models_folder,
                                            const platform::PowerSource& power,
                                            bool with_gpus = true);

// The graphics devices as the system lists them, in its order.
[[nodiscard]] std::vector<GpuEntry> list_gpus(const platform::HostInfo& host);

// Copies the facts into the machine part of a device description; the rest (time zone,
// delivery, benchmark, accelerator, sealing, ...) is the caller's.
void fill_device_description(DeviceDescription& device, const DeviceFacts& facts);

}  // namespace quil::registry
