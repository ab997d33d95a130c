/*
 * Runs one detached thread that holds the loaded models, their pools and the device key, and works
 * off a queue of typed requests one at a time. The request methods of ProtectedArea push a
 * request; those that need an answer put the sending end of a one-shot channel into it. A task
 * whose models all have pools goes to a task thread with copies of the settings and a fixed
 * snapshot of the pools, which frees the area thread for the next request; other tasks run inline.
 * The queue closes with the last handle, and the thread then stops its tasks, unloads and raises
 * the ended flag.
 */
#include "protected/area.hpp"

#include <fmt/format.h>

#include <openssl/crypto.h>

#include <exception>
#include <thread>

#include "protected/task_threads.hpp"
#include "sealing/sealed_task.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::protected_area {
namespace {

// Everything the protected-area thread owns.
struct AreaState {
    // Once the thread runs, it alone touches these fields, so none has a lock. What a task thread
    // needs must go through TaskCopies.
    std::optional<std::uint64_t> max_input_tokens;
    std::shared_ptr<const sealing::DeviceKey> device_key;
    std::string key_id;
    engine::EngineHost host;
    std::shared_ptr<TaskCounters> counters;
    std::shared_ptr<PixelFetcher> pixels;
    // Starts empty rather than null, since the handlers dereference it unchecked. A change puts a
    // new map in its place and leaves the old one untouched, because task threads may still be
    // reading it.
    SharedSnapshot snapshot = std::make_shared<const PoolSnapshot>();
    std::shared_ptr<lifecycle::RuntimeState> runtime_state;
    ServingState serving = ServingState::Serving;
    PoolBuilder build_pool;
    std::shared_ptr<sealing::EventLog> log;
    // Last, so that its threads are joined before anything else of the state goes.
    TaskThreads tasks;
};

// What a task thread takes along, as it was at dispatch.
struct TaskCopies {
    // A later change of limits, serving state or pools does not reach a task that was already
    // dispatched.
    std::optional<std::uint64_t> max_input_tokens;
    std::shared_ptr<TaskCounters> counters;
    std::shared_ptr<PixelFetcher> pixels;
    std::shared_ptr<lifecycle::RuntimeState> runtime_state;
    SharedSnapshot snapshot;
    ServingState serving = ServingState::Serving;

