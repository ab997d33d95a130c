// Telemetry: the events the node records about itself (folded when they repeat, bounded per
// process, each one a trace line and an activity line) and their delivery to the registry in
// batches over the `api` client, with a hold-off after a refusal and event-buffer.json for what
// could not be sent.
//
// A Telemetry is a cheap handle: every copy shares one queue, one set of credentials, one device
// id cell and one send lock. Recording never waits for the network, nor for event-buffer.json:
// an urgent event asks the running telemetry loop (TelemetryTask's thread) for a flush at once.
//
// Thread-safety: every function here may be called from any thread with any copy of the handle.
// The queue's mutex and the activity log's mutex are taken one after the other, never together,
// and neither is held across a request or a write of event-buffer.json.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/activity_log.hpp"
#include "config/work_folders.hpp"
#include "platform/locked_memory.hpp"
#include "records/device_event.hpp"
#include "records/json/value.hpp"
#include "registry/http_client.hpp"

namespace quil::registry {

// Events a process records at most; later ones are ignored for the rest of its life.
inline constexpr std::uint64_t k_event_budget = 400;
// The same "name:code" within this many whole seconds folds into the queued event.
inline constexpr std::int64_t k_fold_window_s = 30;
inline constexpr std::size_t k_batch_size = 20;
inline constexpr std::size_t k_queue_keep = 100;
inline constexpr auto k_flush_period = std::chrono::seconds(10);
inline constexpr auto k_batch_limit = std::chrono::seconds(10);
inline constexpr auto k_hold_off = std::chrono::seconds(1800);
inline constexpr auto k_loop_stop_limit = std::chrono::milliseconds(1500);
inline constexpr auto k_service_stop_limit = std::chrono::seconds(5);

// What a caller gives besides the event's name; every field may be absent.
struct EventFields {
    std::optional<std::uint64_t> duration_ms{};
    std::optional<std::uint64_t> bytes{};
    std::optional<std::string> code{};
    std::optional<std::string> message{};
    std::optional<std::string> model_id{};
    std::optional<std::string> model_version{};
    std::optional<json::Value> data{};
    std::optional<std::string> severity{};  // "info" when absent
    // A report of its own, one of several alike (each purged folder): never folded into an
    // earlier event of the same name and code, whose data would then stand for both.
    bool distinct = false;
};

// Runs a task elsewhere without waiting for it.
using TaskStarter = std::function<void(std::function<void()>)>;
// Replaces event-buffer.json with the text.
using BufferWriter =
    std::function<VoidResult(const std::string& path, std::string_view text, FileAccess access)>;

// What the handle is built from besides the buffer's content.
struct TelemetryParts {
    std::shared_ptr<const HttpClient> api;
    std::shared_ptr<ActivityLog> activity;  // may be null
    // Where an urgent event's one-shot flush runs; empty: the running telemetry loop flushes at
    // once (one that starts later flushes at its start anyway).
    TaskStarter start_task;
    const Clock* clock = &system_clock();
    // How event-buffer.json is written (mode and owner).
    FileAccess buffer_access = FileAccess::Service;
    // Empty: write_file_atomically.
    BufferWriter write_buffer;
};

class Telemetry {
  public:
    struct State;
    explicit Telemetry(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    [[nodiscard]] State& state() const { return *m_state; }

    [[nodiscard]] const std::string& session_id() const;
    // The queued events, oldest first (a copy).
    [[nodiscard]] std::vector<records::DeviceEvent> queued() const;
    // Whether sending is held off at the clock's present instant.
    [[nodiscard]] bool held_off() const;

  private:
    std::shared_ptr<State> m_state;
};

// Builds the handle: the newest 100 events of event-buffer.json become the queue (the file is
// then replaced by "[]"); a missing or damaged buffer gives an empty queue and is left alone.
// The events address is `registry_base` followed by "/events"; the credentials' generation
// starts at 0. Fails only when no session id can be made.
[[nodiscard]] Result<Telemetry> load_telemetry(TelemetryParts parts, const std::string& buffer_path,
                                               std::string_view registry_base,
                                               platform::LockedBuffer operator_key,
                                               std::string device_id = {});

// New address and key: raises the generation, ends a hold-off and forgets the session key.
void set_telemetry_credentials(const Telemetry& t, std::string_view registry_base,
                               platform::LockedBuffer operator_key);
void set_telemetry_device_id(const Telemetry& t, std::string device_id);
// The key of the registry session a batch belongs to; none before the first connection.
void set_telemetry_session_key(const Telemetry& t, std::optional<std::string> session_key);

// Records one event. Never fails and never waits for the network.
void record_event(const Telemetry& t, std::string_view name, EventFields fields = {});

// The line an event writes to the trace (with " (N ms)" when it has a duration) and, without the
// duration, to activity.log.
[[nodiscard]] std::string event_line_text(std::string_view name, const EventFields& fields);

// The batch body, compact, keys in the registry's order.
[[nodiscard]] std::string batch_body_text(std::string_view device_id, std::string_view session_id,
                                          const std::optional<std::string>& session_key,
                                          const std::vector<records::DeviceEvent>& events);

// Sends batches until nothing is left, a send fails or sending is held off. A stop request
// abandons the flush where it stands: a batch in flight is then lost.
void flush_events(const Telemetry& t, std::stop_token stop = {});
// flush_events, abandoned once `limit` has passed on the handle's clock.
void flush_events_within(const Telemetry& t, Clock::Duration limit);
// One flush; what record_event starts after an urgent event.
void flush_once_task(Telemetry t);
// Flushes at once and then every 10 s until `stop`, and at once whenever an urgent event asks;
// then once more, for at most 1.5 s. `abandon` ends it where it stands, without that last flush
// (a batch in flight is lost).
void run_telemetry_loop(Telemetry t, std::stop_token stop, std::stop_token abandon = {});

// The telemetry task: one thread ("telemetry") running run_telemetry_loop, owned here and
// joined at the latest when this goes (abandoning the loop first, so the join waits at most for
// a write of event-buffer.json under way).
class TelemetryTask {
  public:
    // Without a thread (none could be made) nothing is sent but what the stop sends.
    explicit TelemetryTask(Telemetry t);
    TelemetryTask(const TelemetryTask&) = delete;
    TelemetryTask& operator=(const TelemetryTask&) = delete;
    ~TelemetryTask();

    // The stop: the loop's last flush, waited for at most `limit` (real time). True when the
    // thread ended and was joined; otherwise it is abandoned and joined when this goes.
    bool stop_within(std::chrono::milliseconds limit);
    // The loop ends without its last flush; joined.
    void cancel();

  private:
    struct Ended {
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
    };
    std::stop_source m_stop;
    std::stop_source m_abandon;
    std::shared_ptr<Ended> m_ended = std::make_shared<Ended>();
    std::thread m_thread;
};

}  // namespace quil::registry
