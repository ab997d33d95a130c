// The engine against llama.cpp used as its C API gives it: a plain loop over a context with
// nothing attached, so that llama.cpp runs every decode on a thread pool of its own making (its
// default). A third row is the same loop on the node's own context (its pool and the threads the
// process grants per decode), to tell what the context does from what the rest of the engine
// does. All read the same prompt tokens on the same model and libraries, in one process (so at
// one nice level), take turns in every round (timing on shared machines drifts within minutes,
// so only figures taken side by side are compared; each side after a quiet half second, see
// bench_support/rounds.hpp), and must pick the same token ids. Every
// thread count given takes part in the same rounds.
//
//   llama_bench MODEL.gguf RUNTIME_FOLDER [threads=1,4] [rounds=6] [tokens=512]
//
// Prints per thread count each side's prompt time (to the first token) and generation time (per
// further token), medians of the rounds; the per-round ratios of each side to llama.cpp's
// default (min / median / max), prompt and generation apart; and the threads each side used.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support/machine_load.hpp"
#include "bench_support/rounds.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_engine.hpp"
#include "plain_llama_loop.hpp"

using namespace quil;
using namespace quil::engine;
using quil::bench::LoopTimes;
using quil::bench::PlainLoop;
using quil::bench::PoolKind;
using quil::bench::SteadyClock;