    // The result borrows raw pointers to the counters and the fetcher, so these copies must
    // outlive its use.
    [[nodiscard]] BatchSettings settings() const {
        return {max_input_tokens, serving, counters.get(), pixels.get()};
    }
};

// Each kind of job owns its reply sender. A job destroyed before it sends closes the channel, and
// the caller gets no answer instead of waiting on.
struct SealedJob {
    sealing::OpenedTask task;
    TaskContext context;
    CancelFlag cancel;
    ReplySender<TaskReply> reply;
};
struct PlainJob {
    json::Value batch;
    TaskContext context;
    CancelFlag cancel;
    ReplySender<TaskReply> reply;
};
struct LocalJob {
    std::string model_key;
    json::Value input;
    ReplySender<LocalReply> reply;
    CancelFlag cancel;  // the area's own: raised only when the area ends
};
using TaskJob = std::variant<SealedJob, PlainJob, LocalJob>;

std::string error_text(const Error& e) {
    return e.chain_text();
}

// For runs on the area thread itself, where the state stays put until the handler returns; task
// threads use TaskCopies::settings instead.
BatchSettings inline_settings(AreaState& s) {
    return {s.max_input_tokens, s.serving, s.counters.get(), s.pixels.get()};
}

// Every slot of every pool can hold a task at once; a task thread beyond them would only wait
// inside a pool.
std::size_t task_slots(const PoolSnapshot& snapshot) {
    // Pools of 2 and 3 slots give 5; no pools give 0.
    std::size_t slots = 0;
    for (const auto& [key, entry] : snapshot)
        slots += static_cast<std::size_t>(entry.pool->slots());
    return slots;
}

void set_snapshot(AreaState& s, SharedSnapshot snapshot) {
    // Counted before the move on the next line, which leaves the argument null.
    s.tasks.resize(task_slots(*snapshot));
    s.snapshot = std::move(snapshot);
}

// Must follow each change to the host's pools, or tasks go on being dispatched by the old map. A
// model held as a bare engine gets no entry, which keeps local tasks for it on the area thread.
void rebuild_pool_snapshot(AreaState& s) {
    auto snapshot = std::make_shared<PoolSnapshot>();
    for (const auto& [key, pool] : s.host.pools) {
        SnapshotEntry entry;
        entry.pool = pool;
        // A pool without a record is still listed, with the entry's default limits, sizing and
        // type.
        if (const auto record = s.host.records.find(key); record != s.host.records.end()) {
            const records::ModelSpec& spec = record->second.spec;
            if (spec.dudo) {
                entry.max_new_tokens = spec.dudo->max_new_tokens;
                entry.sizing = spec.dudo->sizing;
            }
            entry.task_type = spec.task_type;
            entry.gpu = record->second.gpu;
        }
        snapshot->emplace(key, std::move(entry));
    }
    set_snapshot(s, std::move(snapshot));
}

// The session key's locked copy goes as soon as the task's answer is built.
void release_context(TaskContext& context) {
    context.session_key.release();
}

// Counted as sealed, then sealed; an answer that cannot be sealed goes back as the plain
// "adapter_error" reply.
TaskReply seal_answer(sealing::OpenedTask& task, ReplyBatch batch, const TaskContext& context,
                      TaskCounters& counters) {
    // Relaxed is enough: the count orders no other data.
    counters.sealed.fetch_add(1, std::memory_order_relaxed);
    auto sealed = sealing::seal_response(batch, task.request_id, task.response_key, context);
    if (sealed) return Sealed{std::move(*sealed)};
    // The error itself travels unsealed, as there is no sealed form to put it in.
    return Refused{std::move(sealed.error())};
}

// The opened task's request id and answer key are freed with it.
void finish_sealed(SealedJob& job, ReplyBatch batch, TaskCounters& counters) {
    sealing::wipe_key(job.task.batch);
    TaskReply reply = seal_answer(job.task, std::move(batch), job.context, counters);
    job.task = sealing::OpenedTask();
    release_context(job.context);
    job.reply.send(std::move(reply));
}

// Runs one job on a task thread. Each branch sends a single reply, and does so after the input is
// wiped. The job is taken by value, so whatever is left of it goes when the function returns.
void task_worker(TaskJob job, const TaskCopies& copies) {
    const BatchSettings settings = copies.settings();
    const PoolSnapshot& snapshot = *copies.snapshot;
    if (auto* plain = std::get_if<PlainJob>(&job)) {
        // The runtime state is not null here, because spawn_task_worker drops jobs when there is
        // none. The check can refuse a batch before any model runs.
        if (auto refused = check_short_task(*copies.runtime_state, snapshot, plain->batch,
                                            plain->context)) {
            sealing::wipe_key(plain->batch);
            release_context(plain->context);
            plain->reply.send(Refused{std::move(*refused)});
            return;
        }
        ReplyBatch batch =
            build_task_reply(settings, snapshot, plain->batch, plain->context, plain->cancel);
        sealing::wipe_key(plain->batch);
        release_context(plain->context);
        plain->reply.send(Replied{std::move(batch)});
    } else if (auto* sealed = std::get_if<SealedJob>(&job)) {
        if (auto refused = check_short_task(*copies.runtime_state, snapshot, sealed->task.batch,
                                            sealed->context)) {
            sealing::wipe_key(sealed->task.batch);
            // A refusal goes back plain, so the response key is not needed and the task is dropped
            // at once.
            sealed->task = sealing::OpenedTask();
            release_context(sealed->context);
            sealed->reply.send(Refused{std::move(*refused)});
            return;
        }
        ReplyBatch batch = build_task_reply(settings, snapshot, sealed->task.batch,
                                            sealed->context, sealed->cancel);
        finish_sealed(*sealed, std::move(batch), *copies.counters);
    } else {
        auto& local = std::get<LocalJob>(job);
        LocalReply reply;
        // The serving state is the one at dispatch. It is tested before the lookup, so a degraded
        // node answers the same whether or not the model has a pool.
        if (copies.serving == ServingState::Degraded) {
            reply = tl::unexpected(
                engine::EngineError{"degraded", engine::EngineErrorKind::OutOfMemory});
        } else if (const auto entry = snapshot.find(local.model_key); entry != snapshot.end()) {
            // Only models recorded as running on the GPU count towards its busy time. Both tests
            // read the same snapshot entry, so a rebuild of the pools in between cannot change the
            // second one.
            if (entry->second.gpu) note_work_started();
            auto answer = request_runner(*entry->second.pool, local.input, local.cancel);
            if (entry->second.gpu) end_busy_interval();
            if (answer) {
                reply = engine::RunOutcome{std::move(answer->output), answer->duration};
            } else {
                reply = tl::unexpected(std::move(answer.error()));
            }
        } else {
            reply = tl::unexpected(engine::EngineError{local.model_key + " is not loaded",
                                                       engine::EngineErrorKind::ModelNotReady});
        }
        sealing::wipe_key(local.input);
        local.reply.send(std::move(reply));
    }
}

// Copies the shared flag, not its value: the task threads and the job then look at the same one,
// and raising it reaches a job that is already running.
CancelFlag cancel_of(const TaskJob& job) {
    return std::visit([](const auto& j) { return j.cancel; }, job);
}

// Without a runtime state, or when no task thread runs and none can be started, the job is
// dropped and its reply channel closes unanswered.
void spawn_task_worker(AreaState& s, TaskJob job) {
    if (!s.runtime_state) return;
    struct Carried {
        TaskJob job;
        TaskCopies copies;
    };
    // Taken before the job is moved from below; afterwards the flag in it would be null.
    CancelFlag cancel = cancel_of(job);
    // Shared, so that the lambda can be copied although the job inside can only be moved along. It
    // also keeps the copies alive for as long as the task runs, as its settings and snapshot
    // reference point into them.
    auto carried = std::make_shared<Carried>(
        Carried{std::move(job), TaskCopies{s.max_input_tokens, s.counters, s.pixels,
                                           s.runtime_state, s.snapshot, s.serving}});
    s.tasks.submit({[carried] {
                        try {
                            task_worker(std::move(carried->job), carried->copies);
                        } catch (const std::exception&) {
                            // The job's reply channel closes unanswered: its caller sees the
                            // task dropped.
                        }
                    },
                    std::move(cancel)});
}

void handle(AreaState& s, LoadRequest& r) {
    // Refers into the request, so the spec must not be moved away before the last trace line.
    const std::string& key = r.spec.key;
    s.log->trace("protected area: load request for " + key + " received");
    trace_memory_line("before load");
    auto report = engine::load_model(s.host, r.spec, r.sample, r.gpu_allowed);
    // Done after a failed load too, so that the snapshot matches whatever the host holds now.
    rebuild_pool_snapshot(s);
    trace_memory_line("after load");
    if (report) {
        s.log->trace(fmt::format("protected area: {} loaded ({} on {}, load {} ms, sample {} ms)",
                                 key, report->kind_name, report->accelerator_name,
                                 report->load_ms, report->sample_ms));
    } else {
        s.log->trace("protected area: " + key + " did not load: " + error_text(report.error()));
    }
    // Sent last: the trace lines above still read the report, and the caller learns of the load
    // only once tasks can be dispatched by the new snapshot.
    r.reply.send(std::move(report));
}

void handle(AreaState& s, UnloadModelRequest& r) {
    // A model can be held as an engine or as a pool, so both maps are cleared. An unknown key is
    // no error: it leaves no trace line and is answered like any other.
    const bool had_engine = s.host.engines.erase(r.model_key) > 0;
    const bool had_pool = s.host.pools.erase(r.model_key) > 0;
    s.host.records.erase(r.model_key);
    if (had_engine || had_pool) s.log->trace("protected area: unloaded " + r.model_key);
    // Without this the snapshot would go on offering the pool. Tasks already dispatched keep their
    // older snapshot and finish on it.
    rebuild_pool_snapshot(s);
    r.reply.send(Empty{});
}

void handle(AreaState& s, UnloadAllRequest& r) {
    s.log->trace("protected area: unload request received");
    // Emptied before the unload, because the snapshot holds the pools too and would keep them in
    // memory after the host has let go of them.
    set_snapshot(s, std::make_shared<const PoolSnapshot>());
    engine::unload_all(s.host);
    trace_memory_line("after unload");
    r.reply.send(Empty{});
}

// Turns a loaded engine into a pool of runners and measures it. The engine moves from the engines
// map through the builder into the pools map, so a model is tested once per load.
StartupTestReply startup_test(AreaState& s, StartupTestRequest& r) {
    const std::string& key = r.model_key;
    // The flag in the failure is false when no usable pool exists afterwards; only the "tested
    // already" answer sets it to true, since there the earlier pool stands.
    const auto lost = [](Error e) { return tl::unexpected(StartupTestFailure{std::move(e), false}); };
    if (const auto pool = s.host.pools.find(key); pool != s.host.pools.end()) {
        return tl::unexpected(StartupTestFailure{
            format_error("{} was tested already ({} slots)", key, pool->second->slots()), true});
    }
    const auto engine_at = s.host.engines.find(key);
    if (engine_at == s.host.engines.end()) return lost(format_error("{} is not loaded", key));
    // From here the engine is in no map. A failure below does not put it back, so the model must
    // be loaded again.
    engine::EngineBox engine = std::move(engine_at->second);
    s.host.engines.erase(engine_at);
    const auto record = s.host.records.find(key);
    if (record == s.host.records.end()) return lost(format_error("{}: no build record", key));
    const engine::ModelRecord copy = record->second;
    auto built = s.build_pool(std::move(engine), copy, r.sample, r.settings, s.host.threads);
    if (!built) {
        // The engine went into the builder, so the record would otherwise describe a model that is
        // no longer there.
        s.host.records.erase(key);
        if (built.error().no_runner_left) return lost(error_from_static("no runner left"));
        return lost(error_with_cause(std::move(built.error().error), [] { return "model lost"; }));
    }
    s.host.pools[key] = std::move(built->pool);
    return std::move(built->outcome);
}

void handle(AreaState& s, StartupTestRequest& r) {
    s.log->trace("protected area: start-up test for " + r.model_key + ": start");
    auto result = startup_test(s, r);
    // Needed for both results: on success the model gains its snapshot entry, and its tasks move
    // from the area thread to task threads.
    rebuild_pool_snapshot(s);
    if (result) {
        s.log->trace("protected area: start-up test for " + r.model_key + ": " +
                     describe_capacity(*result));
    } else {
        s.log->trace("protected area: start-up test for " + r.model_key +
                     " failed: " + error_text(result.error().error));
    }
    r.reply.send(std::move(result));
}

void handle(AreaState& s, SetLimitsRequest& r) {
    // The two limits treat none differently: here it removes the token limit, while a missing
    // number of warm runs leaves the old one in force. That number is held between 1 and 10, so 0
    // becomes 1 and 25 becomes 10.
    s.max_input_tokens = r.max_input_tokens;
    if (r.warm_runs) s.host.sample_runs = std::clamp<std::uint64_t>(*r.warm_runs, 1, 10);
}

void handle(AreaState& s, SetThreadsRequest& r) {
    // 0 becomes 1 and 64 becomes 32. The start-up test hands the number to the pool builder.
    s.host.threads = std::clamp<std::uint64_t>(r.threads, 1, 32);
}

void handle(AreaState& s, SetServingRequest& r) {
    // Holds for requests handled after this one; dispatched tasks keep the state they were given.
    s.serving = r.serving;
}

void handle(AreaState& s, SetRuntimeStateRequest& r) {
    // Until a state is set, and again after a null one, tasks run inline on the area thread.
    s.runtime_state = std::move(r.state);
}

void handle(AreaState& s, PlainBatchRequest& r) {
    // All conditions must hold for a task thread. Otherwise the batch runs right here: it gets no
    // cancel flag, and every request behind it in the queue waits until it is done.
    if (r.cancel && s.runtime_state && all_models_pooled(r.batch, *s.snapshot)) {
        spawn_task_worker(s, PlainJob{std::move(r.batch), std::move(r.context), std::move(r.cancel),
                                      std::move(r.reply)});
        return;
    }
    ReplyBatch batch = run_batch_inline(s.host, inline_settings(s), r.batch, r.context);
    sealing::wipe_key(r.batch);
    release_context(r.context);
    r.reply.send(Replied{std::move(batch)});
}

void handle(AreaState& s, SealedTaskRequest& r) {
    // Opened on the area thread because the device key stays there: TaskCopies does not carry it,
    // and a task thread sees only the opened task.
    const sealing::SealKey key{*s.device_key, s.key_id};
    auto opened = sealing::open_sealed_task(key, r.frame, r.context, *s.counters, *s.log);
    if (!opened) {
        release_context(r.context);
        r.reply.send(Refused{std::move(opened.error())});
        return;
    }
    // Built before the choice below, so that both ways end in finish_sealed and release the keys
    // in the same order.
    SealedJob job{std::move(*opened), std::move(r.context), std::move(r.cancel), std::move(r.reply)};
    if (job.cancel && s.runtime_state && all_models_pooled(job.task.batch, *s.snapshot)) {
        spawn_task_worker(s, std::move(job));
        return;
    }
    ReplyBatch batch =
        run_batch_inline(s.host, inline_settings(s), job.task.batch, job.context);
    finish_sealed(job, std::move(batch), *s.counters);
}

void handle(AreaState& s, LocalTaskRequest& r) {
    // A pause does not refuse a local task; it only keeps it off the task threads, and the task
    // then runs below.
    if (s.runtime_state && !s.runtime_state->read_pause() && !s.snapshot->empty() &&
        s.snapshot->contains(r.model_key)) {
        spawn_task_worker(s, LocalJob{std::move(r.model_key), std::move(r.input), std::move(r.reply),
                                      std::make_shared<std::atomic<bool>>(false)});
        return;
    }
    LocalReply reply;
    if (s.serving == ServingState::Degraded) {
        reply = tl::unexpected(engine::EngineError{"degraded", engine::EngineErrorKind::OutOfMemory});
    } else if (engine::is_model_loaded(s.host, r.model_key)) {
        reply = engine::run_model(s.host, r.model_key, r.input);
    } else {
        reply = tl::unexpected(engine::EngineError{r.model_key + " is not loaded",
                                                   engine::EngineErrorKind::ModelNotReady});
    }
    sealing::wipe_key(r.input);
    r.reply.send(std::move(reply));
}

}  // namespace

