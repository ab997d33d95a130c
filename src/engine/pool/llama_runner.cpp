/*
 * Runs llama.cpp chat tasks on one thread, with one sequence slot per task in a shared context.
 * Requests go from the channel into a queue, admit turns them into slots by laying out and
 * tokenizing the prompt, and step builds one batch across the slots, decodes it and samples. A
 * finished slot is emptied before its answer is sent. Slot index and llama sequence id are the
 * same number, and a resize replaces batch, context and slot table together. Cancel flags are read
 * between steps, so a decode in progress runs to its end first.
 */
#include "engine/pool/llama_runner.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "engine/llama/llama_helpers.hpp"
#include "engine/llama/prompt_plan.hpp"
#include "platform/locked_memory.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

constexpr std::size_t k_runner_stack = 2 * 1024 * 1024;
constexpr std::size_t k_piece_bytes = 256;

EngineError runner_error(std::string message, EngineErrorKind kind) {
    return EngineError{std::move(message), kind};
}

// Brings a count into 1..32 before it is narrowed to 32 bits: 0 becomes 1, 40 becomes 32, and a
// huge 64-bit value cannot wrap.
std::uint32_t wanted_tasks(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n == 0 ? 1 : n, 1,
                                                                k_most_tasks_at_once));
}

// One occupied sequence slot.
struct SlotWork {
    RunnerRequest request;
    PromptPlan plan;
    WipedTokens prompt;
    WipedBuffer generated;
    SamplerChain sampler;
    // Set while a sampled token waits to be decoded. By then the whole prompt has been placed, so
    // a slot adds either one generated token or a run of prompt tokens to a batch, not both.
    bool has_pending = false;
    llama_token pending = 0;
    std::size_t prompt_pos = 0;
    std::uint64_t count = 0;
    // Sequence position of the next generated token; without meaning until the prompt's last token
    // has been placed in a batch.
    llama_pos next_pos = 0;
    // This step's share of the prefill budget, and where its logits sit in the batch (-1: none).
    std::size_t share = 0;
    std::int32_t sample_at = -1;
};

// Overwrites the token entries of a batch with zeros (they hold task tokens).
void wipe_batch_tokens(llama_batch& batch, std::size_t capacity) {
    if (batch.token != nullptr) platform::secure_zero(batch.token, capacity * sizeof(llama_token));
}