namespace {

const char* const k_prompt = "Write a long story about a dragon who lives in the mountains";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    std::string name;
    int threads = 1;
    std::vector<double> prompt_ms, token_ms;
    std::string used;
};


}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL.gguf RUNTIME_FOLDER [threads] [rounds] [tokens]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path model_path = argv[1];
    const std::filesystem::path runtime_folder = argv[2];
    const std::vector<int> counts = bench::thread_list(argc > 3 ? argv[3] : "1,4");
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 6;
    const std::uint64_t tokens = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 512;
    if (counts.empty()) {
        std::fprintf(stderr, "no thread count in %s\n", argv[3]);
        return 2;
    }

    engine::remember_runtime_selection({runtime_folder.string(), {}});
    records::ModelSpec spec;
    spec.key = "bench@1";
    spec.dir = model_path.parent_path();
    spec.task_type = "chat";
    spec.files = {model_path.filename().string()};
    spec.dudo.emplace();
    spec.dudo->max_new_tokens = records::MaxNewTokens{tokens};

    // Per thread count: llama.cpp's default loop, the loop on the node's context, the engine.
    struct Group {
        int threads;
        std::unique_ptr<LlamaEngine> engine;
        std::unique_ptr<PlainLoop> plain, node;
        bench::TokenRecord record;
        ComputeThreadsUse engine_use;
        std::vector<Row> rows;
    };
    std::vector<Group> groups;
    groups.reserve(counts.size());
    for (const int threads : counts) {
        auto loaded = load_llama_model(spec, false, static_cast<std::uint64_t>(threads));
        if (!loaded) {
            std::fprintf(stderr, "load: %s\n", loaded.error().chain_text().c_str());
            return 1;
        }
        Group& g = groups.emplace_back();
        g.threads = threads;
        g.engine = std::move(*loaded);
    }
    const LlamaEngine::Parts& parts = groups.front().engine->parts();
    const LlamaRuntime& rt = *parts.runtime;
    // The engine's own prompt tokens, so that every side reads exactly the same prompt.
    const PromptPlan plan = plan_prompt(parts.max_new_tokens, "chat", "", parts.context_size);
    const std::vector<llama_token> prompt_tokens = bench::engine_prompt_tokens(parts, plan, k_prompt);
    for (Group& g : groups) {
        bench::add_token_recorder(rt, g.engine->parts().sampler.get(), g.record);
        g.plain = std::make_unique<PlainLoop>(rt, parts.model.get(), parts.context_size, g.threads,
                                              PoolKind::LlamaDefault);
        g.node = std::make_unique<PlainLoop>(rt, parts.model.get(), parts.context_size, g.threads,
                                             PoolKind::Node);
        g.rows.resize(3);
        g.rows[0].name = "llama.cpp default (plain loop)";
        g.rows[1].name = "the node's context (plain loop)";
        g.rows[2].name = "engine";
    }

    TextInput input;
    input.text = k_prompt;
    ComputeThreads& compute = process_compute_threads();
    const std::uint64_t prompt_n = prompt_tokens.size();
    std::uint64_t generated = 0;
    const std::size_t sides = groups.size() * 3;
    for (int r = 0; r < rounds + 1; ++r) {
        std::vector<LoopTimes> got(sides);
        // Each round starts at another side, so that none always runs on a warmer machine.
        for (std::size_t k = 0; k < sides; ++k) {
            const std::size_t at = (k + static_cast<std::size_t>(r)) % sides;
            Group& g = groups[at / 3];
            const std::size_t side = at % 3;
            bench::quiet_start();
            if (side == 0) got[at] = g.plain->run(prompt_tokens, plan.max_new_tokens);
            if (side == 1) got[at] = g.node->run(prompt_tokens, plan.max_new_tokens);
            if (side == 2) {
                g.record.ids.clear();
                const auto before = compute.use();
                const auto start = SteadyClock::now();
                auto out = g.engine->run_with_usage(input, nullptr);
                const auto end = SteadyClock::now();
                const auto after = compute.use();
                if (!out) {
                    std::fprintf(stderr, "engine: %s\n", out.error().message.c_str());
                    return 1;
                }
                if (r > 0)
                    for (std::size_t t = 0; t < after.leases.size(); ++t)
                        g.engine_use.leases[t] += after.leases[t] - before.leases[t];
                if (!g.record.ids.empty() &&
                    rt.llama_vocab_is_eog(parts.vocab, g.record.ids.back()))
                    g.record.ids.pop_back();
                if (*out->input_tokens != prompt_n || *out->output_tokens != g.record.ids.size()) {
                    std::fprintf(stderr, "the engine read %llu prompt tokens and counted %llu answer "
                                         "tokens; it picked %zu\n",
                                 static_cast<unsigned long long>(*out->input_tokens),
                                 static_cast<unsigned long long>(*out->output_tokens),
                                 g.record.ids.size());
                    return 1;
                }
                got[at] = bench::times_of(start, end, g.record);
            }
        }
        for (std::size_t at = 1; at < sides; ++at) {
            if (got[at].ids != got[0].ids) {
                std::fprintf(stderr, "%s on %d thread(s) picked other token ids than llama.cpp's "
                                     "default loop (%zu against %zu tokens)\n",
                             groups[at / 3].rows[at % 3].name.c_str(), groups[at / 3].threads,
                             got[at].ids.size(), got[0].ids.size());
                return 1;
            }
        }
        generated = got[0].generated;
        if (r == 0) continue;  // warm-up
        for (std::size_t at = 0; at < sides; ++at) {
            Row& row = groups[at / 3].rows[at % 3];
            row.prompt_ms.push_back(got[at].prompt_ms);
            row.token_ms.push_back(got[at].per_token_ms);
        }
    }

    std::printf("%s: prompt %llu tokens, %llu tokens generated per run (the same ids on every "
                "side), %d rounds, one process (every side at the same nice level)\n",
                model_path.filename().c_str(), static_cast<unsigned long long>(prompt_n),
                static_cast<unsigned long long>(generated), rounds);
    std::printf("the engine's prompt time includes laying out and tokenizing the chat\n");
    for (Group& g : groups) {
        std::printf("\n%d thread(s)\n", g.threads);
        g.rows[0].used = std::to_string(g.plain->threads()) + " threads (llama.cpp's own, per decode)";
        g.rows[1].used = "last decode on " + std::to_string(g.node->threads());
        g.rows[2].used = bench::threads_used({}, g.engine_use);
        for (const Row& row : g.rows)
            std::printf("  %-34s prompt %9.2f ms  %8.3f ms/token  threads: %s\n", row.name.c_str(),
                        median(row.prompt_ms), median(row.token_ms), row.used.c_str());
        for (std::size_t side = 1; side < g.rows.size(); ++side) {
            bench::print_ratios("  " + g.rows[side].name + " / default, prompt",
                                g.rows[side].prompt_ms, g.rows[0].prompt_ms);
            bench::print_ratios("  " + g.rows[side].name + " / default, per token",
                                g.rows[side].token_ms, g.rows[0].token_ms);
        }
    }
    return 0;
}