// The state behind every copy of a handle. It holds only what callers may read without asking the
// thread; the models and the device key stay in AreaState.
struct ProtectedArea::Shared {
    // The senders' side: when the last handle goes, the thread sees the end of the queue.
    struct Senders {
        // The thread holds the queue as well, so dropping this pointer alone would not end it; the
        // destructor has to close the sending side.
        std::shared_ptr<RequestQueue<ProtectedRequest>> queue;
        ~Senders() { queue->close_senders(); }
    };
    Senders senders;
    std::string key_id;
    std::vector<unsigned char> public_key;
    std::shared_ptr<TaskCounters> counters;
    std::shared_ptr<std::atomic<bool>> local_request_flag;
    // Shared with the thread, which still has to write it after the last handle, and this struct
    // with it, is gone.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// Takes its arguments by value because the thread is detached: nothing on the spawning side is
// sure to live as long as it does.
void protected_area_thread(std::shared_ptr<RequestQueue<ProtectedRequest>> queue,
                           std::unique_ptr<AreaState> state,
                           std::shared_ptr<std::atomic<bool>> ended) {
    set_thread_name("protected-area");
    try {
        // Requests are handled one after another, so the handlers need no locking among
        // themselves. The loop ends when the senders have closed the queue.
        while (auto request = queue->pop()) {
            std::visit([&](auto& r) { handle(*state, r); }, *request);
        }
        // Tasks first: a running one is asked to cancel and ends at its engine's next look at
        // the flag, so the pools it holds go with the unload below, not after it.
        state->tasks.stop();
        // Let go before the unload, since the snapshot would otherwise keep its pools alive past
        // it.
        state->snapshot = std::make_shared<const PoolSnapshot>();
        // The stop sequence has normally unloaded everything already; this thread is detached, so
        // a second "nothing is loaded" line could land after the process's own last trace line.
        if (!state->host.engines.empty() || !state->host.pools.empty()) {
            engine::unload_all(state->host);
        }
    } catch (const std::exception& e) {
        // The area cannot go on: every waiting and later caller sees it gone.
        state->log->warn("protected area ended after a failure", {{"error", e.what()}});
        state->log->trace(std::string("protected area: ended after a failure: ") + e.what());
    }
    // Reached after a failure as well as after a normal end, so that nobody is left waiting on a
    // queue that no one reads.
    queue->close_receiver();
    // Destroyed here, not on return, so that the engines and the device key's reference are gone
    // before the flag below says so.
    state.reset();
    // The thread's own OpenSSL state goes now, not at some later thread exit.
    OPENSSL_thread_stop();
    // Must stay last: whoever reads true may rely on the state being released.
    ended->store(true);
}

}  // namespace

