/*
 * Queues device events and sends them to the registry in batches, writing the queue to a buffer
 * file when a batch must be tried again. record_event appends under the queue lock and, for an
 * urgent event, starts a task or wakes the loop through FlushDoor. flush_events sends batch after
 * batch, with SendLock admitting one flush at a time; run_telemetry_loop calls it periodically and
 * on urgent events, on the thread that TelemetryTask owns. Copies of Telemetry share one State.
 * Its mutexes are taken one after another, not nested, and keeping it so avoids any need for a
 * lock order.
 */
#include "registry/telemetry.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/text.hpp"
#include "base/version.hpp"
#include "records/json/writer.hpp"
#include "trace/trace.hpp"

namespace quil::registry {

// Named, where a file's own types would go in an unnamed namespace: Telemetry::State has fields of
// these types, and g++ warns about that wherever this file is compiled as part of a larger unit.
namespace telemetry_parts {

// Admits one flush at a time; a waiter gives up when its stop is requested.
class SendLock {
  public:
    // When the stop is already requested, a free lock is still taken and true returned, because
    // the wait then answers with its predicate. False means the lock was held by another flush.
    // Each true must be paired with release().
    bool acquire(std::stop_token stop) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait(lock, stop, [&] { return !m_held; })) return false;
        m_held = true;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        // Notified after unlocking, so that a woken waiter does not run straight into the held
        // mutex.
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    // A flag rather than a mutex held throughout: the lock spans network sends, and a waiter must
    // be able to leave through its stop token.
    bool m_held = false;
};

struct Repeat {
    // When the event itself was recorded. A fold does not move it, so the window runs from the
    // first occurrence.
    Clock::SteadyTime at;
    // The queued event a repeat folds into, by its id: a position would point at another event
    // once a batch is put back in front of the queue or the queue is cut.
    std::string event_id;
};

struct EventQueue {
    std::mutex mutex;
    std::deque<records::DeviceEvent> events;
    std::optional<std::string> session_key;
    std::optional<Clock::SteadyTime> hold_off_until;
    // Keyed by event name, ":" and code. An entry may name an event that has been cut from the
    // queue; the search then finds nothing and a new event is recorded.
    std::unordered_map<std::string, Repeat> repeats;
    std::uint64_t next_seq = 0;
    // Counts new events only; folded repeats and events loaded at the start are not included.
    std::uint64_t recorded = 0;
    // Nothing here clears it, so recording stays off for as long as this state lives.
    bool budget_spent = false;
};

// How an urgent event reaches the running loop: `wanted` stays set until the loop flushes, and
// the loop's wait under way, if any, is ended.
struct FlushDoor {
    std::mutex mutex;
    bool wanted = false;               // guarded by mutex
    std::stop_source* wait = nullptr;  // guarded by mutex: the loop's wait under way
};

struct Credentials {
    std::mutex mutex;
    std::string events_url;
    platform::LockedBuffer operator_key;
    // Grows with each change of credentials, so that a flush can tell a refusal of the ones it
    // sent from a refusal of the present ones.
    std::uint64_t generation = 0;
};

std::string events_url_of(std::string_view base) { return std::string(base) + "/events"; }

// The first `limit` Unicode scalar values of the text; an ill-formed byte counts as one.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence_at(text, at, bad);
        // Steps over whole sequences, so the cut never splits a character. Ill-formed bytes are
        // passed over and stay in the result.
        at += n != 0 ? n : bad;
    }
    return text.substr(0, at);
}

void fold_into(records::DeviceEvent& earlier) {
    // An event without data gets an object, so that the count has a place.
    if (!earlier.data) earlier.data = json::Value(json::Object());
    json::Object* o = earlier.data->as_object();
    if (o == nullptr) return;  // data of another kind stays as it is
    const json::Value* repeat = o->find("repeat");
    const std::optional<std::uint64_t> count = repeat != nullptr ? repeat->as_u64() : std::nullopt;
    // The first fold gives 2, since the event itself was the first occurrence, and later ones give
    // 3, 4 and so on. A "repeat" that is not an unsigned integer is replaced by 2.
    o->insert("repeat", json::Value::from_u64(count && repeat->is_u64() ? *count + 1 : 2));
}