class Runner {
  public:
    // The setup is moved into m first because m_rt binds to the runtime table it points to. This
    // runs on the starting thread, and the stored flag corrects the initial true when
    // llama_batch_init gave no token array.
    Runner(RunnerSetup setup, RunnerReceiver receiver, std::shared_ptr<std::atomic<bool>> health)
        : m(std::move(setup)),
          m_rt(*m.engine.runtime),
          m_rx(std::move(receiver)),
          m_has_context(std::move(health)) {
        make_batch();
        m_slots.resize(m.tasks_at_once);
        m_has_context->store(m.context.get() != nullptr && m_has_batch);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // The batch, then the context, then the model (RunnerSetup's own order).
    ~Runner() { free_batch(); }

    // Waits in recv when nothing is queued or active; with work in hand it polls instead, so new
    // requests join between two decode steps. Once the channel closes, intake stops but held
    // requests are still served, and the loop returns when queue and slots are empty.
    void run() {
        while (true) {
            // 1. Wait while nothing is held.
            if (m_pending.empty() && m_active.empty()) {
                if (m_closed) return;
                // Nothing to decode until a request comes: the compute threads sleep.
                if (m.context.get() != nullptr) m.context.rest();
                auto message = m_rx.recv();
                if (!message) return;
                handle(std::move(*message));
            }
            // 2. Intake without blocking.
            while (!m_closed) {
                std::optional<RunnerMessage> message;
                const auto polled = m_rx.try_recv(message);
                if (polled == RunnerReceiver::Poll::Message) {
                    handle(std::move(*message));
                } else {
                    if (polled == RunnerReceiver::Poll::Closed) m_closed = true;
                    break;
                }
            }
            // 3. Cancelled queue entries.
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (it->cancel && it->cancel->load()) {
                    answer(*it, tl::unexpected(
                                    runner_error("cancelled", EngineErrorKind::Cancelled)));
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            }
            // 4. No context: heal when possible, else refuse what waits.
            if (!m_pending.empty() && !has_context()) try_restore_context();
            // Tested again because the restore may have worked, in which case the waiting requests
            // are admitted in this same pass.
            if (!has_context()) {
                while (!m_pending.empty()) {
                    answer(m_pending.front(),
                           tl::unexpected(runner_error("the model has no context",
                                                       EngineErrorKind::InferenceFailed)));
                    m_pending.pop_front();
                }
            } else {
                admit();
            }
            // 6. Cancelled slots.
            for (std::size_t i = 0; i < m_active.size();) {
                // After finish_slot i stays put, since the erase moves the next active slot into
                // place i.
                const std::size_t index = m_active[i];
                const CancelFlag& cancel = m_slots[index]->request.cancel;
                if (cancel && cancel->load()) {
                    finish_slot(index, tl::unexpected(
                                           runner_error("cancelled", EngineErrorKind::Cancelled)));
                } else {
                    ++i;
                }
            }
            // 7.
            if (m_active.empty()) continue;
            step();
        }
    }

  private:
    [[nodiscard]] bool has_context() const { return m.context.get() != nullptr && m_has_batch; }

    void handle(RunnerMessage message) {
        if (auto* request = std::get_if<RunnerRequest>(&message)) {
            m_pending.push_back(std::move(*request));
            return;
        }
        auto& resize = std::get<ResizeRequest>(message);
        resize.reply.send(resize_to(wanted_tasks(resize.tasks)));
    }

    // Returns the count now in effect, which can be the old one. Going from 4 to 8 tries 8 beside
    // the old context, then 8 again after freeing it, then 4. Active slots have their decoded
    // tokens in the context being replaced, so a resize cannot happen under them.
    ResizeAnswer resize_to(std::uint32_t wanted) {
        if (!m_pending.empty() || !m_active.empty())
            return tl::unexpected(std::string("tasks are running"));
        if (wanted == m.tasks_at_once && has_context()) return wanted;
        // The new context first, while the old one still serves: a failure then costs nothing.
        llama_context* made = nullptr;
        if (m.context.get() != nullptr) made = create(wanted);
        std::uint32_t in_effect = wanted;
        if (made == nullptr) {
            release_context();
            made = create(wanted);
            // m.tasks_at_once still has the old count here, as install alone changes it. When both
            // counts are equal, this try would repeat the one before.
            if (made == nullptr && wanted != m.tasks_at_once) {
                made = create(m.tasks_at_once);
                in_effect = m.tasks_at_once;
            }
        } else {
            release_context();
        }
        if (made == nullptr) {
            m_has_context->store(false);
            trace_line("llama.cpp: the runner has no context now; it tries again when tasks come");
            return tl::unexpected(std::string("llama.cpp could not create the context again"));
        }
        install(made, in_effect);
        return in_effect;
    }

    // After a failed resize: one more try for the last size, whenever tasks wait.
    void try_restore_context() {
        // A context can still stand here when it was the batch that failed to allocate, so it is
        // freed before another is made.
        release_context();
        if (llama_context* made = create(m.tasks_at_once)) {
            install(made, m.tasks_at_once);
            trace_line("llama.cpp: the runner has a context again (" +
                       std::to_string(m.tasks_at_once) + " tasks at once)");
        }
    }

    llama_context* create(std::uint32_t tasks) {
        return create_llama_context(m_rt, m.engine.model.get(), tasks, m.slot_context_tokens,
                                    m.prefill_budget, m.engine.threads);
    }

    void release_context() {
        free_batch();
        m.context.reset();
    }

    // Takes ownership of the context. The task count must be set before make_batch, which sizes
    // the batch from it. Clearing m_slots loses no task, because both callers get here with no
    // active slot.
    void install(llama_context* context, std::uint32_t tasks) {
        release_context();
        m.context = LlamaContext(&m_rt, context);
        m.tasks_at_once = tasks;
        make_batch();
        m_slots.clear();
        m_slots.resize(tasks);
        m_has_context->store(has_context());
    }

    void make_batch() {
        // A step holds at most prefill_budget prompt tokens plus one generated token per slot: a
        // budget of 512 and 4 tasks give 516 entries. put writes without a bounds check and relies
        // on this.
        m_capacity = static_cast<std::size_t>(m.prefill_budget) + m.tasks_at_once;
        m_batch = m_rt.llama_batch_init(static_cast<std::int32_t>(m_capacity), 0, 1);
        m_has_batch = m_batch.token != nullptr;
    }

    void free_batch() {
        if (!m_has_batch) return;
        wipe_batch_tokens(m_batch, m_capacity);
        m_rt.llama_batch_free(m_batch);
        m_batch = llama_batch{};
        m_has_batch = false;
    }

    llama_memory_t memory() const { return m_rt.llama_get_memory(m.context.get()); }

    // 5. Free slots, lowest index first, take the oldest pending requests.
    void admit() {
        for (std::size_t index = 0; index < m_slots.size() && !m_pending.empty(); ++index) {
            if (m_slots[index]) continue;
            RunnerRequest request = std::move(m_pending.front());
            m_pending.pop_front();
            auto work = prepare(request);
            if (!work) {
                // prepare takes the request by const reference, so it is still whole and can carry
                // the error. This slot stays empty for the rest of the pass, and the next request
                // tries the next index.
                answer(request, tl::unexpected(std::move(work).error()));
                continue;
            }
            // Negative bounds cover the whole sequence. The new task's positions start at 0 again,
            // so cached tokens of an earlier task must be gone.
            m_rt.llama_memory_seq_rm(memory(), static_cast<llama_seq_id>(index), -1, -1);
            m_slots[index].emplace(std::move(*work));
            m_slots[index]->request = std::move(request);
            m_active.push_back(index);
        }
    }

    EngineResult<SlotWork> prepare(const RunnerRequest& request) {
        SlotWork work;
        work.plan = plan_prompt(m.engine.max_new_tokens, m.engine.task_type, request.usecase,
                                m.slot_context_tokens);
        const std::string_view raw = request.text.view();
        // A text that is not valid UTF-8 is taken as empty.
        const std::string_view text = is_valid_utf8(raw) ? raw : std::string_view();
        {
            auto prompt = lay_out_chat(m_rt, m.engine.task_type, m.engine.chat_template.c_str(),
                                       work.plan, request.usecase, text);
            if (!prompt) return tl::unexpected(std::move(prompt).error());
            auto tokens = tokenize_prompt(m_rt, m.engine.vocab, prompt->bytes);
            if (!tokens) return tl::unexpected(std::move(tokens).error());
            work.prompt.tokens = std::move(tokens->tokens);
        }
        if (work.prompt.tokens.empty())
            return tl::unexpected(
                runner_error("tokenization failed", EngineErrorKind::InferenceFailed));
        // Prompt and longest answer must fit together, so generation cannot run past the slot's
        // share. With 2048 tokens a slot and 256 new tokens, a prompt of 1792 tokens is admitted
        // and one of 1793 is refused.
        if (work.prompt.tokens.size() + work.plan.max_new_tokens > m.slot_context_tokens)
            return tl::unexpected(runner_error("prompt does not fit the context",
                                               EngineErrorKind::InputTooLarge));
        work.generated.bytes.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(work.plan.max_new_tokens, m.slot_context_tokens) * 4));
        work.sampler = build_sampler_chain(m_rt, m.engine.vocab, m.engine.sampling);
        return work;
    }

    // 8. to 12.: one shared decode for every active slot.
    void step() {
        // 8. Prefill shares, oldest admitted first.
        std::size_t budget = m.prefill_budget;
        // With a budget of 512 and two prompts with 700 and 100 tokens left, the shares are 512
        // and 0, then 188 and 100 in the next step. A generating slot has no prompt remaining and
        // takes nothing from the budget.
        for (const std::size_t index : m_active) {
            SlotWork& w = *m_slots[index];
            w.share = 0;
            w.sample_at = -1;
            const std::size_t remaining = w.prompt.tokens.size() - w.prompt_pos;
            if (remaining > 0 && budget > 0) {
                w.share = std::min(remaining, budget);
                budget -= w.share;
            }
        }
        // 9. The batch, by slot index.
        std::int32_t n = 0;
        std::vector<std::size_t> in_batch;
        for (std::size_t index = 0; index < m_slots.size(); ++index) {
            if (!m_slots[index]) continue;
            SlotWork& w = *m_slots[index];
            const auto seq = static_cast<llama_seq_id>(index);
            // Generated tokens are not charged to the prefill budget, so a long prompt in one slot
            // does not hold up the output of others.
            if (w.has_pending) {
                put(n, w.pending, w.next_pos, seq, true);
                w.sample_at = n++;
                w.has_pending = false;
                ++w.next_pos;
                in_batch.push_back(index);
            } else if (w.share > 0) {
                const std::size_t end = w.prompt_pos + w.share;
                for (std::size_t p = w.prompt_pos; p < end; ++p) {
                    // Logits are asked for at the prompt's last token alone, because the first
                    // answer token is sampled from it. A chunk that ends earlier leaves sample_at
                    // at -1, and the slot is not sampled in this step.
                    const bool last = p + 1 == w.prompt.tokens.size();
                    put(n, w.prompt.tokens[p], static_cast<llama_pos>(p), seq, last);
                    if (last) w.sample_at = n;
                    ++n;
                }
                w.prompt_pos = end;
                // A prompt of 100 tokens fills positions 0 to 99, so the first generated token
                // goes to position 100.
                if (w.prompt_pos == w.prompt.tokens.size())
                    w.next_pos = static_cast<llama_pos>(w.prompt_pos);
                in_batch.push_back(index);
            }
        }
        if (n == 0) return;
        // 10. Decode.
        m_batch.n_tokens = n;
        const std::int32_t code = m.context.decode(m_batch);
        // Done before the result is looked at, so the tokens are wiped after a failed decode too.
        wipe_batch_tokens(m_batch, m_capacity);
        // 11. A failure ends the tasks of this batch only.
        if (code != 0) {
            // Slots that got no share are not in in_batch and carry on. finish_slot also clears
            // the sequence, so a partly decoded prompt does not stay in the cache.
            for (const std::size_t index : in_batch)
                finish_slot(index, tl::unexpected(decode_failed(code)));
            return;
        }
        // 12. Sampling, in batch order.
        std::vector<std::size_t> to_sample;
        for (const std::size_t index : in_batch)
            if (m_slots[index] && m_slots[index]->sample_at >= 0) to_sample.push_back(index);
        std::array<char, k_piece_bytes> piece{};
        for (const std::size_t index : to_sample) sample(index, piece);
        platform::secure_zero(piece.data(), piece.size());
    }

    void put(std::int32_t i, llama_token token, llama_pos pos, llama_seq_id seq, bool logits) {
        m_batch.token[i] = token;
        m_batch.pos[i] = pos;
        m_batch.n_seq_id[i] = 1;
        m_batch.seq_id[i][0] = seq;
        m_batch.logits[i] = logits ? 1 : 0;
    }

    // Picks one token and either stores it for the next batch or finishes the slot. finish_slot
    // destroys the SlotWork behind w, so w must not be used afterwards; success(w) is evaluated
    // before that happens.
    void sample(std::size_t index, std::array<char, k_piece_bytes>& piece) {
        SlotWork& w = *m_slots[index];
        const llama_token token =
            m_rt.llama_sampler_sample(w.sampler.get(), m.context.get(), w.sample_at);
        if (m_rt.llama_vocab_is_eog(m.engine.vocab, token)) {
            finish_slot(index, success(w));
            return;
        }
        ++w.count;
        const std::int32_t got = m_rt.llama_token_to_piece(
            m.engine.vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, false);
        if (got > 0) {
            const std::size_t old_length = w.generated.bytes.size();
            w.generated.append(piece.data(), static_cast<std::size_t>(got));
            const std::string_view marker =
                w.plan.stop_marker ? std::string_view(*w.plan.stop_marker) : std::string_view();
            if (cut_at_stop_marker(w.generated.bytes, old_length, marker)) {
                finish_slot(index, success(w));
                return;
            }
        }
        // The token that reaches the limit keeps its text but is not decoded. With a limit of 1,
        // the answer comes from the prompt's logits and the task ends there.
        if (w.count < w.plan.max_new_tokens) {
            w.pending = token;
            w.has_pending = true;
        } else {
            finish_slot(index, success(w));
        }
    }

    static EngineResult<PoolAnswer> success(const SlotWork& w) {
        WipedBytes text(lossy_utf8(std::string_view(w.generated.bytes.data(), w.generated.bytes.size())));
        json::Object object;
        object.insert("text", json::Value(clean_answer(w.plan.answer_prefix, w.plan.stop_marker,
                                                       text.bytes)));
        PoolAnswer out;
        out.output = json::Value(std::move(object));
        out.input_tokens = w.prompt.tokens.size();
        out.output_tokens = w.count;
        return out;
    }

    // The index must be in m_active, since the result of find is erased unchecked. Slot and
    // sequence are cleared before the answer goes out, so the slot is already free when the
    // receiver hears of it.
    void finish_slot(std::size_t index, EngineResult<PoolAnswer> result) {
        std::optional<SlotWork> work = std::move(m_slots[index]);
        // A moved-from optional still holds a value; without the reset, admit would take the slot
        // for occupied.
        m_slots[index].reset();
        m_active.erase(std::find(m_active.begin(), m_active.end(), index));
        if (has_context())
            m_rt.llama_memory_seq_rm(memory(), static_cast<llama_seq_id>(index), -1, -1);
        answer(work->request, std::move(result));
        // The slot's tokens, bytes and text are zeroed as `work` goes.
    }

    static void answer(RunnerRequest& request, EngineResult<PoolAnswer> result) {
        const auto now = std::chrono::steady_clock::now();
        if (result) {
            // Counted from the moment of sending, so time in the queue is included; a sent time
            // not in the past gives zero.
            result->duration = now > request.sent
                                   ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         now - request.sent)
                                   : std::chrono::nanoseconds(0);
        }
        request.reply.send(std::move(result));
    }

    RunnerSetup m;
    const LlamaRuntime& m_rt;
    RunnerReceiver m_rx;
    std::shared_ptr<std::atomic<bool>> m_has_context;
    bool m_closed = false;
    llama_batch m_batch{};
    bool m_has_batch = false;
    std::size_t m_capacity = 0;
    std::vector<std::optional<SlotWork>> m_slots;
    // Occupied slot indexes in admission order, which decides who gets prefill first.
    std::vector<std::size_t> m_active;
    std::deque<RunnerRequest> m_pending;
};

}  // namespace