Error area_stopped_error() {
    return error_from_static("protected area stopped");
}

Result<ProtectedArea> spawn_protected_area(AreaParts parts) {
    // Without a key no sealed task could be opened, and the next lines read its public half.
    if (!parts.device_key) return fail(error_from_static("spawn protected-area thread"));
    auto queue = std::make_shared<RequestQueue<ProtectedRequest>>();
    auto state = std::make_unique<AreaState>();
    state->device_key = parts.device_key;
    state->key_id = sealing::key_id_of(parts.device_key->public_key());
    state->host = std::move(parts.host);
    state->counters = std::make_shared<TaskCounters>();
    state->pixels = std::move(parts.pixels);
    // A caller may supply its own builder or log; an empty one is replaced by the default here, so
    // the handlers call both unchecked.
    state->build_pool = parts.build_pool ? std::move(parts.build_pool) : runner_pool_builder();
    state->log = parts.log ? std::move(parts.log)
                           : std::shared_ptr<sealing::EventLog>(
                                 sealing::process_event_log("quillon_dudo::protected"));

    // Filled before the thread starts, because the state is moved into it and cannot be read from
    // here afterwards.
    auto shared = std::make_shared<ProtectedArea::Shared>();
    shared->senders.queue = queue;
    shared->key_id = state->key_id;
    const auto public_key = parts.device_key->public_key();
    // A copy of the bytes, so that the span public_key() gives out does not depend on the device
    // key's lifetime.
    shared->public_key.assign(public_key.begin(), public_key.end());
    shared->counters = state->counters;
    shared->local_request_flag = std::make_shared<std::atomic<bool>>(false);
    try {
        // Nobody joins this thread. It ends by itself once the last handle is gone, and the ended
        // flag is the way to learn of it.
        std::thread(protected_area_thread, queue, std::move(state), shared->ended).detach();
    } catch (const std::system_error&) {
        return fail(error_from_static("spawn protected-area thread"));
    }
    return ProtectedArea(std::move(shared));
}