std::string buffer_text(const std::deque<records::DeviceEvent>& events) {
    std::string out;
    json::Writer w(out, json::Layout::Compact);
    w.begin_array();
    for (const records::DeviceEvent& e : events)
        json::Codec<records::DeviceEvent>::write(w, e);
    w.end_array();
    return out;
}

}  // namespace telemetry_parts
using namespace telemetry_parts;

// The fields down to write_buffer are set in load_telemetry before the state is shared and only
// read afterwards, so they need no lock. The mutable ones below each have their own mutex.
struct Telemetry::State {
    std::string session_id;
    std::string buffer_path;
    FileAccess buffer_access = FileAccess::Service;
    // Not owned: a clock given by the caller must outlive the state and each thread that flushes.
    const Clock* clock = nullptr;
    std::shared_ptr<const HttpClient> api;
    std::shared_ptr<ActivityLog> activity;
    TaskStarter start_task;
    BufferWriter write_buffer;

    EventQueue queue;
    FlushDoor door;
    Credentials credentials;
    std::mutex device_id_mutex;
    std::string device_id;
    SendLock send_lock;
};

const std::string& Telemetry::session_id() const { return m_state->session_id; }

std::vector<records::DeviceEvent> Telemetry::queued() const {
    // A snapshot: a batch being sent has already been moved out and does not appear in it.
    std::lock_guard lock(m_state->queue.mutex);
    return {m_state->queue.events.begin(), m_state->queue.events.end()};
}

bool Telemetry::held_off() const {
    std::lock_guard lock(m_state->queue.mutex);
    // A hold-off whose time has passed counts as none, although the value stays until the next
    // flush or a change of credentials clears it.
    return m_state->queue.hold_off_until &&
           m_state->clock->steady_now() < *m_state->queue.hold_off_until;
}

Result<Telemetry> load_telemetry(TelemetryParts parts, const std::string& buffer_path,
                                 std::string_view registry_base,
                                 platform::LockedBuffer operator_key, std::string device_id) {
    QUIL_TRY(records::TelemetryStart start,
             records::new_telemetry(buffer_path, registry_base, std::move(operator_key),
                                    std::move(device_id)));
    auto state = std::make_shared<Telemetry::State>();
    state->session_id = std::move(start.session_id);
    state->buffer_path = std::move(start.buffer_path);
    state->buffer_access = parts.buffer_access;
    state->clock = parts.clock != nullptr ? parts.clock : &system_clock();
    state->api = std::move(parts.api);
    state->activity = std::move(parts.activity);
    state->start_task = std::move(parts.start_task);
    state->write_buffer = parts.write_buffer
                              ? std::move(parts.write_buffer)
                              : [](const std::string& path, std::string_view text,
                                   FileAccess access) {
                                    return write_file_atomically(path, text, access);
                                };
    // Loaded events are not entered in the repeats, so a new occurrence does not fold into them.
    state->queue.events.assign(std::make_move_iterator(start.pending.begin()),
                               std::make_move_iterator(start.pending.end()));
    state->credentials.events_url = std::move(start.events_url);
    state->credentials.operator_key = std::move(start.operator_key);
    state->device_id = std::move(start.device_id);
    return Telemetry(std::move(state));
}

void set_telemetry_credentials(const Telemetry& t, std::string_view registry_base,
                               platform::LockedBuffer operator_key) {
    Telemetry::State& s = t.state();
    {
        // The credentials change before the hold-off is lifted. A flush that runs between the two
        // steps still meets an active hold-off and ends; in the other order it could send with the
        // old key and be refused again.
        std::lock_guard lock(s.credentials.mutex);
        s.credentials.events_url = events_url_of(registry_base);
        s.credentials.operator_key = std::move(operator_key);
        ++s.credentials.generation;
    }
    std::lock_guard lock(s.queue.mutex);
    s.queue.hold_off_until.reset();
    // Dropped so that later batches do not pair the earlier session key with the new address and
    // operator key.
    s.queue.session_key.reset();
}

void set_telemetry_device_id(const Telemetry& t, std::string device_id) {
    std::lock_guard lock(t.state().device_id_mutex);
    t.state().device_id = std::move(device_id);
}

