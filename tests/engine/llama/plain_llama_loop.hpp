// What the llama.cpp benchmarks share: a plain generation loop written as a program using
// llama.cpp's C API would write it (through the same dlopen'd libraries as the engine), and a
// sampler that records the token ids a chain picks, so that the engine's answer can be compared
// id for id with the plain loop's and its prompt timed apart from its generation.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "engine/llama/prompt_plan.hpp"

namespace quil::bench {

using SteadyClock = std::chrono::steady_clock;

// The ids a sampler chain picked and when it picked the first: the prompt's time is the time to
// the first token, the generation's the time after it.
struct TokenRecord {
    std::vector<llama_token> ids;
    SteadyClock::time_point first{};
};

// How a plain loop's context gets its threads.
enum class PoolKind {
    LlamaDefault,  // nothing attached: llama.cpp's own, a pool made and joined for every decode
    Sleeping,      // a pool of its own whose workers sleep between decodes (poll 0)
    Polling,       // a pool of its own with ggml's default polling between decodes (poll 50)
    Node,          // the node's own context: its pool, and the threads it chooses per decode
};

inline const char* pool_kind_name(PoolKind kind) {
    switch (kind) {
        case PoolKind::LlamaDefault: return "llama.cpp default";
        case PoolKind::Sleeping: return "own pool, sleeping";
        case PoolKind::Polling: return "own pool, polling";
        case PoolKind::Node: return "the node's context";
    }
    return "?";
}

// The tokens the engine reads for a chat `text` on its model: its own layout and tokenizer, so
// that a plain loop reads exactly the engine's prompt. Ends the program when either fails.
inline std::vector<llama_token> engine_prompt_tokens(const engine::LlamaEngine::Parts& parts,
                                                     const engine::PromptPlan& plan,
                                                     const char* text) {
    const engine::LlamaRuntime& rt = *parts.runtime;
    auto laid = engine::lay_out_chat(rt, "chat", parts.chat_template.c_str(), plan, "", text);
    if (!laid) {
        std::fprintf(stderr, "chat layout: %s\n", laid.error().message.c_str());
        std::exit(1);
    }
    auto tokens = engine::tokenize_prompt(rt, parts.vocab, laid->bytes);
    if (!tokens) {
        std::fprintf(stderr, "tokenize: %s\n", tokens.error().message.c_str());
        std::exit(1);
    }
    return {tokens->tokens.begin(), tokens->tokens.end()};
}

// A context as a program using the C API makes one: llama.cpp's defaults, a batch as large as
// the context (a whole prompt in one decode), the given threads. Ends the program on failure.
inline llama_context* plain_context(const engine::LlamaRuntime& rt, llama_model* model,
                                    std::uint32_t n_ctx, int threads, int sequences = 1) {
    llama_context_params cp = rt.llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = n_ctx;
    cp.n_seq_max = static_cast<std::uint32_t>(sequences);
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.no_perf = true;
    llama_context* ctx = rt.llama_init_from_model(model, cp);
    if (ctx == nullptr) {
        std::fprintf(stderr, "llama_init_from_model failed (%d sequence(s))\n", sequences);
        std::exit(1);
    }
    return ctx;
}

// A sampler chain that picks the most likely token.
inline llama_sampler* greedy_chain(const engine::LlamaRuntime& rt) {
    llama_sampler* chain = rt.llama_sampler_chain_init(rt.llama_sampler_chain_default_params());
    rt.llama_sampler_chain_add(chain, rt.llama_sampler_init_greedy());
    return chain;
}

// One run's figures.
struct LoopTimes {
    double prompt_ms = 0;     // from the start to the first token picked
    double per_token_ms = 0;  // the rest, per further token
    std::uint64_t generated = 0;
    std::vector<llama_token> ids;
};

inline LoopTimes times_of(SteadyClock::time_point start, SteadyClock::time_point end,
                          const TokenRecord& record) {
    LoopTimes t;
    t.ids = record.ids;
    t.generated = record.ids.size();
    if (record.ids.empty()) {
        t.prompt_ms = std::chrono::duration<double, std::milli>(end - start).count();
        return t;
    }
    t.prompt_ms = std::chrono::duration<double, std::milli>(record.first - start).count();
    const double rest = std::chrono::duration<double, std::milli>(end - record.first).count();
    t.per_token_ms = record.ids.size() > 1 ? rest / static_cast<double>(record.ids.size() - 1) : 0;
    return t;
}

// Appends to `chain` a sampler that changes nothing and notes each accepted id in `record`,
// which must outlive the chain. The constructor is asked of the libraries themselves: the
// node's table has no use for it.
inline void add_token_recorder(const engine::LlamaRuntime& rt, llama_sampler* chain,
                               TokenRecord& record) {
    using Init = llama_sampler* (*)(const llama_sampler_i*, llama_sampler_context_t);
    Init init = nullptr;
    for (void* handle : rt.handles) {
        init = reinterpret_cast<Init>(::dlsym(handle, "llama_sampler_init"));
        if (init != nullptr) break;
    }
    if (init == nullptr) {
        std::fprintf(stderr, "llama_sampler_init missing from the libraries\n");
        std::exit(1);
    }
    static const llama_sampler_i iface = [] {
        llama_sampler_i i{};
        i.name = [](const llama_sampler*) { return "token-recorder"; };
        i.accept = [](llama_sampler* s, llama_token token) {
            auto* r = static_cast<TokenRecord*>(s->ctx);
            if (r->ids.empty()) r->first = SteadyClock::now();
            r->ids.push_back(token);
        };
        i.apply = [](llama_sampler*, llama_token_data_array*) {};
        return i;
    }();
    rt.llama_sampler_chain_add(chain, init(&iface, &record));
}

// The plain loop: a context of its own on a loaded model with the engine's parameters, greedy
// sampling, the whole prompt in one decode, then one token at a time until the model ends its
// turn or the limit is reached.
class PlainLoop {
  public:
    PlainLoop(const engine::LlamaRuntime& rt, llama_model* model, std::uint32_t n_ctx, int threads,
              PoolKind pool)
        : m_rt(rt), m_ctx(plain_context(rt, model, n_ctx, threads)) {
        if (pool == PoolKind::Node) {
            m_node = engine::LlamaContext(&rt, m_ctx);
        } else if (pool != PoolKind::LlamaDefault && threads > 1) {
            ggml_threadpool_params params;
            rt.ggml_threadpool_params_init(&params, threads);
            if (pool == PoolKind::Sleeping) params.poll = 0;
            m_pool = rt.ggml_threadpool_new(&params);
            rt.llama_attach_threadpool(m_ctx, m_pool, m_pool);
        }
        m_vocab = rt.llama_model_get_vocab(model);
        m_chain = greedy_chain(rt);
        add_token_recorder(rt, m_chain, m_record);
    }
    PlainLoop(const PlainLoop&) = delete;
    PlainLoop& operator=(const PlainLoop&) = delete;
    ~PlainLoop() {
        m_rt.llama_sampler_free(m_chain);
        if (m_node.get() != nullptr) {
            m_node.reset();
        } else {
            m_rt.llama_free(m_ctx);
        }
        if (m_pool != nullptr) m_rt.ggml_threadpool_free(m_pool);
    }

