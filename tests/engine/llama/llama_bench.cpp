// The engine against llama.cpp used as its C API gives it: a plain loop over a context with
// nothing attached, so that llama.cpp runs every decode on a thread pool of its own making (its
// default). A second row is the same loop on the node's own context (its sleeping pool and the
// threads it chooses per decode), to tell what the context does from what the rest of the engine
// does. All three read the same prompt tokens on the same model, libraries and thread count, take
// turns in every round (timing on shared machines drifts within minutes, so only figures taken
// side by side are compared), and must pick the same token ids.
//
//   llama_bench MODEL.gguf RUNTIME_FOLDER [threads=1] [rounds=6] [tokens=512]
//
// Prints each one's prompt time (to the first token) and generation time (per further token),
// and each one's time over llama.cpp's default, as medians of the rounds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support/machine_load.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/prompt_plan.hpp"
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
    std::vector<double> prompt_ms, token_ms, prompt_x, token_x;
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
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 6;
    const std::uint64_t tokens = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 512;

    engine::remember_runtime_selection({runtime_folder.string(), {}});
    records::ModelSpec spec;
    spec.key = "bench@1";
    spec.dir = model_path.parent_path();
    spec.task_type = "chat";
    spec.files = {model_path.filename().string()};
    spec.dudo.emplace();
    spec.dudo->max_new_tokens = records::MaxNewTokens{tokens};
    auto loaded = load_llama_model(spec, false, static_cast<std::uint64_t>(threads));
    if (!loaded) {
        std::fprintf(stderr, "load: %s\n", loaded.error().chain_text().c_str());
        return 1;
    }
    LlamaEngine& engine = **loaded;
    const LlamaEngine::Parts& parts = engine.parts();
    const LlamaRuntime& rt = *parts.runtime;
    bench::TokenRecord engine_record;
    bench::add_token_recorder(rt, parts.sampler.get(), engine_record);

    // The engine's own prompt tokens, so that every side reads exactly the same prompt.
    const PromptPlan plan = plan_prompt(parts.max_new_tokens, "chat", "", parts.context_size);
    auto prompt = lay_out_chat(rt, "chat", parts.chat_template.c_str(), plan, "", k_prompt);
    auto prompt_tokens = tokenize_prompt(rt, parts.vocab, prompt->bytes);
    PlainLoop llama_default(rt, parts.model.get(), parts.context_size, threads,
                            PoolKind::LlamaDefault);
    PlainLoop node_context(rt, parts.model.get(), parts.context_size, threads, PoolKind::Node);

    TextInput input;
    input.text = k_prompt;
    std::vector<Row> rows(3);
    rows[0].name = "llama.cpp default (plain loop)";
    rows[1].name = "the node's context (plain loop)";
    rows[2].name = "engine";
    std::uint64_t prompt_n = prompt_tokens->tokens.size();
    std::uint64_t generated = 0;
    for (int r = 0; r < rounds + 1; ++r) {
        std::vector<LoopTimes> got(rows.size());
        // Each round starts at another side, so that none always runs on a warmer machine.
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::size_t side = (k + static_cast<std::size_t>(r)) % rows.size();
            if (side == 0) got[0] = llama_default.run(prompt_tokens->tokens, plan.max_new_tokens);
            if (side == 1) got[1] = node_context.run(prompt_tokens->tokens, plan.max_new_tokens);
            if (side == 2) {
                engine_record.ids.clear();
                const auto start = SteadyClock::now();
                auto out = engine.run_with_usage(input, nullptr);
                const auto end = SteadyClock::now();
                if (!out) {
                    std::fprintf(stderr, "engine: %s\n", out.error().message.c_str());
                    return 1;
                }
                if (!engine_record.ids.empty() &&
                    rt.llama_vocab_is_eog(parts.vocab, engine_record.ids.back()))
                    engine_record.ids.pop_back();
                if (*out->input_tokens != prompt_n || *out->output_tokens != engine_record.ids.size()) {
                    std::fprintf(stderr, "the engine read %llu prompt tokens and counted %llu answer "
                                         "tokens; it picked %zu\n",
                                 static_cast<unsigned long long>(*out->input_tokens),
                                 static_cast<unsigned long long>(*out->output_tokens),
                                 engine_record.ids.size());
                    return 1;
                }
                got[2] = bench::times_of(start, end, engine_record);
            }
        }
        for (std::size_t side = 1; side < rows.size(); ++side) {
            if (got[side].ids != got[0].ids) {
                std::fprintf(stderr, "%s picked other token ids than llama.cpp's default loop "
                                     "(%zu against %zu tokens)\n",
                             rows[side].name.c_str(), got[side].ids.size(), got[0].ids.size());
                return 1;
            }
        }
        generated = got[0].generated;
        if (r == 0) continue;  // warm-up
        for (std::size_t side = 0; side < rows.size(); ++side) {
            rows[side].prompt_ms.push_back(got[side].prompt_ms);
            rows[side].token_ms.push_back(got[side].per_token_ms);
            rows[side].prompt_x.push_back(got[side].prompt_ms / got[0].prompt_ms);
            rows[side].token_x.push_back(got[side].per_token_ms / got[0].per_token_ms);
        }
    }

    std::printf("%s: prompt %llu tokens, %llu tokens generated per run (the same ids on every "
                "side), %d thread(s), %d rounds\n",
                model_path.filename().c_str(), static_cast<unsigned long long>(prompt_n),
                static_cast<unsigned long long>(generated), threads, rounds);
    std::printf("medians; x = the round's time over llama.cpp's default in the same round; the "
                "engine's prompt time includes laying out and tokenizing the chat\n");
    std::printf("%-34s %11s %8s %11s %8s\n", "side", "prompt ms", "x", "ms/token", "x");
    for (const Row& row : rows) {
        std::printf("%-34s %11.2f %8.3f %11.3f %8.3f\n", row.name.c_str(), median(row.prompt_ms),
                    median(row.prompt_x), median(row.token_ms), median(row.token_x));
    }
    return 0;
}