void set_telemetry_session_key(const Telemetry& t, std::optional<std::string> session_key) {
    // Takes effect with the next batch taken; one under way has already copied its session key.
    std::lock_guard lock(t.state().queue.mutex);
    t.state().queue.session_key = std::move(session_key);
}

// A name "load" with code "E7", model "m1" and severity "error" gives "event: load code=E7
// model=m1 [error]". An unset severity counts as "info", which adds no suffix.
std::string event_line_text(std::string_view name, const EventFields& fields) {
    std::string line = "event: " + std::string(name);
    if (fields.code) line += " code=" + *fields.code;
    if (fields.model_id) line += " model=" + *fields.model_id;
    const std::string_view severity =
        fields.severity ? std::string_view(*fields.severity) : std::string_view("info");
    if (severity != "info") line += " [" + std::string(severity) + "]";
    return line;
}

void record_event(const Telemetry& t, std::string_view name, EventFields fields) {
    Telemetry::State& s = t.state();
    const Clock& clock = *s.clock;
    // Must be built here, before the code and model id are moved out of the fields further down.
    const std::string line = event_line_text(name, fields);
    bool send_now = false;
    {
        std::lock_guard lock(s.queue.mutex);
        EventQueue& q = s.queue;
        if (q.budget_spent) return;
        // Tested before folding, so once the budget is used up even repeats are no longer counted.
        if (q.recorded >= k_event_budget) {
            q.budget_spent = true;
            return;
        }
        const std::string key = std::string(name) + ":" + fields.code.value_or("");
        const Clock::SteadyTime now = clock.steady_now();
        // A distinct event skips folding but is still entered in the repeats below, so a later
        // ordinary one with the same name and code can fold into it.
        if (auto it = q.repeats.find(key); !fields.distinct && it != q.repeats.end()) {
            // Whole seconds, rounded down: 9.9 seconds count as 9.
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at).count();
            if (elapsed < k_fold_window_s) {
                // Searched from the back, where recent events stand. If the event is no longer
                // there, control falls through and a new one is recorded.
                for (auto e = q.events.rbegin(); e != q.events.rend(); ++e) {
                    if (e->event_id == it->second.event_id) {
                        fold_into(*e);
                        // A folded repeat takes no sequence number, writes no activity line and
                        // calls for no flush, even at severity "error".
                        return;
                    }
                }
            }
        }
        // The id is drawn before the sequence number is taken, so a failure leaves no gap in the
        // numbering.
        auto event_id = records::new_session_id();
        if (!event_id) return;  // no random source: nothing sensible to record
        const std::uint64_t seq = q.next_seq++;
        ++q.recorded;

        std::string trace_text = line;
        if (fields.duration_ms) trace_text += " (" + std::to_string(*fields.duration_ms) + " ms)";
        trace_line(std::move(trace_text));

        records::DeviceEvent e;
        e.event_id = std::move(*event_id);
        e.type = std::string(name);
        e.ts = rfc3339_utc_text(clock.system_now());
        e.seq = seq;
        e.severity = fields.severity.value_or("info");
        e.code = std::move(fields.code);
        if (fields.message) e.message = first_chars(*fields.message, 256);
        e.model_id = std::move(fields.model_id);
        e.model_version = std::move(fields.model_version);
        e.duration_ms = fields.duration_ms;
        e.bytes = fields.bytes;
        e.data = std::move(fields.data);
        // Must precede the push, which moves the event and its id away.
        q.repeats[key] = Repeat{now, e.event_id};
        q.events.push_back(std::move(e));
        // Read back from the queue because e has been moved from. A queue that holds a full batch
        // is as urgent as an error.
        send_now = q.events.back().severity == "error" || q.events.back().severity == "fatal" ||
                   q.events.size() >= k_batch_size;
    }
    // Done without the queue lock, so that other recorders do not wait for the activity log.
    if (s.activity) s.activity->append_timestamped_line(line);
    if (!send_now) return;
    if (s.start_task) {
        // The task gets its own copy, which shares the state, because the caller's reference may
        // be gone by the time it runs.
        Telemetry copy = t;
        s.start_task([copy] { flush_once_task(copy); });
        return;
    }
    // The flag serves a loop that is busy and has no wait to end. The stop is requested under the
    // lock because the source lives on the loop's stack and is withdrawn under this same lock.
    std::lock_guard lock(s.door.mutex);
    s.door.wanted = true;
    if (s.door.wait != nullptr) s.door.wait->request_stop();
}