    LoopTimes run(std::vector<llama_token> tokens, std::uint64_t limit) {
        m_record.ids.clear();
        const auto start = SteadyClock::now();
        m_rt.llama_memory_clear(m_rt.llama_get_memory(m_ctx), true);
        decode(tokens.data(), static_cast<int>(tokens.size()));
        std::string text;
        char piece[256];
        for (std::uint64_t n = 0; n < limit; ++n) {
            llama_token t = m_rt.llama_sampler_sample(m_chain, m_ctx, -1);
            if (m_rt.llama_vocab_is_eog(m_vocab, t)) {
                m_record.ids.pop_back();  // the engine counts no end-of-turn token either
                break;
            }
            const int len = m_rt.llama_token_to_piece(m_vocab, t, piece, sizeof piece, 0, false);
            if (len > 0) text.append(piece, static_cast<std::size_t>(len));
            decode(&t, 1);
        }
        const auto end = SteadyClock::now();
        if (m_node.get() != nullptr) m_node.rest();
        return times_of(start, end, m_record);
    }

    // The threads llama.cpp computes on for this loop (the node's context: the last decode's).
    [[nodiscard]] int threads() const {
        return m_node.get() != nullptr ? m_node.threads_in_use() : m_rt.llama_n_threads(m_ctx);
    }

  private:
    void decode(llama_token* tokens, int n) {
        const llama_batch batch = m_rt.llama_batch_get_one(tokens, n);
        const int code =
            m_node.get() != nullptr ? m_node.decode(batch) : m_rt.llama_decode(m_ctx, batch);
        if (code != 0) {
            std::fprintf(stderr, "llama_decode failed\n");
            std::exit(1);
        }
    }