// False means that the area takes no more requests; the request is then destroyed together with
// its reply sender.
bool ProtectedArea::send(ProtectedRequest request) const {
    return m_shared->senders.queue->push(std::move(request));
}

namespace {

// None has two causes: the request was not taken, or its sender went away without an answer. The
// request is moved in so that no sender stays on this side, which would keep the channel open.
template <class T, class Request>
std::optional<T> ask(const ProtectedArea& area, Request request, ReplyReceiver<T> receiver) {
    if (!area.send(std::move(request))) return std::nullopt;
    return receiver.wait();
}

}  // namespace

Result<engine::LoadReport> ProtectedArea::load(records::ModelSpec spec, json::Value sample,
                                               bool gpu_allowed) const {
    auto [tx, rx] = one_shot<Result<engine::LoadReport>>();
    auto reply = ask(*this, LoadRequest{std::move(spec), std::move(sample), gpu_allowed, std::move(tx)},
                     std::move(rx));
    // Two layers of failure: no reply at all means the area is gone, while a load that failed is a
    // reply that holds an error.
    if (!reply) return fail(area_stopped_error());
    return std::move(*reply);
}

VoidResult ProtectedArea::unload_model(std::string model_key) const {
    auto [tx, rx] = one_shot<Empty>();
    if (!ask(*this, UnloadModelRequest{std::move(model_key), std::move(tx)}, std::move(rx))) {
        return fail(area_stopped_error());
    }
    return {};
}