// What holds for the whole batch is written once, outside the events. The session id stays the
// same for this state, while the session key may differ from batch to batch.
std::string batch_body_text(std::string_view device_id, std::string_view session_id,
                            const std::optional<std::string>& session_key,
                            const std::vector<records::DeviceEvent>& events) {
    std::string out;
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.field_u64("v", 1);
    w.field_string("deviceId", device_id);
    w.field_string("sessionId", session_id);
    w.field_string("sdkVersion", "macos-app-" + std::string(k_version));
    w.field_string("dudoSdkType", "macos-app");
    w.field_string("platform", "macos");
    w.field_optional_string("sessionKey", session_key);
    w.key("events");
    w.begin_array();
    for (const records::DeviceEvent& e : events)
        json::Codec<records::DeviceEvent>::write(w, e);
    w.end_array();
    w.end_object();
    return out;
}

namespace {

// Delivered is any 2xx. Refused is a 4xx other than 408 and 429, which ask for a later attempt.
// Retry takes the other statuses, such as 503, and a send that failed without a stop.
enum class Outcome { Delivered, Refused, Retry, Abandoned };

// Puts the batch back in front of the events recorded meanwhile. Caller holds the queue lock.
void put_back(EventQueue& q, std::vector<records::DeviceEvent>& batch) {
    // The batch is older than what was recorded during the send, so it goes to the front to keep
    // the order of recording.
    q.events.insert(q.events.begin(), std::make_move_iterator(batch.begin()),
                    std::make_move_iterator(batch.end()));
    batch.clear();
}

// One pass of the flush: takes a batch, sends it and settles it. False when the flush ends.
bool flush_one_batch(Telemetry::State& s, std::stop_token stop) {
    std::vector<records::DeviceEvent> batch;
    std::optional<std::string> session_key;
    {
        std::lock_guard lock(s.queue.mutex);
        EventQueue& q = s.queue;
        if (q.hold_off_until) {
            if (s.clock->steady_now() < *q.hold_off_until) return false;
            // The time has passed: cleared here, so this flush goes on as usual.
            q.hold_off_until.reset();
        }
        if (q.events.empty()) return false;
        const std::size_t n = std::min(k_batch_size, q.events.size());
        batch.assign(std::make_move_iterator(q.events.begin()),
                     std::make_move_iterator(q.events.begin() + static_cast<std::ptrdiff_t>(n)));
        q.events.erase(q.events.begin(), q.events.begin() + static_cast<std::ptrdiff_t>(n));
        // The events just taken can no longer be changed, so their next occurrence must start a
        // new event. Clearing the whole map also ends folding into events still queued.
        q.repeats.clear();
        session_key = q.session_key;
    }

    std::string device_id;
    {
        std::lock_guard lock(s.device_id_mutex);
        device_id = s.device_id;
    }
    std::string url;
    platform::LockedBuffer key;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.credentials.mutex);
        url = s.credentials.events_url;
        // A private copy lets the lock go before the network send and the credentials change
        // meanwhile. It must live until the send is over, because key_text is a view into it.
        key = platform::LockedBuffer::copy_of(s.credentials.operator_key.view());
        generation = s.credentials.generation;
    }

    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"content-type", "application/json"}};
    const std::string_view key_text = is_valid_utf8(key.view()) ? key.view() : std::string_view();
    request.secret_headers.push_back({"x-edge-operator-key", key_text});
    request.body = batch_body_text(device_id, s.session_id, session_key, batch);
    request.time_limit = k_batch_limit;
    // Only the status is used below, so no byte of the answer's body is kept.
    request.keep_body = [](long) -> std::uint64_t { return 0; };

    // The starting value is the one that keeps the events, so a status matched by no branch below
    // does not lose them.
    Outcome outcome = Outcome::Retry;
    long status = 0;
    if (!s.api) {
        outcome = Outcome::Retry;
    } else if (auto answer = s.api->send(request, stop); !answer) {
        outcome = stop.stop_requested() ? Outcome::Abandoned : Outcome::Retry;
    } else {
        status = answer->status;
        if (status >= 200 && status <= 299) {
            outcome = Outcome::Delivered;
        } else if (status >= 400 && status <= 499 && status != 408 && status != 429) {
            outcome = Outcome::Refused;
        }
    }
    key = platform::LockedBuffer();  // wiped now, not at the end of the flush

    switch (outcome) {
        case Outcome::Delivered:
            // True asks for the next batch, so one flush goes on until the queue is empty or
            // something ends it.
            return !stop.stop_requested();
        case Outcome::Abandoned:
            return false;
        case Outcome::Refused: {
            std::uint64_t now_generation = 0;
            {
                std::lock_guard lock(s.credentials.mutex);
                now_generation = s.credentials.generation;
            }
            std::lock_guard lock(s.queue.mutex);
            // The credentials were replaced during the send, so the refusal says nothing about the
            // new ones. The events go back and, unless a stop was requested, the next pass tries
            // them with the new address and key.
            if (now_generation != generation) {
                put_back(s.queue, batch);
                return !stop.stop_requested();
            }
            trace_line("events: the registry refused a batch of " + std::to_string(batch.size()) +
                       " (HTTP " + std::to_string(status) +
                       "); dropped, next try in 30 minutes or after a change of environment or "
                       "key");
            // Until then each flush ends at its first check, while newly recorded events stay
            // queued.
            s.queue.hold_off_until = s.clock->steady_now() + k_hold_off;
            return false;
        }
        case Outcome::Retry: {
            std::deque<records::DeviceEvent> kept;
            {
                std::lock_guard lock(s.queue.mutex);
                EventQueue& q = s.queue;
                put_back(q, batch);
                // Cut from the front, so the oldest events go first when the queue is over its
                // limit.
                while (q.events.size() > k_queue_keep)
                    q.events.pop_front();
                kept = q.events;
            }
            // Written with the queue unlocked, so that recording never waits for the disk. Only
            // a flush writes, under the send lock, so the copies land in the order they were
            // taken and an older one never replaces a newer one. Replaced whole through a
            // temporary file: a crash while writing leaves the earlier buffer, never half of one.
            (void)s.write_buffer(s.buffer_path, buffer_text(kept), s.buffer_access);
            // Ends the flush rather than trying again at once; the next tick or urgent event makes
            // the next attempt.
            return false;
        }
    }
    return false;
}

}  // namespace

