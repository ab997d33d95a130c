// llama.cpp on a busy CPU and after it: one model at nice 10, as the node runs it, beside a hog
// of busy processes at normal priority, then the minute after the hog ends.
//
// While the hog runs, the engine held to one thread and the engine allowed several (as the node
// loads it) take turns in every round with plain llama.cpp loops through its C API with its
// default pool, on one thread and on as many as the engine is allowed; all in this process, so at
// the same nice level. The per-round ratios say what the engine's several threads cost against
// its own one thread (the time a busy machine must not make much worse) and against plain
// llama.cpp, prompt and generation apart. Then the hog ends and, for the next minute, the engine
// and plain llama.cpp on the same threads take turns run after run: each pair's generation speed
// is set against the other's, apart for the first 5 s and the rest. Every side must pick the same
// token ids.
//
//   llama_busy_bench MODEL.gguf RUNTIME_FOLDER [hog=8] [threads=4] [rounds=5] [tokens=32]
//                    [nice=10] [after_s=60]
//
// Prints the ratios (min / median / max), the threads each side used and the load average at the
// start and the end.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support/machine_load.hpp"
#include "bench_support/rounds.hpp"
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

// Busy processes at the priority the benchmark started with; they end with it.
class Hog {
  public:
    explicit Hog(int processes) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;
    ~Hog() {
        for (const pid_t pid : m_pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
    }

  private:
    std::vector<pid_t> m_pids;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double since_s(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

struct Side {
    std::string name;
    LlamaEngine* engine = nullptr;  // or a plain loop:
    std::unique_ptr<PlainLoop> loop;
    bench::TokenRecord record;
    ComputeThreadsUse use;
    std::vector<double> prompt_ms, token_ms;
};

}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s MODEL.gguf RUNTIME_FOLDER [hog] [threads] [rounds] [tokens] [nice] "
                     "[after_s]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path model_path = argv[1];
    const std::filesystem::path runtime_folder = argv[2];
    const int hog_processes = argc > 3 ? std::atoi(argv[3]) : 8;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 4;
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
    const std::uint64_t tokens = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 32;
    const int nice_value = argc > 7 ? std::atoi(argv[7]) : 10;
    const double after_s = argc > 8 ? std::atof(argv[8]) : 60;

    // The hog is started first, so that it keeps the normal priority.
    auto hog = std::make_unique<Hog>(hog_processes);
    // Threads made from here on (every pool's workers) inherit the main thread's nice value.
    if (::setpriority(PRIO_PROCESS, 0, nice_value) != 0) {
        std::perror("setpriority");
        return 1;
    }

    engine::remember_runtime_selection({runtime_folder.string(), {}});
    records::ModelSpec spec;
    spec.key = "bench@1";
    spec.dir = model_path.parent_path();
    spec.task_type = "chat";
    spec.files = {model_path.filename().string()};
    spec.dudo.emplace();
    spec.dudo->max_new_tokens = records::MaxNewTokens{tokens};
    auto one = load_llama_model(spec, false, 1);
    auto several = load_llama_model(spec, false, static_cast<std::uint64_t>(threads));
    if (!one || !several) {
        std::fprintf(stderr, "load: %s\n", (!one ? one : several).error().chain_text().c_str());
        return 1;
    }
    const LlamaRuntime& rt = *(*one)->parts().runtime;
    const LlamaEngine::Parts& parts = (*one)->parts();
    const PromptPlan plan = plan_prompt(parts.max_new_tokens, "chat", "", parts.context_size);
    auto prompt = lay_out_chat(rt, "chat", parts.chat_template.c_str(), plan, "", k_prompt);
    auto prompt_tokens = tokenize_prompt(rt, parts.vocab, prompt->bytes);
    llama_model* model = parts.model.get();
    const std::uint32_t n_ctx = parts.context_size;

    std::vector<Side> sides(4);
    sides[0].name = "engine, 1 thread";
    sides[0].engine = one->get();
    sides[1].name = "engine, " + std::to_string(threads) + " threads allowed";
    sides[1].engine = several->get();
    sides[2].name = "llama.cpp default, 1 thread";
    sides[2].loop = std::make_unique<PlainLoop>(rt, model, n_ctx, 1, PoolKind::LlamaDefault);
    sides[3].name = "llama.cpp default, " + std::to_string(threads) + " threads";
    sides[3].loop = std::make_unique<PlainLoop>(rt, model, n_ctx, threads, PoolKind::LlamaDefault);
    for (Side& side : sides)
        if (side.engine != nullptr)
            bench::add_token_recorder(rt, side.engine->parts().sampler.get(), side.record);

    TextInput input;
    input.text = k_prompt;
    ComputeThreads& compute = process_compute_threads();
    std::vector<llama_token> reference_ids;
    bool ids_differ = false;
    // One run of a side; its times, and its grants added to the side's when `count`.
    const auto run = [&](Side& side, bool count) -> LoopTimes {
        LoopTimes t;
        bench::quiet_start();
        if (side.loop) {
            t = side.loop->run(prompt_tokens->tokens, plan.max_new_tokens);
        } else {
            side.record.ids.clear();
            const auto before = compute.use();
            const auto start = SteadyClock::now();
            auto out = side.engine->run_with_usage(input, nullptr);
            const auto end = SteadyClock::now();
            const auto after = compute.use();
            if (!out) {
                std::fprintf(stderr, "engine: %s\n", out.error().message.c_str());
                std::exit(1);
            }
            if (count)
                for (std::size_t k = 0; k < after.leases.size(); ++k)
                    side.use.leases[k] += after.leases[k] - before.leases[k];
            if (!side.record.ids.empty() &&
                rt.llama_vocab_is_eog(parts.vocab, side.record.ids.back()))
                side.record.ids.pop_back();
            t = bench::times_of(start, end, side.record);
        }
        if (reference_ids.empty()) reference_ids = t.ids;
        if (t.ids != reference_ids) ids_differ = true;
        return t;
    };

    for (int r = 0; r < rounds + 1; ++r) {
        // Each round starts at another side, so that none always follows the same one.
        for (std::size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
            const LoopTimes t = run(side, r > 0);
            if (r == 0) continue;  // warm-up
            side.prompt_ms.push_back(t.prompt_ms);
            side.token_ms.push_back(t.per_token_ms);
        }
    }
    if (ids_differ) {
        std::fprintf(stderr, "the sides picked different token ids\n");
        return 1;
    }

    // The hog ends; the engine and plain llama.cpp on the same threads take turns for a minute.
    hog.reset();
    const auto stopped = SteadyClock::now();
    struct Pair {
        double at_s;
        double engine_tps, plain_tps;
    };
    std::vector<Pair> pairs;
    ComputeThreadsUse early_use, late_use;
    for (int i = 0; since_s(stopped) < after_s; ++i) {
        const double at = since_s(stopped);
        const auto before = compute.use();
        LoopTimes e, p;
        if (i % 2 == 0) {
            e = run(sides[1], false);
            p = run(sides[3], false);
        } else {
            p = run(sides[3], false);
            e = run(sides[1], false);
        }
        const auto after = compute.use();
        ComputeThreadsUse& use = at < 5 ? early_use : late_use;
        for (std::size_t k = 0; k < after.leases.size(); ++k)
            use.leases[k] += after.leases[k] - before.leases[k];
        if (e.per_token_ms > 0 && p.per_token_ms > 0)
            pairs.push_back({at, 1000.0 / e.per_token_ms, 1000.0 / p.per_token_ms});
    }
    if (ids_differ) {
        std::fprintf(stderr, "the sides picked different token ids after the hog\n");
        return 1;
    }

    std::printf("%s: prompt %zu tokens, %zu tokens generated per run, %d rounds; hog of %d busy "
                "processes at normal priority, the model and plain llama.cpp at nice %d\n",
                model_path.filename().c_str(), prompt_tokens->tokens.size(), reference_ids.size(),
                rounds, hog_processes, nice_value);
    std::printf("\nwith the hog (medians of the rounds)\n");
    for (Side& side : sides) {
        const std::string used = side.engine != nullptr
                                     ? bench::threads_used({}, side.use)
                                     : std::to_string(side.loop->threads()) + " threads";
        std::printf("  %-40s prompt %9.2f ms  %9.3f ms/token  threads: %s\n", side.name.c_str(),
                    median(side.prompt_ms), median(side.token_ms), used.c_str());
    }
    bench::print_ratios("  engine several / engine 1 thread, prompt", sides[1].prompt_ms,
                        sides[0].prompt_ms);
    bench::print_ratios("  engine several / engine 1 thread, per token", sides[1].token_ms,
                        sides[0].token_ms);
    bench::print_ratios("  engine 1 thread / llama.cpp 1 thread, prompt", sides[0].prompt_ms,
                        sides[2].prompt_ms);
    bench::print_ratios("  engine 1 thread / llama.cpp 1 thread, per token", sides[0].token_ms,
                        sides[2].token_ms);
    bench::print_ratios("  engine several / llama.cpp several, per token", sides[1].token_ms,
                        sides[3].token_ms);

    std::printf("\nafter the hog ended: %zu pairs of runs in %.0f s, engine and llama.cpp on %d "
                "threads\n",
                pairs.size(), after_s, threads);
    std::vector<double> early_e, early_p, late_e, late_p;
    for (const Pair& pair : pairs) {
        (pair.at_s < 5 ? early_e : late_e).push_back(pair.engine_tps);
        (pair.at_s < 5 ? early_p : late_p).push_back(pair.plain_tps);
    }
    std::printf("  first 5 s: engine %.1f tokens/s, llama.cpp %.1f tokens/s (medians); engine "
                "threads: %s\n",
                median(early_e), median(early_p), bench::threads_used({}, early_use).c_str());
    bench::print_ratios("  first 5 s, engine / llama.cpp tokens per second", early_e, early_p);
    std::printf("  5 s to the end: engine %.1f tokens/s, llama.cpp %.1f tokens/s (medians); engine "
                "threads: %s\n",
                median(late_e), median(late_p), bench::threads_used({}, late_use).c_str());
    bench::print_ratios("  5 s to the end, engine / llama.cpp tokens per second", late_e, late_p);
    return 0;
}