    const engine::LlamaRuntime& m_rt;
    llama_context* m_ctx = nullptr;
    ggml_threadpool* m_pool = nullptr;
    engine::LlamaContext m_node;  // owns m_ctx for PoolKind::Node
    llama_sampler* m_chain = nullptr;
    const llama_vocab* m_vocab = nullptr;
    TokenRecord m_record;
};

// Several prompts decoded together the way a program using llama.cpp's C API serves parallel
// requests: one context with a sequence per prompt, every prompt's tokens in one decode, then
// one decode per step holding the next token of each sequence still going, greedy sampling. Its
// threads are llama.cpp's own (nothing attached). Each sequence stops at its end of turn or at
// the limit.
class PlainBatchLoop {
  public:
    PlainBatchLoop(const engine::LlamaRuntime& rt, llama_model* model, std::uint32_t n_ctx_each,
                   int threads, int sequences)
        : m_rt(rt),
          m_sequences(sequences),
          m_capacity(static_cast<std::int32_t>(n_ctx_each) * sequences),
          m_ctx(plain_context(rt, model, static_cast<std::uint32_t>(m_capacity), threads, sequences)),
          m_batch(rt.llama_batch_init(m_capacity, 0, 1)),
          m_chain(greedy_chain(rt)),
          m_vocab(rt.llama_model_get_vocab(model)) {}
    PlainBatchLoop(const PlainBatchLoop&) = delete;
    PlainBatchLoop& operator=(const PlainBatchLoop&) = delete;
    ~PlainBatchLoop() {
        m_rt.llama_sampler_free(m_chain);
        m_rt.llama_batch_free(m_batch);
        m_rt.llama_free(m_ctx);
    }

    // The tokens generated by all sequences together (no end-of-turn token counted), and each
    // sequence's ids.
    struct Result {
        std::uint64_t generated = 0;
        std::vector<std::vector<llama_token>> ids;
    };

    Result run(const std::vector<std::vector<llama_token>>& prompts, std::uint64_t limit) {
        if (static_cast<int>(prompts.size()) > m_sequences) {
            std::fprintf(stderr, "more prompts than sequences\n");
            std::exit(1);
        }
        m_rt.llama_memory_clear(m_rt.llama_get_memory(m_ctx), true);
        const std::size_t n = prompts.size();
        std::vector<llama_pos> pos(n, 0);
        std::vector<std::int32_t> at(n, -1);  // the batch index of each sequence's logits
        std::vector<bool> going(n, true);
        Result out;
        out.ids.resize(n);
        m_batch.n_tokens = 0;
        for (std::size_t s = 0; s < n; ++s) {
            for (std::size_t i = 0; i < prompts[s].size(); ++i)
                add(prompts[s][i], pos[s]++, static_cast<llama_seq_id>(s),
                    i + 1 == prompts[s].size());
            at[s] = m_batch.n_tokens - 1;
        }
        decode();
        for (std::uint64_t step = 0; step < limit; ++step) {
            std::vector<std::pair<std::size_t, llama_token>> next;
            for (std::size_t s = 0; s < n; ++s) {
                if (!going[s]) continue;
                const llama_token t = m_rt.llama_sampler_sample(m_chain, m_ctx, at[s]);
                if (m_rt.llama_vocab_is_eog(m_vocab, t)) {
                    going[s] = false;
                    continue;
                }
                out.ids[s].push_back(t);
                ++out.generated;
                next.emplace_back(s, t);
            }
            if (next.empty()) break;
            m_batch.n_tokens = 0;
            for (const auto& [s, t] : next) {
                at[s] = m_batch.n_tokens;
                add(t, pos[s]++, static_cast<llama_seq_id>(s), true);
            }
            decode();
        }
        return out;
    }

  private:
    void add(llama_token token, llama_pos pos, llama_seq_id seq, bool logits) {
        if (m_batch.n_tokens >= m_capacity) {
            std::fprintf(stderr, "batch full\n");
            std::exit(1);
        }
        const std::int32_t i = m_batch.n_tokens++;
        m_batch.token[i] = token;
        m_batch.pos[i] = pos;
        m_batch.n_seq_id[i] = 1;
        m_batch.seq_id[i][0] = seq;
        m_batch.logits[i] = logits ? 1 : 0;
    }

    void decode() {
        if (m_rt.llama_decode(m_ctx, m_batch) != 0) {
            std::fprintf(stderr, "llama_decode failed (batch of %d)\n", m_batch.n_tokens);
            std::exit(1);
        }
    }

    const engine::LlamaRuntime& m_rt;
    int m_sequences = 1;
    std::int32_t m_capacity = 0;
    llama_context* m_ctx = nullptr;
    llama_batch m_batch{};
    llama_sampler* m_chain = nullptr;
    const llama_vocab* m_vocab = nullptr;
};

}  // namespace quil::bench
