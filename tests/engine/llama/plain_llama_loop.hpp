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

#include "engine/llama/llama_runtime.hpp"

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
        : m_rt(rt) {
        llama_context_params cp = rt.llama_context_default_params();
        cp.n_ctx = n_ctx;
        cp.n_batch = n_ctx;
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
        cp.no_perf = true;
        m_ctx = rt.llama_init_from_model(model, cp);
        if (m_ctx == nullptr) {
            std::fprintf(stderr, "llama_init_from_model failed\n");
            std::exit(1);
        }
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
        m_chain = rt.llama_sampler_chain_init(rt.llama_sampler_chain_default_params());
        rt.llama_sampler_chain_add(m_chain, rt.llama_sampler_init_greedy());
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

}  // namespace quil::bench