VoidResult ProtectedArea::unload_all() const {
    auto [tx, rx] = one_shot<Empty>();
    if (!ask(*this, UnloadAllRequest{std::move(tx)}, std::move(rx))) {
        return fail(area_stopped_error());
    }
    return {};
}

// The limit ends only the waiting. The request stays in the queue, and the models are still
// unloaded when its turn comes.
VoidResult ProtectedArea::unload_all(std::chrono::milliseconds limit) const {
    auto [tx, rx] = one_shot<Empty>();
    if (!send(UnloadAllRequest{std::move(tx)})) return fail(area_stopped_error());
    bool timed_out = false;
    // An empty wait can mean the time ran out or the channel closed; timed_out tells them apart.
    if (rx.wait_for(limit, timed_out)) return {};
    if (timed_out) {
        return fail(format_error("the protected area did not unload within {} ms",
                                 limit.count()));
    }
    return fail(area_stopped_error());
}

StartupTestReply ProtectedArea::startup_test(std::string model_key, json::Value sample,
                                             PoolSizing settings) const {
    auto [tx, rx] = one_shot<StartupTestReply>();
    auto reply = ask(*this,
                     StartupTestRequest{std::move(model_key), std::move(sample),
                                        std::move(settings), std::move(tx)},
                     std::move(rx));
    if (!reply) return tl::unexpected(StartupTestFailure{area_stopped_error(), false});
    return std::move(*reply);
}

