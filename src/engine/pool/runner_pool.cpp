/*
 * Runs tasks on a model through one of two forms, told apart by whether the pool holds a sender.
 * With a sender, a task becomes a queued request and the caller blocks on its one-shot reply;
 * without one, the caller borrows an engine from the idle list, runs it on its own thread and puts
 * it back. Resize orders use the same queue as the tasks and update the slot count on success.
 * Destruction must close the pool's sender before it joins the runner thread.
 */
#include "engine/pool/runner_pool.hpp"

#include <algorithm>

#include "trace/trace.hpp"

namespace quil::engine {
namespace {

// Setting a cancel flag does not signal `m_returned`, so a waiting task has to wake by itself to
// notice it.
constexpr auto k_list_recheck = std::chrono::milliseconds(100);

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                       : std::chrono::nanoseconds(0);
}

}  // namespace

EngineError scheduler_stopped_error() {
    return EngineError{"the model's scheduler has stopped", EngineErrorKind::InferenceFailed};
}

RunnerPool::RunnerPool(RunnerSender sender, SizedThread runner, std::uint64_t slots)
    : m_sender(std::move(sender)), m_runner(std::move(runner)), m_slots(std::max<std::uint64_t>(slots, 1)) {}

// `m_slots` is declared before `m_idle` in the class, so the size is read before the vector is
// moved away. Swapping those members would break this.
RunnerPool::RunnerPool(std::vector<EngineBox> engines)
    : m_slots(std::max<std::uint64_t>(engines.size(), 1)), m_idle(std::move(engines)) {}

RunnerPool::~RunnerPool() {
    // Must come before the join: the runner's channel closes when the last sender goes, and this
    // one would keep it open. A copy handed out by sender() holds it open as well, so the join can
    // last until that copy is dropped.
    m_sender.reset();
    // Waits for the runner to drain what it holds and release the model.
    m_runner.join();
}

std::uint64_t RunnerPool::slots() const { return m_slots.load(); }

std::optional<RunnerSender> RunnerPool::sender() const { return m_sender; }

bool RunnerPool::usable() const { return !m_has_context || m_has_context->load(); }

void RunnerPool::watch_runner_health(std::shared_ptr<std::atomic<bool>> has_context) {
    m_has_context = std::move(has_context);
}

EngineResult<ReplyReceiver> send_locked_request(const RunnerSender& sender, std::string_view text,
                                                std::string_view usecase,
                                                const CancelFlag& cancel) {
    auto [reply, receiver] = one_shot_channel<EngineResult<PoolAnswer>>();
    RunnerRequest request{std::move(reply),
                          text.empty() ? platform::LockedBuffer() : platform::LockedBuffer::copy_of(text),
                          std::string(usecase), std::chrono::steady_clock::now(), cancel};
    if (auto refused = sender.send(RunnerMessage(std::move(request)))) {
        // The refused request goes here: its text is zeroed and unlocked.
        return tl::unexpected(scheduler_stopped_error());
    }
    return std::move(receiver);
}

EngineResult<PoolAnswer> request_runner(RunnerPool& pool, const json::Value& input,
                                        const CancelFlag& cancel) {
    const TextInput parsed = parse_text_input(input);
    if (pool.m_sender) {
        auto receiver = send_locked_request(*pool.m_sender, parsed.text, parsed.usecase, cancel);
        if (!receiver) return tl::unexpected(std::move(receiver).error());
        auto answer = receiver->wait();
        // An empty answer means the reply sender was dropped unanswered, for example when the
        // receiver was destroyed with this request still queued.
        if (!answer) return tl::unexpected(scheduler_stopped_error());
        return std::move(*answer);
    }

    std::unique_lock lock(pool.m_mutex);
    // Keeps a task that wakes for several rechecks from being counted as waiting more than once.
    bool counted = false;
    while (true) {
        // Looked at before the idle list, so a task cancelled while it waited does not borrow an
        // engine even if one has just come back.
        if (cancel && cancel->load()) {
            if (counted) --pool.m_waiting;
            return tl::unexpected(EngineError{"cancelled", EngineErrorKind::Cancelled});
        }
        if (!pool.m_idle.empty()) break;
        if (!counted) {
            ++pool.m_waiting;
            counted = true;
        }
        pool.m_returned.wait_for(lock, k_list_recheck);
    }
    if (counted) --pool.m_waiting;
    // Takes from the same end that returns push to, so the engine put back last is the next one
    // used.
    EngineBox engine = std::move(pool.m_idle.back());
    pool.m_idle.pop_back();
    // The lock is not held during the run, which lets other tasks borrow and return engines
    // meanwhile.
    lock.unlock();

    const auto start = std::chrono::steady_clock::now();
    auto output = engine->run_with_usage(parsed, cancel);
    const auto elapsed = since(start);

    lock.lock();
    // The engine goes back before the output is checked, so a run that answers with an error does
    // not shrink the pool.
    pool.m_idle.push_back(std::move(engine));
    lock.unlock();
    pool.m_returned.notify_one();

    if (!output) return tl::unexpected(std::move(output).error());
    return PoolAnswer{std::move(output->output), elapsed, output->input_tokens,
                      output->output_tokens};
}

Result<std::uint32_t> resize_runner(const RunnerSender& sender, std::uint64_t wanted) {
    auto [reply, receiver] = one_shot_channel<ResizeAnswer>();
    if (sender.send(RunnerMessage(ResizeRequest{wanted, std::move(reply)})))
        return fail(error_from_string(scheduler_stopped_error().message));
    auto answer = receiver.wait();
    if (!answer) return fail(error_from_string(scheduler_stopped_error().message));
    if (!*answer) return fail(error_from_string(std::move(answer->error())));
    return **answer;
}

Result<std::uint64_t> resize_runner(RunnerPool& pool, std::uint64_t wanted) {
    if (!pool.m_sender) return fail(error_from_static("not a runner pool"));
    QUIL_TRY(const std::uint32_t now, resize_runner(*pool.m_sender, wanted));
    // Reached only on success; a refused resize leaves the slot count as it was.
    pool.m_slots.store(now);
    return std::uint64_t{now};
}

std::vector<EngineBox> collect_engines(EngineBox first, std::vector<EngineBox> others) {
    std::vector<EngineBox> out;
    out.reserve(others.size() + 1);
    if (first) out.push_back(std::move(first));
    for (auto& engine : others)
        if (engine) out.push_back(std::move(engine));
    return out;
}

void drop_engine_list(EngineList& list, bool keep_one) {
    std::vector<EngineBox> engines = std::move(list.engines);
    list.engines.clear();
    std::size_t i = 0;
    if (keep_one && !engines.empty()) {
        // The engine kept earlier is destroyed before the new one takes its place. With an empty
        // list this branch is skipped and the earlier one stays.
        list.kept.reset();
        list.kept = std::move(engines.front());
        i = 1;
    }
    // Explicit resets fix the order of destruction, which the vector's own destructor does not
    // promise.
    for (; i < engines.size(); ++i)
        engines[i].reset();
}

}  // namespace quil::engine
