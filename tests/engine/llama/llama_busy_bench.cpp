// llama.cpp on a busy CPU: one model at nice 10, as the node runs it, beside a hog of busy
// processes at normal priority. The engine held to one thread and the engine allowed several (as
// the node loads it) take turns in every round with plain llama.cpp loops on one thread and on
// several threads with three kinds of thread pool: one whose workers sleep between decodes (the
// node's before it chose its threads per decode), one whose workers poll, and llama.cpp's own
// (timing on shared machines drifts within minutes, so only figures taken side by side are
// compared). Each row's prompt and per-token times are set against the one-thread row of its
// kind, with the process's involuntary context switches and CPU time per token, which show
// where the time of the slow ones goes; every row must pick the same token ids.
//
//   llama_busy_bench MODEL.gguf RUNTIME_FOLDER [hog=8] [threads=4] [rounds=5] [tokens=32] [nice=10]
//
// The hog's processes spin until the benchmark ends; hog 0 gives the same table on the machine as
// it is.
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

struct Usage {
    long involuntary = 0;
    double cpu_ms = 0;
};

Usage usage_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {u.ru_nivcsw, ms(u.ru_utime) + ms(u.ru_stime)};
}

struct Row {
    std::string name;
    std::vector<double> prompt_ms, token_ms, switches_per_token, cpu_ms_per_token;
    std::vector<double> prompt_x, token_x;  // per round, against the one-thread loop
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s MODEL.gguf RUNTIME_FOLDER [hog] [threads] [rounds] [tokens] [nice]\n",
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

    // The hog is started first, so that it keeps the normal priority.
    const Hog hog(hog_processes);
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
    // The engine twice: held to one thread (the time a busy machine must not make worse) and
    // allowed `threads`, as the node loads it.
    auto one = load_llama_model(spec, false, 1);
    auto several = load_llama_model(spec, false, static_cast<std::uint64_t>(threads));
    if (!one || !several) {
        std::fprintf(stderr, "load: %s\n",
                     (!one ? one : several).error().chain_text().c_str());
        return 1;
    }
    const LlamaRuntime& rt = *(*one)->parts().runtime;
    const LlamaEngine::Parts& parts = (*one)->parts();
    const PromptPlan plan = plan_prompt(parts.max_new_tokens, "chat", "", parts.context_size);
    auto prompt = lay_out_chat(rt, "chat", parts.chat_template.c_str(), plan, "", k_prompt);
    auto prompt_tokens = tokenize_prompt(rt, parts.vocab, prompt->bytes);
    llama_model* model = parts.model.get();
    const std::uint32_t n_ctx = parts.context_size;

    // Each row's times are set against those of the first row of its kind in the same round.
    struct Config {
        std::string name;
        LlamaEngine* engine = nullptr;  // or a plain loop:
        std::unique_ptr<PlainLoop> loop;
        std::size_t reference = 0;
        bench::TokenRecord record;
    };
    std::vector<Config> configs(6);
    configs[0].name = "engine, 1 thread";
    configs[0].engine = one->get();
    configs[1].name = "engine, " + std::to_string(threads) + " threads allowed";
    configs[1].engine = several->get();
    configs[2].name = "plain loop, 1 thread";
    configs[2].loop = std::make_unique<PlainLoop>(rt, model, n_ctx, 1, PoolKind::LlamaDefault);
    const PoolKind kinds[] = {PoolKind::Sleeping, PoolKind::Polling, PoolKind::LlamaDefault};
    for (std::size_t i = 0; i < 3; ++i) {
        Config& c = configs[3 + i];
        c.name = "plain loop, " + std::to_string(threads) + " threads, " +
                 bench::pool_kind_name(kinds[i]);
        c.loop = std::make_unique<PlainLoop>(rt, model, n_ctx, threads, kinds[i]);
        c.reference = 2;
    }
    for (Config& c : configs)
        if (c.engine != nullptr) bench::add_token_recorder(rt, c.engine->parts().sampler.get(), c.record);

