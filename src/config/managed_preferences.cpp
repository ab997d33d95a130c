#include "config/managed_preferences.hpp"

#include <sys/stat.h>

#include <limits>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/property_list.hpp"

namespace quil {
namespace {

// A preferences file is a few hundred bytes; refuse to pull a huge one into memory.
constexpr std::uint64_t k_file_limit = 16u << 20;

std::optional<std::string> string_entry(const PlistRoot& root, std::string_view name) {
    const PlistEntry* e = root.find(name);
    if (!e || e->kind != PlistEntry::Kind::String) return std::nullopt;
    const std::string_view trimmed = trim_text(e->text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint64_t> count_entry(const PlistRoot& root, std::string_view name) {
    const PlistEntry* e = root.find(name);
    if (!e) return std::nullopt;
    if (e->kind == PlistEntry::Kind::Boolean) return e->boolean ? 1 : 0;
    if (e->kind != PlistEntry::Kind::Integer) return std::nullopt;
    switch (e->integer.range) {
        case PlistInteger::Range::Unsigned:
            return e->integer.value;
        case PlistInteger::Range::Negative:
            return 0;
        case PlistInteger::Range::Outside:
            break;
    }
    return std::nullopt;
}

std::optional<bool> flag_entry(const PlistRoot& root, std::string_view name) {
    const PlistEntry* e = root.find(name);
    if (!e) return std::nullopt;
    if (e->kind == PlistEntry::Kind::Boolean) return e->boolean;
    if (e->kind != PlistEntry::Kind::Integer) return std::nullopt;
    switch (e->integer.range) {
        case PlistInteger::Range::Unsigned:
            return e->integer.value != 0;
        case PlistInteger::Range::Negative:
            return false;
        case PlistInteger::Range::Outside:
            break;
    }
    return std::nullopt;
}

Result<std::optional<std::uint32_t>> count32(const PlistRoot& root, std::string_view name) {
    const auto v = count_entry(root, name);
    if (!v) return std::optional<std::uint32_t>();
    if (*v > std::numeric_limits<std::uint32_t>::max()) {
        return fail(format_error("{} {} does not fit 32 bits", name, *v));
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

}  // namespace

Result<Settings> read_managed_preferences(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Settings{};
    QUIL_TRY(std::string bytes, read_file_bytes(path, k_file_limit));
    auto parsed = parse_property_list(bytes);
    platform::secure_zero(bytes.data(), bytes.size());
    if (!parsed) return fail(std::move(parsed).error());
    PlistRoot& root = *parsed;
    Settings s;
    if (!root.is_dictionary) return s;

    s.environment = string_entry(root, "Environment");
    s.project_id = string_entry(root, "ProjectId");
    s.cust_param1 = string_entry(root, "CustParam1");
    s.cust_param2 = string_entry(root, "CustParam2");
    s.cust_param3 = string_entry(root, "CustParam3");
    if (auto key = string_entry(root, "OperatorKey")) {
        s.operator_key = SecretText(*key);
        platform::secure_zero(key->data(), key->size());
    }
    s.registry_url = string_entry(root, "RegistryUrl");
    s.resource_policy = string_entry(root, "ResourcePolicy");
    s.schedule = string_entry(root, "Schedule");
    s.accelerator = string_entry(root, "Accelerator");
    s.log_level = string_entry(root, "LogLevel");
    s.update_channel = string_entry(root, "UpdateChannel");
    s.pinned_version = string_entry(root, "PinnedVersion");
    s.update_manifest_url = string_entry(root, "UpdateManifestUrl");
    s.tls_pin_mode = string_entry(root, "TlsPinMode");

    s.idle_minutes = count_entry(root, "IdleMinutes");
    QUIL_TRY(s.gpu_index, count32(root, "GpuIndex"));
    QUIL_TRY(s.max_cpu_threads, count32(root, "MaxCpuThreads"));
    QUIL_TRY(s.max_parallel_tasks, count32(root, "MaxParallelTasks"));

    s.pause_on_battery = flag_entry(root, "PauseOnBattery");
    s.require_sealed_delivery = flag_entry(root, "RequireSealedDelivery");
    s.auto_update = flag_entry(root, "AutoUpdate");

    for (auto& [name, entry] : root.entries) {
        platform::secure_zero(entry.text.data(), entry.text.size());
    }
    return s;
}

}  // namespace quil
