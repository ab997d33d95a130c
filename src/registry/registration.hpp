// Registration: the request document the node sends to the registry's "/register", the answer
// it reads back, and the rules that turn one HTTP exchange into a RegisterReply.
//
// Thread-safety: the records are plain values. register_device() blocks its caller for at most
// the request's 30 s limit (or less, by the client's own limits) and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "config/settings_resolution.hpp"
#include "platform/environment.hpp"
#include "platform/host_info.hpp"
#include "records/accelerator.hpp"
#include "records/json/json.hpp"
#include "records/slm_config.hpp"
#include "registry/diagnostics.hpp"
#include "registry/http_client.hpp"

namespace quil::registry {

// The fixed identity of this kind of client.
inline constexpr std::string_view k_client_kind = "macos-app";
inline constexpr std::string_view k_app_id = "8d5b2f0e-4c7a-4e91-b3a6-1f2e9c7d0a54";
inline constexpr std::string_view k_app_name = "Quillon Dudo for macOS";
inline constexpr std::string_view k_external_app_id = "ai.quillon.dudo";
inline constexpr std::string_view k_operator_key_header = "x-edge-operator-key";
inline constexpr std::string_view k_sealing_suite = "hpke-p256-sha256-aes256gcm";

// "macos-app-0.7.5".
[[nodiscard]] std::string sdk_version_text();

struct CachedModelEntry {
    std::string model_id;
    std::string model_version;
};

struct UnfitModelEntry {
    std::string model_id;
    std::string model_version;
    std::string reason;
};

struct GpuEntry {
    std::string name;
    std::string vendor;
    std::optional<std::uint64_t> vram_mb;
    std::optional<std::string> driver;
};

// The device seal key offered for sealed delivery.
struct SealingOffer {
    std::string public_key;  // 65-byte uncompressed P-256 point, URL-safe base64 without "="
    std::string key_id;
    std::string key_storage;  // "tpm", "os_keystore" or "file"
};

struct IdentityOffer {
    std::string instance;  // one random version-4 UUID per process
    bool reset = true;
};

struct DeviceDescription {
    std::string os_version;
    std::string device_type;  // "laptop" or "desktop"
    std::string manufacturer;
    std::uint32_t cpu_cores = 0;
    std::uint64_t total_memory_bytes = 0;
    std::string timezone;
    double battery_level = 1.0;
    bool battery_charging = true;
    std::uint64_t available_memory_bytes = 0;
    std::optional<std::uint64_t> free_storage_mb;
    std::string delivery;
    std::string arch;
    std::uint64_t benchmark_score = 0;
    std::vector<GpuEntry> gpus;
    std::string accelerator;
    std::optional<std::string> accelerator_device;
    std::string resource_policy;
    records::GpuCompute gpu_compute;  // the llama.cpp compute record
    std::optional<SealingOffer> sealing;
    std::string key_storage;  // security.keyStorage
    // The process-hardening outcome, as the status record carries it: what was applied, what
    // could not be, and what was seen of tampering. The node applies no such hardening on this
    // platform, so the run loop leaves them unset and they go out as null.
    std::optional<std::vector<std::string>> hardening_applied;
    std::optional<std::vector<std::string>> hardening_missing;
    std::optional<std::string> tamper;
    std::optional<IdentityOffer> identity;
};

struct RegisterRequest {
    std::string device_id;
    std::string env;  // "develop", "staging" or "production"
    std::optional<std::string> project_id;
    std::optional<std::string> cust_param1;
    std::optional<std::string> cust_param2;
    std::optional<std::string> cust_param3;
    std::optional<std::string> external_app_id = std::string(k_external_app_id);
    std::vector<CachedModelEntry> cached_models;
    std::vector<UnfitModelEntry> unfit_models;
    DeviceDescription device;
};

// The settings' part of a request: project id, the three customer parameters and the resource
// policy word.
void apply_settings(RegisterRequest& request, const ResolvedSettings& settings);

// The request as compact JSON, keys in their fixed order.
[[nodiscard]] std::string write_register_request(const RegisterRequest& request);

// The time zone text of the device description: TZ when set and valid UTF-8; else the part of
// /etc/localtime's link target after its first "zoneinfo/"; else "UTC" and the local offset
// ("UTC+02:00", "UTC-05:30", "UTC+00:00").
[[nodiscard]] std::string time_zone_text(const platform::Environment& env,
                                         const platform::HostInfo& host, Clock::SystemTime now);

// ---- the answer ------------------------------------------------------------------------------

struct SealingAck {
    bool accepted = false;
    std::optional<std::string> suite;
    std::optional<std::string> key_id;
};

struct TransportAck {
    bool session_header = false;
};

struct RegisterResponse {
    std::optional<std::string> status;
    std::optional<std::string> session_key;
    std::optional<std::string> ws_url;
    std::optional<json::Value> config_settings;
    // The assigned models as sent; each element is an object with a text "modelId".
    std::vector<records::SlmConfig> slm_config;
    std::optional<SealingAck> sealing;
    std::optional<TransportAck> transport;
    std::optional<std::string> reason;
    std::optional<std::string> code;
    std::optional<std::string> error_code;
    std::optional<json::Value> error;
    std::optional<std::string> rule;
    std::optional<json::Value> detail;
    std::optional<std::string> model_id;
    std::optional<std::string> device_id;
    std::optional<std::uint64_t> candidates_tried;
};

const json::Record<SealingAck>& json_record(json::Tag<SealingAck>);
const json::Record<TransportAck>& json_record(json::Tag<TransportAck>);
const json::Record<RegisterResponse>& json_record(json::Tag<RegisterResponse>);

// Reads an answer body: one JSON object, only white space after it.
[[nodiscard]] Result<RegisterResponse> read_register_response(std::string_view body);

// reason, code, errorCode (the first present, even when empty), else error.code when error is
// an object whose code is a text.
[[nodiscard]] std::optional<std::string> refusal_code(const RegisterResponse& response);

struct Accepted {
    RegisterResponse response;
};
struct Refused {
    RegisterResponse response;
    std::string code;
};
struct AuthRejected {
    long status = 0;
};
struct Failed {
    std::string message;
    std::optional<long> status;
};
using RegisterReply = std::variant<Accepted, Refused, AuthRejected, Failed>;

// The decision over a 2xx answer that was read.
[[nodiscard]] RegisterReply decide_registration(RegisterResponse response);

// One registration attempt: POST base + "/register" with the operator key in its header. Never
// fails otherwise than through a Failed reply. The key is sent only over HTTPS, or over plain
// HTTP to a host that is exactly a loopback name; any other address gets a Failed reply and
// nothing is sent.
[[nodiscard]] RegisterReply register_device(const HttpClient& client, std::string_view base,
                                            std::string_view operator_key,
                                            const RegisterRequest& request,
                                            DiagnosticSink& diagnostics = process_diagnostics(),
                                            std::stop_token stop = {});

// Whether an address may carry the operator key: https, or http to exactly 127.0.0.1,
// localhost, host.docker.internal or host.containers.internal.
[[nodiscard]] bool may_carry_operator_key(std::string_view url);
// Whether a host (written without brackets or port, any case) is one of those that plain HTTP
// or WebSocket traffic carrying a secret may go to.
[[nodiscard]] bool is_plain_traffic_host(std::string_view host);

}  // namespace quil::registry