VoidResult ProtectedArea::set_limits(std::optional<std::uint64_t> max_input_tokens,
                                     std::optional<std::uint64_t> warm_runs) const {
    // This setter and those below carry no reply channel: success means the request was queued,
    // not that it has taken effect.
    if (!send(SetLimitsRequest{max_input_tokens, warm_runs})) return fail(area_stopped_error());
    return {};
}

VoidResult ProtectedArea::set_serving(ServingState serving) const {
    if (!send(SetServingRequest{serving})) return fail(area_stopped_error());
    return {};
}

VoidResult ProtectedArea::set_runtime_state(std::shared_ptr<lifecycle::RuntimeState> state) const {
    if (!send(SetRuntimeStateRequest{std::move(state)})) return fail(area_stopped_error());
    return {};
}

VoidResult ProtectedArea::set_threads(std::uint64_t threads) const {
    if (!send(SetThreadsRequest{threads})) return fail(area_stopped_error());
    return {};
}

std::optional<ReplyReceiver<TaskReply>> ProtectedArea::submit_sealed_task(
    records::SealedTaskFrame frame, TaskContext context, CancelFlag cancel) const {
    // The receiver goes to the caller, who can wait for the answer later or elsewhere. None means
    // that the area did not take the task.
    auto [tx, rx] = one_shot<TaskReply>();
    if (!send(SealedTaskRequest{std::move(frame), std::move(context), std::move(cancel),
                                std::move(tx)})) {
        return std::nullopt;
    }
    return std::move(rx);
}

std::optional<ReplyReceiver<TaskReply>> ProtectedArea::submit_plain_batch(TaskContext context,
                                                                          json::Value batch,
                                                                          CancelFlag cancel) const {
    auto [tx, rx] = one_shot<TaskReply>();
    if (!send(PlainBatchRequest{std::move(context), std::move(batch), std::move(cancel),
                                std::move(tx)})) {
        return std::nullopt;
    }
    return std::move(rx);
}

std::optional<TaskReply> ProtectedArea::sealed_task(records::SealedTaskFrame frame,
                                                    TaskContext context, CancelFlag cancel) const {
    auto rx = submit_sealed_task(std::move(frame), std::move(context), std::move(cancel));
    if (!rx) return std::nullopt;
    // None here adds a second case to an undelivered task: one that was accepted and then dropped
    // unanswered.
    return rx->wait();
}

std::optional<TaskReply> ProtectedArea::plain_batch(TaskContext context, json::Value batch,
                                                    CancelFlag cancel) const {
    auto rx = submit_plain_batch(std::move(context), std::move(batch), std::move(cancel));
    if (!rx) return std::nullopt;
    return rx->wait();
}

std::optional<LocalReply> ProtectedArea::await_protected_reply(std::string model_key,
                                                               json::Value input) const {
    // Raised before the request is queued and lowered after the answer, so that the time spent in
    // the queue counts as inside too.
    m_shared->local_request_flag->store(true);
    auto [tx, rx] = one_shot<LocalReply>();
    auto reply = ask(*this, LocalTaskRequest{std::move(model_key), std::move(input), std::move(tx)},
                     std::move(rx));
    m_shared->local_request_flag->store(false);
    return reply;
}