RunnerSetup::~RunnerSetup() {
    context.reset();
    engine.sampler.reset();
    engine.context.reset();
    engine.model.reset();
    // Zeroes the capacity rather than the length, which also covers bytes past the end of the
    // current text.
    platform::secure_zero(engine.chat_template.data(), engine.chat_template.capacity());
}

Error no_context_again_error() {
    return error_from_static("llama.cpp could not create a context for the model again");
}

bool has_batch_api(const LlamaRuntime& runtime) {
    return runtime.llama_batch_init != nullptr && runtime.llama_batch_free != nullptr &&
           runtime.llama_memory_seq_rm != nullptr;
}

Result<StartedRunner> start_llama_runner(RunnerSetup setup) {
    if (setup.engine.runtime == nullptr || setup.engine.model.get() == nullptr)
        return fail(error_from_static("not a llama.cpp runner"));
    const LlamaRuntime& rt = *setup.engine.runtime;
    if (!has_batch_api(rt)) return fail(error_from_static("this llama.cpp build has no batch API"));
    setup.tasks_at_once = wanted_tasks(setup.tasks_at_once);
    // With a budget of 0 no prompt would get a share, and run would spin over its active slots
    // without decoding.
    setup.prefill_budget = std::max<std::uint32_t>(setup.prefill_budget, 1);
    setup.engine.sampler.reset();
    if (setup.engine.context.get() != nullptr && setup.engine.context.get() != setup.context.get())
        setup.engine.context.reset();
    if (setup.context.get() == nullptr) {
        llama_context* made =
            create_llama_context(rt, setup.engine.model.get(), setup.tasks_at_once,
                                 setup.slot_context_tokens, setup.prefill_budget,
                                 setup.engine.threads);
        if (made == nullptr)
            return fail(no_context_again_error());
        setup.context = LlamaContext(&rt, made);
    }
    auto health = std::make_shared<std::atomic<bool>>(true);
    auto [sender, receiver] = runner_channel();
    auto runner = std::make_shared<Runner>(std::move(setup), std::move(receiver), health);
    auto thread = SizedThread::start(k_runner_stack, [runner]() mutable {
        set_thread_name("protected-llama");
        runner->run();
        // Drops the thread's reference as soon as the loop ends, so the model and context are
        // released here unless the starting function still holds its own reference.
        runner.reset();
    });
    if (!thread)
        return fail(error_from_string("scheduler thread: " + thread.error().chain_text()));
    return StartedRunner{std::move(sender), std::move(*thread), std::move(health)};
}

}  // namespace quil::engine