    TextInput input;
    input.text = k_prompt;
    std::vector<Row> rows(configs.size());
    for (std::size_t c = 0; c < configs.size(); ++c) rows[c].name = configs[c].name;
    std::vector<llama_token> reference_ids;
    std::vector<int> engine_threads;  // what the engine's last decode of each run used
    for (int r = 0; r < rounds + 1; ++r) {
        std::vector<LoopTimes> got(configs.size());
        // Each round starts at another configuration, so that none always follows the same one.
        for (std::size_t k = 0; k < configs.size(); ++k) {
            const std::size_t c = (k + static_cast<std::size_t>(r)) % configs.size();
            Config& config = configs[c];
            const Usage before = usage_now();
            LoopTimes t;
            if (config.loop) {
                t = config.loop->run(prompt_tokens->tokens, plan.max_new_tokens);
            } else {
                config.record.ids.clear();
                const auto start = SteadyClock::now();
                auto out = config.engine->run_with_usage(input, nullptr);
                const auto end = SteadyClock::now();
                if (!out) {
                    std::fprintf(stderr, "engine: %s\n", out.error().message.c_str());
                    return 1;
                }
                if (!config.record.ids.empty() &&
                    rt.llama_vocab_is_eog(parts.vocab, config.record.ids.back()))
                    config.record.ids.pop_back();
                t = bench::times_of(start, end, config.record);
                if (c == 1) engine_threads.push_back(config.engine->parts().context.threads_in_use());
            }
            const Usage after = usage_now();
            if (r > 0) {
                const double n = static_cast<double>(std::max<std::uint64_t>(t.generated, 1));
                rows[c].switches_per_token.push_back(
                    static_cast<double>(after.involuntary - before.involuntary) / n);
                rows[c].cpu_ms_per_token.push_back((after.cpu_ms - before.cpu_ms) / n);
            }
            got[c] = std::move(t);
        }
        for (std::size_t c = 0; c < configs.size(); ++c) {
            if (reference_ids.empty()) reference_ids = got[0].ids;
            if (got[c].ids != reference_ids) {
                std::fprintf(stderr, "%s picked other tokens than the engine on one thread\n",
                             configs[c].name.c_str());
                return 1;
            }
        }
        if (r == 0) continue;  // warm-up
        for (std::size_t c = 0; c < configs.size(); ++c) {
            const LoopTimes& base = got[configs[c].reference];
            rows[c].prompt_ms.push_back(got[c].prompt_ms);
            rows[c].token_ms.push_back(got[c].per_token_ms);
            rows[c].prompt_x.push_back(got[c].prompt_ms / base.prompt_ms);
            rows[c].token_x.push_back(got[c].per_token_ms / base.per_token_ms);
        }
    }

    std::printf(
        "%s: prompt %zu tokens, %zu tokens generated per run, %d rounds; hog of %d busy "
        "processes at normal priority, the model at nice %d\n",
        model_path.filename().c_str(), prompt_tokens->tokens.size(), reference_ids.size(), rounds,
        hog_processes, nice_value);
    std::printf(
        "medians; x = the round's time over the same round's of the first row of its kind (the "
        "engine's or the plain loop's on one thread); the engine's prompt time includes laying "
        "out and tokenizing the chat\n");
    std::printf("%-46s %11s %8s %11s %8s %12s %12s\n", "configuration", "prompt ms", "x",
                "ms/token", "x", "invol./tok", "cpu ms/tok");
    for (const Row& row : rows) {
        std::printf("%-46s %11.2f %8.2f %11.3f %8.2f %12.1f %12.2f\n", row.name.c_str(),
                    median(row.prompt_ms), median(row.prompt_x), median(row.token_ms),
                    median(row.token_x), median(row.switches_per_token),
                    median(row.cpu_ms_per_token));
    }
    std::printf("the engine allowed %d threads used on its last decode of each run:", threads);
    for (const int n : engine_threads) std::printf(" %d", n);
    std::printf(" thread(s)\n");
    return 0;
}