void ProtectedArea::submit_local_task(std::string model_key, json::Value input,
                                      std::function<void(std::optional<LocalReply>)> done) const {
    // Raised before the send: the answer may arrive before send returns, and a later raise would
    // then leave the flag up for good.
    m_shared->local_request_flag->store(true);
    auto [tx, rx] = one_shot<LocalReply>();
    // Registered before the send, with its own share of the flag, so that it works even after this
    // handle is gone. The flag is lowered first, so done can already start from a lowered flag.
    std::move(rx).on_ready([flag = m_shared->local_request_flag,
                            done = std::move(done)](std::optional<LocalReply> reply) {
        flag->store(false);
        done(std::move(reply));
    });
    // Undelivered, the request goes with its sender, which answers the callback with none.
    (void)send(LocalTaskRequest{std::move(model_key), std::move(input), std::move(tx)});
}

const std::string& ProtectedArea::key_id() const {
    return m_shared->key_id;
}

std::span<const unsigned char> ProtectedArea::public_key() const {
    // Borrowed from the shared state: valid while a handle to this area exists.
    return m_shared->public_key;
}

TaskCounters& ProtectedArea::counters() const {
    return *m_shared->counters;
}

bool ProtectedArea::local_request_inside() const {
    return m_shared->local_request_flag->load();
}

std::shared_ptr<const std::atomic<bool>> ProtectedArea::ended_flag() const {
    // Shared ownership, because the flag becomes true on a normal end only after the last handle
    // has been dropped.
    return m_shared->ended;
}

std::string slowdown_text(const std::vector<SlowdownPoint>& curve) {
    std::string text = "[";
    for (std::size_t i = 0; i < curve.size(); ++i) {
        if (i > 0) text += ", ";
        std::string figure = fmt::format("{}", curve[i].slowdown);
        // A whole figure such as 2 becomes 2.0, so that (3, 2.0) reads as a count and a ratio. One
        // with a point or an exponent stays as it is, and the letters n and a keep "nan" and "inf"
        // from gaining a ".0".
        if (figure.find_first_of(".eEna") == std::string::npos) figure += ".0";
        text += fmt::format("({}, {})", curve[i].tasks, figure);
    }
    return text + "]";
}

std::string describe_capacity(const StartupTestOutcome& o) {
    std::string steps;
    for (const TestStep& step : o.steps) {
        if (!steps.empty()) steps += "; ";
        // Two tasks at 150 ms, 1.5 times solo, 13.33 tasks per second and 3 rounds read "2x: 150
        // ms (1.50x solo, 13.33 tasks/s, 3 rounds)".
        steps += fmt::format("{}x: {:.0f} ms ({:.2f}x solo, {:.2f} tasks/s, {} rounds)", step.tasks,
                             step.ms, step.x_solo, step.tasks_per_s, step.rounds);
        if (!step.ok) steps += " fail";
    }
    // A missing figure is shown as "?", which keeps it apart from a measured zero.
    const std::string per_work = o.ms_per_work ? fmt::format("{:.4f}", *o.ms_per_work) : "?";
    const std::string slowdown = slowdown_text(o.slowdowns);
    std::string text = fmt::format("{} slot(s), {} ms per work unit (sample work {:.0f}), slowdown {}; steps: {}",
                                   o.slots, per_work, o.sample_work, slowdown, steps);
    if (o.ended) text += "; ended: " + *o.ended;
    for (const std::string& note : o.notes)
        text += "; " + note;
    // The cast cuts the fraction off: 2.9 ms is shown as 2 ms.
    text += fmt::format("; {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(o.elapsed).count());
    return text;
}

PoolBuilder runner_pool_builder() {
    return [](engine::EngineBox engine, const engine::ModelRecord& record,
              const json::Value& sample, const PoolSizing& sizing,
              std::uint64_t threads) -> tl::expected<BuiltPool, PoolBuildFailure> {
        // The clock is read when a pool is built, not when this builder is made, so each start-up
        // test gets its own starting time.
        return engine::build_runner_pool(std::move(engine), record, sample, sizing, threads,
                                         trace_clock().steady_now());
    };
}

}  // namespace quil::protected_area