void flush_events(const Telemetry& t, std::stop_token stop) {
    Telemetry::State& s = t.state();
    // Returning here without release() is right: the lock is held by another flush.
    if (!s.send_lock.acquire(stop)) return;
    while (flush_one_batch(s, stop)) {
    }
    s.send_lock.release();
}

namespace {

// flush_events, abandoned once `limit` has passed or `abandon` is asked.
void flush_within(const Telemetry& t, Clock::Duration limit, std::stop_token abandon) {
    std::stop_source give_up;
    // Declared after give_up and so destroyed before it. If the abandon was requested earlier, the
    // callback runs at once and the flush starts with its stop set.
    const std::stop_callback on_abandon(abandon, [&give_up] { give_up.request_stop(); });
    const Clock& clock = *t.state().clock;
    // A second thread watches the limit, which therefore also covers the time spent waiting for
    // the send lock.
    std::jthread timer([&clock, &give_up, limit](std::stop_token done) {
        if (!clock.wait_for(limit, done)) give_up.request_stop();
    });
    flush_events(t, give_up.get_token());
    // Ends the timer's wait early. The jthread joins when it is destroyed, and that must come
    // before give_up is destroyed, which the order of declaration ensures.
    timer.request_stop();
}

// Waits until `next`, a stop, an abandon or an urgent event's call. True when it ended for a
// stop or an abandon.
bool wait_for_turn(Telemetry::State& s, Clock::SteadyTime next, const std::stop_token& stop,
                   const std::stop_token& abandon) {
    std::stop_source woken;
    {
        // The flag is tested and the source published under one lock, so an urgent event either is
        // seen here or finds a wait to end.
        std::lock_guard lock(s.door.mutex);
        if (s.door.wanted) {
            woken.request_stop();
        } else {
            s.door.wait = &woken;
        }
    }
    {
        // A callback registered on a token whose stop was already requested runs at once, so the
        // test below also sees earlier stops.
        const std::stop_callback on_stop(stop, [&woken] { woken.request_stop(); });
        const std::stop_callback on_abandon(abandon, [&woken] { woken.request_stop(); });
        if (!woken.stop_requested()) (void)s.clock->wait_until(next, woken.get_token());
    }
    // Whatever was recorded until now goes with the flush that follows.
    std::lock_guard lock(s.door.mutex);
    // Withdrawn before woken goes out of scope. The flag is cleared before the flush, not after
    // it, so an urgent event recorded during the flush sets it again and gets its own turn.
    s.door.wait = nullptr;
    s.door.wanted = false;
    return stop.stop_requested() || abandon.stop_requested();
}

}  // namespace

