/*
 * Turns each batch or sealed frame from the registry into a drop, an immediate refusal or a
 * running task. The dispatch operations ask admit_session_task for a TaskTicket, and start_task
 * then hands the payload to the area with a callback. That callback spawns finish_task, which
 * queues the reply, gives the ticket back and reports TaskFinished, in that order. Pooled
 * admission counts slots in the runtime state and lets tasks be cancelled by id; exclusive
 * admission lets one session task run at a time through a shared busy flag.
 */
#include "session/task_intake.hpp"

// clang-format off
#include <utility>
// clang-format on

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "records/frames.hpp"
#include "records/json/writer.hpp"

namespace quil::session {
namespace {

namespace asio = boost::asio;

registry::DiagnosticSink& sink_of(const IntakeContext& intake) {
    return intake.diagnostics ? *intake.diagnostics : registry::process_diagnostics();
}
const Clock& clock_of(const IntakeContext& intake) {
    return intake.clock ? *intake.clock : system_clock();
}

// Makes a fresh locked copy of the key on each call, so a context can move into a task and outlive
// the dispatch call that made it.
sealing::TaskContext task_context(const SessionContext& session) {
    sealing::TaskContext context;
    context.device_id = session.device_id;
    context.session_key = platform::LockedBuffer::copy_of(session.session_key.view());
    return context;
}

std::optional<json::Value> metrics_of(lifecycle::RuntimeState* state, Clock::SteadyTime start) {
    if (state == nullptr) return std::nullopt;
    auto window = state->conditions_since(start);
    if (!window) return std::nullopt;
    return json::Value(std::move(*window));
}

// Queues a reply without waiting; a full or closed writer channel loses it.
void queue_reply(const WriterSender& writer, std::string text) {
    (void)writer.try_send(WireMessage{std::move(text), {}, {}});
}

std::shared_ptr<lifecycle::RuntimeState> state_of(const AdmissionHandle& admission) {
    return std::visit([](const auto& a) { return a.state; }, admission);
}

// One admitted task, from its hand-over to the area until its TaskFinished.
struct SessionTask {
    sealing::TaskContext reply_context;  // for the reply the session itself writes
    std::string request_id;
    // Optional so that finish_task can give the slot back before it reports the end, while the
    // task object itself still lives.
    std::optional<TaskTicket> ticket;
    Clock::SteadyTime start;
    WriterSender writer;
    EventSender events;
    std::shared_ptr<lifecycle::RuntimeState> state;
};

// Takes both arguments by value: the coroutine frame must own them, because the callback that
// spawned it returns before it has finished.
asio::awaitable<void> finish_task(std::shared_ptr<SessionTask> task,
                                  std::optional<AreaAnswer> answer) {
    auto metrics = metrics_of(task->state.get(), task->start);
    std::string text;
    if (!answer) {
        // No answer means the area is gone or dropped the task; the registry still gets an error
        // reply under the task's own id, written from the context kept for this.
        text = records::json_frame_text(sealing::build_task_reply_json(
            sealing::error_reply(task->reply_context, task->request_id, "degraded"),
            std::move(metrics)));
    } else if (auto* replied = std::get_if<Replied>(&*answer)) {
        text = records::json_frame_text(
            sealing::build_task_reply_json(replied->batch, std::move(metrics)));
    } else {
        text = records::json_frame_text(records::build_sealed_envelope_json(
            std::get<Sealed>(*answer).result, std::move(metrics)));
    }
    queue_reply(task->writer, std::move(text));
    task->writer.reset();
    // Must come before TaskFinished: whoever reacts to that event by looking for room finds the
    // slot, the busy flag and the cancel entry already released.
    task->ticket.reset();
    SessionEvent finished = TaskFinished{};
    // Waits for room in the event channel, unlike the try_send calls of the dispatch path, which
    // must not hold up the session's strand. Nothing is blocked by the wait, since the ticket is
    // already gone.
    const bool sent = co_await task->events.async_send(std::move(finished));
    (void)sent;
    task->events.reset();
}

// Sends TaskStarted before the hand-over, because the area may answer at once from another thread
// and TaskFinished must not overtake it.
void start_task(std::string request_id, std::variant<PlainBatch, SealedTask> payload,
                TaskTicket ticket, const IntakeContext& intake) {
    (void)intake.events->try_send(TaskStarted{});
    // Shared because std::function needs a copyable callback and the ticket inside can only be
    // moved. What the task needs later is copied out of the intake context, which is only borrowed
    // for this call.
    auto task = std::make_shared<SessionTask>();
    task->reply_context = task_context(*intake.session);
    task->request_id = std::move(request_id);
    task->start = clock_of(intake).steady_now();
    task->writer = *intake.writer;
    task->events = *intake.events;
    task->state = state_of(*intake.admission);
    // Copied out before the ticket moves away, so the area polls the same flag that
    // CancelMap::cancel sets. It is null under exclusive admission.
    CancelFlag cancel = ticket.cancel_flag();
    task->ticket.emplace(std::move(ticket));

    AreaTask area_task{task_context(*intake.session), std::move(payload), std::move(cancel)};
    auto strand = asio::make_strand(intake.executor);
    // May run on any thread, so it only spawns finish_task on the task's strand. It moves the task
    // out and therefore works for one call only. Destroyed uncalled, it would free the ticket but
    // send neither a reply nor TaskFinished.
    auto done = [task, strand](std::optional<AreaAnswer> answer) mutable {
        asio::co_spawn(strand, finish_task(std::move(task), std::move(answer)), asio::detached);
    };
    if (intake.area) {
        intake.area->submit(std::move(area_task), std::move(done));
    } else {
        // Without an area the task takes the normal end with no answer, so the "degraded" reply,
        // the ticket's release and TaskFinished all still happen.
        done(std::nullopt);
    }
}

}  // namespace

// A second task with the same id replaces the first one's flag; from then on a cancel reaches only
// the newer task.
void CancelMap::insert(const std::string& request_id, CancelFlag flag) {
    std::lock_guard lock(m_mutex);
    m_flags[request_id] = std::move(flag);
}

void CancelMap::remove(const std::string& request_id, const CancelFlag& flag) {
    std::lock_guard lock(m_mutex);
    const auto it = m_flags.find(request_id);
    // Compares the flag's identity, not its value. If tasks A and B both use "r1", B's flag
    // replaces A's; when A ends its flag no longer matches, the entry stays, and B can still be
    // cancelled.
    if (it != m_flags.end() && it->second == flag) m_flags.erase(it);
}

// Only raises the flag. The entry stays until the task's ticket is destroyed, so a repeated cancel
// of a running task also returns true.
bool CancelMap::cancel(const std::string& request_id) {
    std::lock_guard lock(m_mutex);
    const auto it = m_flags.find(request_id);
    if (it == m_flags.end()) return false;
    it->second->store(true);
    return true;
}

AdmissionHandle make_admission(const SessionContext& context) {
    if (context.pooled_admission) return PooledAdmission{context.state};
    return ExclusiveAdmission{std::make_shared<std::atomic<bool>>(false), context.state};
}

TaskTicket::TaskTicket(lifecycle::TaskGuard slot, std::string request_id, CancelFlag cancel,
                       std::shared_ptr<CancelMap> cancels, std::shared_ptr<std::atomic<bool>> busy)
    : m_request_id(std::move(request_id)),
      m_cancel(std::move(cancel)),
      m_cancels(std::move(cancels)),
      m_busy(std::move(busy)) {
    m_slot.emplace(std::move(slot));
}

// A ticket that was moved from has null shared pointers, so it neither removes the cancel entry
// nor clears the busy flag that its successor now holds.
TaskTicket::~TaskTicket() {
    if (m_cancels && m_cancel) m_cancels->remove(m_request_id, m_cancel);
    if (m_busy) m_busy->store(false);
    m_slot.reset();
}

// Pooled admission ignores local_request_active and relies on the slot count alone; exclusive
// admission gives way to a local request and to the guard's pause.
std::optional<TaskTicket> admit_session_task(const AdmissionHandle& admission,
                                             bool local_request_active,
                                             const std::string& request_id) {
    if (const auto* pooled = std::get_if<PooledAdmission>(&admission)) {
        if (!pooled->state) return std::nullopt;
        auto slot = pooled->state->try_begin_task();
        if (!slot) return std::nullopt;
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Entered only once a slot is held, so a refused request never displaces the flag of a
        // running task with the same id.
        pooled->cancels->insert(request_id, flag);
        return TaskTicket(std::move(*slot), request_id, std::move(flag), pooled->cancels, nullptr);
    }
    const auto& exclusive = std::get<ExclusiveAdmission>(admission);
    if (!exclusive.state) return std::nullopt;
    if (exclusive.state->read_capacity().pause) return std::nullopt;
    if (local_request_active) return std::nullopt;
    bool expected = false;
    // The exchange comes last because it is the only check that changes anything: an earlier
    // refusal leaves the flag untouched, and of two simultaneous callers just one turns false into
    // true.
    if (!exclusive.busy->compare_exchange_strong(expected, true)) return std::nullopt;
    return TaskTicket(exclusive.state->begin_task(), request_id, nullptr, nullptr, exclusive.busy);
}

// For requests "a" and "b" in one batch the result is "a", and the whole batch is admitted,
// cancelled and refused under it. A missing or empty list gives an empty id.
std::string batch_request_id(const json::Value& message) {
    const json::Value* requests = message.get("requests");
    if (!requests || !requests->is_array() || requests->as_array()->empty()) return {};
    const json::Value* id = requests->as_array()->front().get("requestId");
    return id && id->is_string() ? *id->as_string() : std::string();
}

namespace {

// The answer to a task that found no room: counted as a request without a duration.
void refuse_busy(const IntakeContext& intake, const std::string& request_id) {
    auto state = state_of(*intake.admission);
    auto context = task_context(*intake.session);
    auto metrics = metrics_of(state.get(), clock_of(intake).steady_now());
    queue_reply(*intake.writer,
                records::json_frame_text(sealing::build_task_reply_json(
                    sealing::error_reply(context, request_id, "device_busy"), std::move(metrics))));
}

bool area_local_busy(const IntakeContext& intake) {
    return intake.area && intake.area->local_request_active();
}

}  // namespace

// The checks run from cheapest to costliest outcome: a stale key is dropped without a reply,
// plaintext under sealed delivery is refused, and only then is a slot asked for. The id is read
// first because the message is moved away at the end.
void dispatch_request_batch(json::Value message, const IntakeContext& intake) {
    std::string request_id = batch_request_id(message);
    if (const json::Value* key = message.get("sessionKey"); key && key->is_string()) {
        std::string own = session_key_text(intake.session->session_key);
        const bool same = own == *key->as_string();
        // Wipes the plain copy of the key before the branch, so both outcomes pass through it.
        platform::secure_zero(own.data(), own.size());
        if (!same) {
            registry::report(sink_of(intake), registry::LogLevel::Warn, registry::k_session_target,
                             "dropping batch with stale sessionKey", {});
            return;
        }
    }
    // Answers before admission, so a refused plaintext batch takes no slot and sends no
    // TaskStarted; PlaintextRefused tells the run loop instead.
    if (intake.session->sealed_delivery) {
        auto context = task_context(*intake.session);
        std::string text;
        sealing::write_reply_batch(sealing::error_reply(context, request_id, "degraded"), text);
        queue_reply(*intake.writer, std::move(text));
        (void)intake.events->try_send(PlaintextRefused{});
        return;
    }
    auto ticket = admit_session_task(*intake.admission, area_local_busy(intake), request_id);
    if (!ticket) {
        refuse_busy(intake, request_id);
        return;
    }
    start_task(std::move(request_id), PlainBatch{std::move(message)}, std::move(*ticket), intake);
}

// Copies the id before the frame is moved into the task. A refusal is written by the session
// itself, as a plain "device_busy" reply and not a sealed one.
void dispatch_sealed_frame(records::SealedTaskFrame frame, const IntakeContext& intake) {
    std::string request_id = frame.request_id;
    auto ticket = admit_session_task(*intake.admission, area_local_busy(intake), request_id);
    if (!ticket) {
        refuse_busy(intake, request_id);
        return;
    }
    start_task(std::move(request_id), SealedTask{std::move(frame)}, std::move(*ticket), intake);
}

}  // namespace quil::session
