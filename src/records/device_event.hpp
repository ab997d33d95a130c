// Telemetry events (`DeviceEvent`, kept in event-buffer.json as one JSON array) and the start of
// the telemetry state: the events left in the buffer by the previous run and the identity of
// this run's telemetry session.
//
// Thread-safety: plain values and stateless functions; new_telemetry works on the buffer file
// and must not run while another process writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/locked_memory.hpp"
#include "records/json/record.hpp"
#include "records/json/value.hpp"

namespace quil::records {

struct DeviceEvent {
    std::string event_id;
    std::string type;
    std::string ts;
    std::uint64_t seq = 0;
    std::string severity;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> model_id;
    std::optional<std::string> model_version;
    std::optional<std::string> task_type;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> bytes;
    std::optional<json::Value> data;
    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

const json::Record<DeviceEvent>& json_record(json::Tag<DeviceEvent>);

// How many buffered events a start takes back.
inline constexpr std::size_t k_pending_event_limit = 100;

// The events of a buffer file's text, keeping only the last `keep` in their order; the whole
// array must read, else nothing is kept.
[[nodiscard]] Result<std::vector<DeviceEvent>> read_event_buffer(
    std::string_view text, std::size_t keep = k_pending_event_limit);

// A random version-4 UUID in the lower-case 8-4-4-4-12 form; fails only when the system's
// random source does ("could not retrieve random bytes for uuid: " and the system's error).
[[nodiscard]] Result<std::string> new_session_id();

// What the telemetry task starts from.
struct TelemetryStart {
    std::string session_id;
    std::string buffer_path;
    std::vector<DeviceEvent> pending;  // the last events of the buffer, oldest first
    std::string events_url;            // the registry base address followed by "/events"
    platform::LockedBuffer operator_key;
    std::string device_id;
};

// Takes back the events of the buffer file and replaces it by "[]" (atomically) after a
// successful read. A missing, unreadable or damaged buffer gives no events and is left as it is.
// Fails only when no session id can be made.
[[nodiscard]] Result<TelemetryStart> new_telemetry(const std::string& buffer_path,
                                                   std::string_view registry_base,
                                                   platform::LockedBuffer operator_key,
                                                   std::string device_id);

}  // namespace quil::records