void flush_events_within(const Telemetry& t, Clock::Duration limit) {
    // An empty stop token can never be triggered, so only the limit can cut this flush short.
    flush_within(t, limit, {});
}

void flush_once_task(Telemetry t) { flush_events(t); }

void run_telemetry_loop(Telemetry t, std::stop_token stop, std::stop_token abandon) {
    Telemetry::State& s = t.state();
    const Clock& clock = *s.clock;
    // The first turn is due at once, so events loaded at the start do not wait a full period.
    Clock::SteadyTime next = clock.steady_now();
    for (;;) {
        if (wait_for_turn(s, next, stop, abandon)) break;
        // Read before the flush, whose own duration must not turn an urgent wake into a tick.
        const bool tick = clock.steady_now() >= next;
        // Given the abandon token, not the stop: a plain stop lets a flush under way finish.
        flush_events(t, abandon);
        if (!tick) continue;  // an urgent event's flush leaves the ticks where they are
        next += k_flush_period;
        // Far behind after a long flush: one tick now, then the period from here.
        const Clock::SteadyTime now = clock.steady_now();
        // With period P, a tick due at 0 whose flush ends at 5P gives next = P; as 2P is before
        // 5P, next becomes 5P and the missed ticks are skipped. A flush that ends at 1.5P keeps
        // next = P, which is due at once, and the rhythm stays.
        if (next + k_flush_period < now) next = now;
    }
    // One last flush after a stop, bounded in time and left out when the loop was abandoned.
    if (!abandon.stop_requested()) flush_within(t, k_loop_stop_limit, abandon);
}

TelemetryTask::TelemetryTask(Telemetry t) {
    try {
        // The thread works on its own copies of the tokens and of the shared end record, not on
        // members of this object.
        m_thread = std::thread([t = std::move(t), stop = m_stop.get_token(),
                                abandon = m_abandon.get_token(), ended = m_ended] {
            set_thread_name("telemetry");
            run_telemetry_loop(t, stop, abandon);
            {
                // Set under the mutex so that stop_within cannot miss it between its test and its
                // wait. The record exists because a thread's join has no time limit.
                std::lock_guard lock(ended->mutex);
                ended->ended = true;
            }
            ended->cv.notify_all();
        });
    } catch (const std::system_error&) {
        // Left without a loop: the stop's own flush is what is sent.
    }
}

TelemetryTask::~TelemetryTask() {
    // Destroying a std::thread that is still joinable would terminate the process, so the loop is
    // ended and joined here; this can block until the loop returns.
    cancel();
}

// False means the loop is still running with its stop requested; the thread stays joinable, so a
// later call or cancel() can finish the job. True also covers a loop that was never started or has
// been joined already.
bool TelemetryTask::stop_within(std::chrono::milliseconds limit) {
    if (!m_thread.joinable()) return true;
    m_stop.request_stop();
    bool ended = false;
    {
        std::unique_lock lock(m_ended->mutex);
        ended = m_ended->cv.wait_for(lock, limit, [&] { return m_ended->ended; });
    }
    // Joined only after the loop has reported its end, so this waits for little more than the
    // thread's exit.
    if (ended) m_thread.join();
    return ended;
}

void TelemetryTask::cancel() {
    if (!m_thread.joinable()) return;
    // Requested before the stop, so that a loop woken by the stop already sees the abandon and
    // skips its last flush.
    m_abandon.request_stop();
    m_stop.request_stop();
    m_thread.join();
}

}  // namespace quil::registry
