/*
 * Describes the machine in one plain record and turns that record into JSON. detect_hardware asks
 * the device reader and the host interfaces it is given, then fills the record from top to bottom,
 * with a fallback for what is missing, so it has no error result. host_facts_json works on the
 * finished record alone and asks the system nothing.
 */
#include "service/host_facts.hpp"

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "registry/device_facts.hpp"
#include "registry/http_client.hpp"
#include "registry/pin_set.hpp"
#include "service/startup_services.hpp"
#include "trace/steps.hpp"

namespace quil {

HostFacts detect_hardware(const std::string& folder, const platform::HostInfo& host,
                          const platform::SystemInfo& system, const std::string& cpuinfo_path,
                          const platform::PowerSource& power) {
    // The device reader leaves the graphics devices out because they are listed further down,
    // inside a timed step of their own.
    const registry::DeviceFacts device =
        registry::read_device_facts(host, system, folder, power, /*with_gpus=*/false);
    HostFacts f;
    f.os = "macos";
    f.os_version = device.os_version;
    f.arch = std::string(registry::build_arch_name());
    const std::vector<std::string> processors = host.processors();
    if (!processors.empty()) f.cpu_model = std::string(trim_text(processors.front()));
    f.cpu_cores = static_cast<std::uint32_t>(processors.size());
    f.physical_cores = f.cpu_cores;
    // The logical count set above stands unless the file can be read within 4 MiB and gives a
    // positive number of cores.
    if (auto text = read_file_bytes(cpuinfo_path, 4 << 20)) {
        if (auto physical = physical_core_count(*text); physical && *physical > 0) {
            f.physical_cores = static_cast<std::uint32_t>(*physical);
        }
    }
    // The shift by 20 divides by 1048576 and rounds down: 17179869184 bytes become 16384.
    f.total_memory_mb = device.total_memory_bytes >> 20;
    f.available_memory_mb = device.available_memory_bytes >> 20;
    f.free_storage_mb = device.free_storage_mb;
    const auto gpus = timed_step("hardware: list the GPUs (/sys/class/drm)",
                                 [&] { return registry::list_gpus(host); });
    for (const registry::GpuEntry& gpu : gpus)
        f.gpus.push_back({gpu.name, gpu.vendor, std::nullopt, std::nullopt});
    f.device_type = device.device_type;
    std::string name = host.host_name().value_or("");
    if (!is_valid_utf8(name)) name.clear();
    const registry::Sha256Digest digest = registry::sha256_of(name);
    // Two digits per byte keep a leading zero: a byte of 10 gives "0a", so six bytes always make
    // 12 characters.
    for (std::size_t i = 0; i < 6; ++i) f.hostname_hash += fmt::format("{:02x}", digest[i]);
    return f;
}

json::Value host_facts_json(const HostFacts& f) {
    json::Object o;
    o.insert("os", f.os);
    o.insert("os_version", f.os_version);
    o.insert("arch", f.arch);
    o.insert("cpu_model", f.cpu_model);
    o.insert("cpu_cores", json::Value::from_u64(f.cpu_cores));
    o.insert("physical_cores", json::Value::from_u64(f.physical_cores));
    o.insert("total_memory_mb", json::Value::from_u64(f.total_memory_mb));
    o.insert("available_memory_mb", json::Value::from_u64(f.available_memory_mb));
    // An unknown amount keeps its key with a default Value, whereas a GPU's unknown vramMb or
    // driver drops the key.
    o.insert("free_storage_mb",
             f.free_storage_mb ? json::Value::from_u64(*f.free_storage_mb) : json::Value());
    json::Value::Array gpus;
    for (const GpuInfo& g : f.gpus) {
        json::Object entry;
        entry.insert("name", g.name);
        entry.insert("vendor", g.vendor);
        if (g.vram_mb) entry.insert("vramMb", json::Value::from_u64(*g.vram_mb));
        if (g.driver) entry.insert("driver", *g.driver);
        gpus.push_back(std::move(entry));
    }
    o.insert("gpus", std::move(gpus));
    o.insert("device_type", f.device_type);
    o.insert("hostname_hash", f.hostname_hash);
    return o;
}

}  // namespace quil
