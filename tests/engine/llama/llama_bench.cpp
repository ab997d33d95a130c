// Generation speed through the engine against a plain llama.cpp loop on the same model, prompt
// tokens and thread count, alternating in one run (timing on shared machines drifts within
// minutes, so only figures taken side by side are compared).
//
//   llama_bench MODEL.gguf RUNTIME_FOLDER [threads=1] [rounds=6] [tokens=512]
//
// Prints tokens per second of each and the engine's share of the plain loop's speed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/prompt_plan.hpp"
#include "bench_support/machine_load.hpp"

using namespace quil;
using namespace quil::engine;

namespace {

using Clock = std::chrono::steady_clock;

const char* const k_prompt = "Write a long story about a dragon who lives in the mountains";

// The plain loop: its own model and context with the engine's parameters, greedy sampling, the
// whole prompt in one decode, then one token at a time. Its context gets a thread pool of its own
// as llama.cpp's own programs make one: without it every decode starts and joins its threads,
// which would make the engine look faster than llama.cpp on more than one thread.
struct Raw {
    const LlamaRuntime& rt;
    llama_model* model = nullptr;
    LlamaContext context;
    llama_context* ctx = nullptr;
    llama_sampler* chain = nullptr;
    const llama_vocab* vocab = nullptr;

    Raw(const LlamaRuntime& runtime, const std::string& path, std::uint32_t n_ctx, int threads)
        : rt(runtime) {
        llama_model_params mp = rt.llama_model_default_params();
        mp.n_gpu_layers = 0;
        model = rt.llama_model_load_from_file(path.c_str(), mp);
        llama_context_params cp = rt.llama_context_default_params();
        cp.n_ctx = n_ctx;
        cp.n_batch = n_ctx;
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
        cp.no_perf = true;
        context = LlamaContext(&rt, rt.llama_init_from_model(model, cp));
        ctx = context.get();
        vocab = rt.llama_model_get_vocab(model);
        chain = rt.llama_sampler_chain_init(rt.llama_sampler_chain_default_params());
        rt.llama_sampler_chain_add(chain, rt.llama_sampler_init_greedy());
    }
    ~Raw() {
        rt.llama_sampler_free(chain);
        context.reset();
        rt.llama_model_free(model);
    }

    std::uint64_t generate(std::vector<llama_token> tokens, std::uint64_t limit) {
        rt.llama_memory_clear(rt.llama_get_memory(ctx), true);
        if (rt.llama_decode(
                ctx, rt.llama_batch_get_one(tokens.data(), static_cast<int>(tokens.size()))) != 0)
            std::abort();
        std::string text;
        char piece[256];
        std::uint64_t n = 0;
        for (; n < limit; ++n) {
            llama_token t = rt.llama_sampler_sample(chain, ctx, -1);
            if (rt.llama_vocab_is_eog(vocab, t)) break;
            const int len = rt.llama_token_to_piece(vocab, t, piece, sizeof piece, 0, false);
            if (len > 0) text.append(piece, static_cast<std::size_t>(len));
            if (rt.llama_decode(ctx, rt.llama_batch_get_one(&t, 1)) != 0) std::abort();
        }
        return n;
    }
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
    const LlamaRuntime& rt = *engine.parts().runtime;

    // The engine's own prompt tokens, so that both read exactly the same prompt.
    const PromptPlan plan =
        plan_prompt(engine.parts().max_new_tokens, "chat", "", engine.parts().context_size);
    auto prompt =
        lay_out_chat(rt, "chat", engine.parts().chat_template.c_str(), plan, "", k_prompt);
    auto prompt_tokens = tokenize_prompt(rt, engine.parts().vocab, prompt->bytes);
    Raw raw(rt, model_path.string(), engine.parts().context_size, threads);

    TextInput input;
    input.text = k_prompt;
    double engine_s = 0, raw_s = 0;
    std::vector<double> ratios;  // per round: the engine's speed over the plain loop's
    std::uint64_t engine_n = 0, raw_n = 0;
    for (int r = 0; r < rounds + 1; ++r) {
        // Which goes first alternates, so that neither always runs on a warmer machine.
        EngineResult<EngineOutput> out = tl::unexpected(EngineError{});
        std::uint64_t n = 0;
        double engine_round = 0, raw_round = 0;
        for (int leg = 0; leg < 2; ++leg) {
            const bool engine_leg = (leg == 0) == (r % 2 == 0);
            const auto t0 = Clock::now();
            if (engine_leg) {
                out = engine.run_with_usage(input, nullptr);
            } else {
                n = raw.generate(prompt_tokens->tokens, plan.max_new_tokens);
            }
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            (engine_leg ? engine_round : raw_round) = s;
        }
        if (!out) {
            std::fprintf(stderr, "run: %s\n", out.error().message.c_str());
            return 1;
        }
        if (*out->output_tokens != n || *out->input_tokens != prompt_tokens->tokens.size()) {
            std::fprintf(stderr, "the two loops differ: %llu vs %llu tokens\n",
                         static_cast<unsigned long long>(*out->output_tokens),
                         static_cast<unsigned long long>(n));
            return 1;
        }
        if (r == 0) continue;  // warm-up
        ratios.push_back(raw_round / engine_round);
        engine_s += engine_round;
        raw_s += raw_round;
        engine_n += *out->output_tokens;
        raw_n += n;
    }
    const double engine_tps = static_cast<double>(engine_n) / engine_s;
    const double raw_tps = static_cast<double>(raw_n) / raw_s;
    std::printf("prompt %zu tokens, %llu tokens generated per run, %d thread(s), %d rounds\n",
                prompt_tokens->tokens.size(),
                static_cast<unsigned long long>(engine_n / static_cast<std::uint64_t>(rounds)),
                threads, rounds);
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "engine:   %.1f tokens/s\nraw loop: %.1f tokens/s\nratio:    %.3f (median of the "
        "rounds' ratios %.3f)\n",
        engine_tps, raw_tps, engine_tps / raw_tps, ratios[ratios.size() / 2]);
    return 0;
}
