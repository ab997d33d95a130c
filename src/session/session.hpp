// The registry session: one WebSocket connection to the registry over the pinned TLS settings,
// its hello and acknowledgement, the frame loop with its timers, the single writer, the end
// with its one Closed event, and the tasks that arrive on it (session/task_intake.hpp).
//
// run_registry_session never fails towards its starter: every outcome, a failed connection
// included, reaches the run loop as one Closed event. The session key is never logged; when the
// run loop put it into the address, no log or error text carries the address.
//
// Thread-safety: the session runs on a strand of the given io_context; it talks to the rest of
// the service only through the channels, the shared RuntimeState and the task area.
#pragma once

// clang-format off
#include <utility>  // Asio with g++ 12 needs it before its own headers
// clang-format on

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "lifecycle/outcomes.hpp"
#include "lifecycle/runtime_state.hpp"
#include "platform/locked_memory.hpp"
#include "records/frames.hpp"
#include "records/json/value.hpp"
#include "registry/capacity.hpp"
#include "registry/diagnostics.hpp"
#include "registry/http_client.hpp"
#include "sealing/reply_batch.hpp"
#include "session/channel.hpp"
#include "session/task_area.hpp"

namespace quil::session {

struct SlmEntry {
    std::string model_id;
    std::string model_version;
    std::string status;
};

struct HelloFields {
    std::string type = "hello";
    std::string device_id;
    std::string session_key;
    std::string sdk_version;
    std::string session_id;
    std::vector<std::string> capabilities;
    std::vector<SlmEntry> slm_config;
};

struct SessionContext {
    std::optional<registry::CapacitySnapshot> capacity;  // present: capacity frames are on
    HelloFields hello;
    std::string device_id;
    platform::LockedBuffer session_key;
    std::chrono::duration<double> ping_interval = std::chrono::seconds(30);
    std::shared_ptr<lifecycle::RuntimeState> state;
    bool session_key_in_header = true;
    bool sealed_delivery = false;
    bool pooled_admission = false;
};

// Events to the run loop.
struct HelloAck {};
struct Closed {
    std::string reason;
    std::uint16_t code = 1006;
    bool closed_by_node = false;
};
struct PolicyUpdate {
    std::optional<json::Value> connection;
};
struct Reregister {
    std::optional<std::string> reason;
    std::uint64_t delay_ms = 0;
};
struct Pinged {};
struct PlaintextRefused {};
struct TaskStarted {};
struct TaskFinished {};
using SessionEvent = std::variant<HelloAck, Closed, PolicyUpdate, Reregister, Pinged,
                                  PlaintextRefused, TaskStarted, TaskFinished>;

inline constexpr std::size_t k_event_room = 64;
inline constexpr std::size_t k_writer_room = 64;
inline constexpr std::uint64_t k_message_limit = 16u << 20;

using EventSender = Sender<SessionEvent>;
using EventReceiver = Receiver<SessionEvent>;

// One message for the writer: a text frame, or a close frame with its code and reason.
struct WireMessage {
    std::string text;
    std::optional<std::uint16_t> close_code;  // set: a close frame
    std::string close_reason;
};
using WriterSender = Sender<WireMessage>;

// The fixed waits of a session; tests shorten them.
struct SessionTimings {
    Clock::Duration connect_limit = std::chrono::seconds(20);
    Clock::Duration handshake_limit = std::chrono::seconds(15);
    Clock::Duration capacity_refresh = std::chrono::seconds(300);
    Clock::Duration capacity_spacing = std::chrono::seconds(1);
    Clock::Duration writer_wait = std::chrono::seconds(2);
    Clock::Duration close_handshake = std::chrono::seconds(5);
};

struct SessionInputs {
    SessionContext context;
    std::string address;  // ws or wss URL
    const registry::HttpClients* clients = nullptr;  // user agent and the session's TLS settings
    std::shared_ptr<TaskArea> area;
    std::shared_ptr<sealing::TaskCounters> counters;
    EventSender events;
    std::shared_ptr<lifecycle::SessionCommands> commands;
    SessionTimings timings;
    registry::DiagnosticSink* diagnostics = nullptr;  // none: the process's diagnostic log
    const Clock* clock = nullptr;                     // none: the system clock
    // Tests only: asked before the session queues a message of its own; true makes the queuing
    // fail as it does once the writer has ended, which a live loopback connection cannot be
    // made to show at a chosen message (the writer's end drops the connection, and the reader
    // notices first).
    std::function<bool(const WireMessage&)> queue_fault;
};

// Starts the session on the io_context and returns at once; the session ends with one Closed
// event. The HTTPS clients record must outlive the connection attempt.
void run_registry_session(boost::asio::io_context& io, SessionInputs inputs);

// The hello's text (keys in the registry's order).
[[nodiscard]] std::string build_hello_text(const SessionContext& context);

// The readiness report: a "hello_ack" frame with status "idle" or "error".
[[nodiscard]] std::string build_readiness_text(const SessionContext& context, bool ready,
                                               const std::optional<std::string>& message,
                                               std::uint64_t now_ms);

// What a text frame from the registry asks for, read before anything acts on it.
struct DroppedFrame {
    std::string_view kind;  // the word of the debug line: "not_json", "before_ack", ...
};
struct AckFrame {
    json::Value frame;  // the whole object
};
struct SealedFrame {
    records::SealedTaskFrame frame;
};
struct CancelFrame {
    std::optional<std::string> request_id;  // none: no text "requestId", nothing to cancel
};
struct BatchFrame {
    json::Value message;  // a batch with "requests", or a rewritten legacy request
};
using IncomingFrame =
    std::variant<DroppedFrame, AckFrame, SealedFrame, CancelFrame, Reregister, PolicyUpdate,
                 BatchFrame>;

// Reads one text frame. Before the acknowledgement (`acked` false) every frame but a
// "hello_ack" is dropped.
[[nodiscard]] IncomingFrame read_incoming_frame(std::string_view text, bool acked);

// The rewritten legacy request ("summary_request", "classification_request") as a batch.
[[nodiscard]] json::Value rewrite_legacy_request(const json::Object& frame, std::string_view type);

// The reregister delay: the given unsigned value capped at one hour, or one minute when the
// field is missing or not an unsigned integer.
[[nodiscard]] std::uint64_t reregister_delay(const json::Value* field);

// Why the session must not connect to a WebSocket address, or none when it may: an address that
// does not parse, or plain ws to a host other than this machine's, which would carry the session
// key and every task in clear text. The reason never quotes the address (it may hold the key).
[[nodiscard]] std::optional<std::string> ws_address_refusal(std::string_view url);

// The session key as header text: its bytes when they are UTF-8, else the empty text.
[[nodiscard]] std::string session_key_text(const platform::LockedBuffer& key);

}  // namespace quil::session
