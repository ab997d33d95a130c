/*
 * Collects what the platform reports about the machine into a DeviceFacts and copies it into a
 * registration's DeviceDescription. read_device_facts does the reading and calls list_gpus when
 * asked to; fill_device_description then copies field by field and adds the build's architecture,
 * which DeviceFacts does not hold.
 */
#include "registry/device_facts.hpp"

#include "base/text.hpp"

namespace quil::registry {

std::vector<GpuEntry> list_gpus(const platform::HostInfo& host) {
    std::vector<GpuEntry> gpus;
    for (const platform::DisplayDevice& d : host.display_devices())
        gpus.push_back({d.name, d.vendor, std::nullopt, std::nullopt});
    return gpus;
}

DeviceFacts read_device_facts(const platform::HostInfo& host, const platform::SystemInfo& system,
                              const std::string& models_folder,
                              const platform::PowerSource& power, bool with_gpus) {
    DeviceFacts f;
    std::string version = system.os_product_version().value_or("");
    if (version.empty()) version = host.kernel_release();
    if (!is_valid_utf8(version)) version.clear();
    std::string type = host.os_type();
    if (!is_valid_utf8(type)) type.clear();
    // Text that is not UTF-8 was emptied above, so either half may be missing: "Darwin" and "14.5"
    // give "Darwin 14.5", while "Darwin" and "" give "Darwin" once the blank is trimmed. The copy
    // is taken before the joined temporary dies.
    f.os_version = std::string(trim_text(type + " " + version));
    f.manufacturer = host.manufacturer();
    f.cpu_cores = static_cast<std::uint32_t>(host.processors().size());
    const platform::MemoryFigures memory = system.memory();
    f.total_memory_bytes = memory.total;
    f.available_memory_bytes = memory.available;
    // Shifting by 20 divides by 1,048,576 and rounds down: 1,572,864 bytes give 1. Without a
    // reading the field stays empty rather than 0.
    if (auto free = host.free_bytes_at(models_folder)) f.free_storage_mb = *free >> 20;
    if (with_gpus) f.gpus = list_gpus(host);
    if (power.battery_known) {
        f.device_type = "laptop";
        f.battery_level = power.battery_level;
        f.battery_charging = power.on_ac_power;
    } else {
        f.device_type = "desktop";
        f.battery_level = 1.0;
        f.battery_charging = true;
    }
    return f;
}

void fill_device_description(DeviceDescription& d, const DeviceFacts& f) {
    d.os_version = f.os_version;
    d.device_type = f.device_type;
    d.manufacturer = f.manufacturer;
    d.cpu_cores = f.cpu_cores;
    d.total_memory_bytes = f.total_memory_bytes;
    d.available_memory_bytes = f.available_memory_bytes;
    d.free_storage_mb = f.free_storage_mb;
    d.gpus = f.gpus;
    d.battery_level = f.battery_level;
    d.battery_charging = f.battery_charging;
    d.arch = std::string(build_arch_name());
}

}  // namespace quil::registry
