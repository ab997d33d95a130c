// One layer of configuration: the 34 keys, each optional, in a fixed declaration order.
//
// config.toml, the environment, the invoking command and the managed preferences each yield one
// layer; the resolution merges them (settings_resolution.hpp). The two secret keys are held as
// SecretText so that every copy of a secret, in any layer, is zeroed when it is dropped.
//
// Thread-safety: plain values; a layer shared between threads must not be changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locked_memory.hpp"

namespace quil {

// A secret text inside a settings layer. Unlike LockedSecret (locked_secret.hpp) it can be copied,
// because layers are copied while they are merged; every copy lives in its own locked buffer and
// is zeroed when released.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : m_bytes(platform::LockedBuffer::copy_of(text)) {}
    SecretText(const SecretText& other) : m_bytes(platform::LockedBuffer::copy_of(other.view())) {}
    SecretText& operator=(const SecretText& other) {
        if (this != &other) m_bytes = platform::LockedBuffer::copy_of(other.view());
        return *this;
    }
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(SecretText&&) noexcept = default;
    ~SecretText() = default;

    [[nodiscard]] std::string_view view() const { return m_bytes.view(); }
    [[nodiscard]] bool empty() const { return m_bytes.empty(); }

    // Compares in time that depends on the lengths only.
    bool operator==(const SecretText& other) const;

  private:
    platform::LockedBuffer m_bytes;
};

struct Settings {
    std::optional<std::string> environment;
    std::optional<std::string> project_id;
    std::optional<std::string> cust_param1;
    std::optional<std::string> cust_param2;
    std::optional<std::string> cust_param3;
    std::optional<SecretText> operator_key;
    std::optional<std::string> registry_url;
    std::optional<std::string> resource_policy;
    std::optional<std::string> schedule;
    std::optional<std::uint64_t> idle_minutes;
    std::optional<bool> pause_on_battery;
    std::optional<bool> require_sealed_delivery;
    std::optional<std::string> accelerator;
    std::optional<std::uint32_t> gpu_index;
    std::optional<std::vector<std::string>> pinned_models;
    std::optional<std::string> log_level;
    std::optional<std::string> update_channel;
    std::optional<bool> auto_update;
    std::optional<std::string> pinned_version;
    std::optional<std::string> update_manifest_url;
    std::optional<std::string> tls_pin_mode;
    std::optional<std::vector<std::string>> extra_spki_pins;
    std::optional<double> stale_model_grace_days;
    std::optional<std::uint32_t> max_cpu_threads;
    std::optional<std::uint32_t> max_parallel_tasks;
    std::optional<double> cpu_others_max_fraction;
    std::optional<double> cpu_total_max_fraction;
    std::optional<double> gpu_others_max_fraction;
    std::optional<double> fan_max_fraction;
    std::optional<double> memory_free_min_fraction;
    std::optional<double> gpu_busy_max_fraction;
    std::optional<bool> local_api;
    std::optional<std::uint16_t> local_api_port;
    std::optional<SecretText> local_api_token;

    // Floats compare as doubles, so a layer holding NaN never equals another.
    bool operator==(const Settings&) const = default;
};

// The keys are described, one row each, in setting_table.hpp.
inline constexpr std::size_t k_settings_key_count = 34;

// Copies every key that `higher` sets into `accumulated`; a key `higher` leaves unset is untouched.
// Lists are replaced whole.
void overlay_settings_layer(Settings& accumulated, const Settings& higher);

enum class DeployEnvironment { Develop, Staging, Production };
enum class ResourcePolicyKind { Always, IdleOnly, Scheduled };
enum class AcceleratorChoice { Auto, Cpu, Cuda, DirectMl, CoreMl };
enum class PinMode { Enforce, Report };

// "develop", "staging", "production".
[[nodiscard]] std::string_view environment_word(DeployEnvironment e);

// The owner's lines: one optional fraction per key 26 to 31. Unset keeps the guard's own line.
struct OwnerLines {
    std::optional<double> cpu_others_max_fraction;
    std::optional<double> cpu_total_max_fraction;
    std::optional<double> gpu_others_max_fraction;
    std::optional<double> fan_max_fraction;
    std::optional<double> memory_free_min_fraction;
    std::optional<double> gpu_busy_max_fraction;

    bool operator==(const OwnerLines&) const = default;
};

}  // namespace quil
