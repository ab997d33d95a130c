// Runner pool speed, the two sides of each comparison timed side by side in one run:
//   - throughput of 4 tasks at once through one runner against the same 4 tasks one after
//     another on the direct engine;
//   - the same two figures for llama.cpp as a program using its C API gets them (4 sequences in
//     one context decoded together, and 4 runs one after another, llama.cpp's own threads), which
//     tells what batching can give on this model and machine, apart from what the node makes of it;
//   - the time of 1 task through the runner against the direct engine.
// Both sides' compute threads (the process's grants, per decode) are printed with the figures.
//
// Timing on a shared machine drifts within seconds, so no figure is compared with one taken at
// another moment: every round times both sides back to back (for one task in the order direct,
// runner, runner, direct, several times over, which cancels a drift that is steady within the
// round; for four tasks the side that goes first changes every round) and keeps their ratio. The
// figures are the median of those per-round ratios with their spread (the middle half, and the
// extremes).
// Both engines stay loaded, but only one runs at any moment; the idle side's compute threads
// sleep.
//
//   pool_bench MODEL.gguf RUNTIME_FOLDER [threads=4] [rounds=11] [max_new_tokens=64]
// MODEL: bench.gguf from tests/engine/llama/make_gguf.py --bench DIR (the test models fit in the
// caches, so batching saves them little).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/runtime_selection.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/pool/llama_runner.hpp"
#include "engine/pool/runner_pool.hpp"
#include "bench_support/machine_load.hpp"
#include "bench_support/rounds.hpp"
#include "../llama/plain_llama_loop.hpp"

using namespace quil;
using namespace quil::engine;

namespace {

using Steady = std::chrono::steady_clock;

// Direct, runner, runner, direct: that many times in each round.
constexpr int k_one_task_pairs = 8;

double seconds_since(Steady::time_point t0) {
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value at fraction q of the sorted values (nearest rank).
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// "median (middle half low-high, all low-high)".
std::string spread_text(const std::vector<double>& v, const char* format) {
    const auto f = [&](double x) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, format, x);
        return std::string(buffer);
    };
    return f(median(v)) + " (middle half " + f(quantile(v, 0.25)) + "-" + f(quantile(v, 0.75)) +
           ", all " + f(quantile(v, 0.0)) + "-" + f(quantile(v, 1.0)) + ")";
}

records::ModelSpec spec_of(const std::string& path, std::uint64_t max_new) {
    records::ModelSpec spec;
    spec.key = "bench@1";
    spec.dir = std::filesystem::path(path).parent_path();
    spec.task_type = "chat";
    spec.files = {std::filesystem::path(path).filename().string()};
    records::DudoModelSettings dudo;
    records::MaxNewTokens most;
    most.limit = max_new;
    dudo.max_new_tokens = most;
    spec.dudo = dudo;
    return spec;
}

const char* const k_prompts[] = {"Write a story about a dragon in the mountains",
                                 "Describe the sea at night", "Explain how rivers form",
                                 "Tell me about an old mill by the river"};

json::Value task(int i) {
    json::Object o;
    o.insert("text", json::Value(k_prompts[i % 4]));
    return json::Value(std::move(o));
}

}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    if (argc < 3) {
        std::fprintf(stderr, "usage: pool_bench MODEL.gguf RUNTIME_FOLDER [threads] [rounds] [max_new]\n");
        return 2;
    }
    const std::string model = argv[1];
    const std::string folder = argv[2];
    const std::uint64_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4;
    const int rounds = std::max(argc > 4 ? std::atoi(argv[4]) : 11, 1);
    const std::uint64_t max_new = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 64;

    engine::remember_runtime_selection({folder, {}});
    auto rt = process_llama_runtime().get(folder);
    if (!rt) {
        std::fprintf(stderr, "%s\n", rt.error().chain_text().c_str());
        return 1;
    }
    const auto spec = spec_of(model, max_new);
    auto direct = load_llama_model_with(**rt, folder, spec, false, threads);
    auto for_runner = load_llama_model_with(**rt, folder, spec, false, threads);
    if (!direct || !for_runner) {
        std::fprintf(stderr, "cannot load %s\n", model.c_str());
        return 1;
    }
    // The plain llama.cpp sides read the prompts the engine lays out, on the same model.
    const LlamaEngine::Parts& parts = (*direct)->parts();
    const LlamaRuntime& lrt = *parts.runtime;
    const PromptPlan plan = plan_prompt(parts.max_new_tokens, "chat", "", parts.context_size);
    std::vector<std::vector<llama_token>> prompts;
    for (const char* text : k_prompts) prompts.push_back(bench::engine_prompt_tokens(parts, plan, text));
    bench::PlainLoop plain_one(lrt, parts.model.get(), parts.context_size, static_cast<int>(threads),
                               bench::PoolKind::LlamaDefault);
    bench::PlainBatchLoop plain_four(lrt, parts.model.get(), parts.context_size,
                                     static_cast<int>(threads), 4);
    // Four prompts on plain llama.cpp; tokens per second.
    const auto four_plain_one_by_one = [&] {
        std::uint64_t tokens = 0;
        const auto t0 = Steady::now();
        for (const auto& p : prompts) tokens += plain_one.run(p, plan.max_new_tokens).generated;
        return static_cast<double>(tokens) / seconds_since(t0);
    };
    const auto four_plain_together = [&] {
        const auto t0 = Steady::now();
        const auto out = plain_four.run(prompts, plan.max_new_tokens);
        return static_cast<double>(out.generated) / seconds_since(t0);
    };

    RunnerSetup setup;
    setup.engine = std::move(**for_runner).take_parts();
    setup.slot_context_tokens = setup.engine.context_size;
    setup.tasks_at_once = 4;
    setup.prefill_budget = 512;
    auto started = start_llama_runner(std::move(setup));
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().chain_text().c_str());
        return 1;
    }
    RunnerPool pool(std::move(started->sender), std::move(started->thread), 4);

    std::atomic<int> failures{0};
    const auto note_failure = [&](const EngineError& error) {
        if (++failures == 1) std::fprintf(stderr, "runner: %s\n", error.message.c_str());
    };
    std::uint64_t direct_tokens = 0, runner_tokens = 0;
    // One task; its time in seconds.
    const auto one_on_direct = [&] {
        const auto t = Steady::now();
        auto out = (*direct)->run_with_usage(parse_text_input(task(0)), nullptr);
        const double took = seconds_since(t);
        if (out) direct_tokens = out->output_tokens.value_or(0);
        return took;
    };
    const auto one_on_runner = [&] {
        const auto t = Steady::now();
        auto out = request_runner(pool, task(0), nullptr);
        const double took = seconds_since(t);
        if (out) runner_tokens = out->output_tokens.value_or(0);
        else note_failure(out.error());
        return took;
    };
    // What each side's decodes were granted, over the timed rounds of four tasks.
    ComputeThreads& compute = process_compute_threads();
    ComputeThreadsUse direct_use, runner_use;
    const auto add_use = [](ComputeThreadsUse& sum, const ComputeThreadsUse& before,
                            const ComputeThreadsUse& after) {
        for (std::size_t t = 0; t < sum.leases.size(); ++t)
            sum.leases[t] += after.leases[t] - before.leases[t];
    };
    // Four tasks; tokens per second.
    const auto four_on_direct = [&] {
        const auto before = compute.use();
        struct Note {
            std::function<void()> f;
            ~Note() { f(); }
        } note{[&] { add_use(direct_use, before, compute.use()); }};
        std::uint64_t tokens = 0;
        const auto t0 = Steady::now();
        for (int i = 0; i < 4; ++i) {
            auto out = (*direct)->run_with_usage(parse_text_input(task(i)), nullptr);
            if (out) tokens += out->output_tokens.value_or(0);
        }
        return static_cast<double>(tokens) / seconds_since(t0);
    };
    const auto four_on_runner = [&] {
        const auto before = compute.use();
        struct Note {
            std::function<void()> f;
            ~Note() { f(); }
        } note{[&] { add_use(runner_use, before, compute.use()); }};
        std::vector<std::uint64_t> got(4, 0);
        const auto t0 = Steady::now();
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; ++i)
            ts.emplace_back([&, i] {
                auto out = request_runner(pool, task(i), nullptr);
                if (out) got[i] = out->output_tokens.value_or(0);
                else note_failure(out.error());
            });
        for (auto& t : ts) t.join();
        std::uint64_t sum = 0;
        for (auto g : got) sum += g;
        return static_cast<double>(sum) / seconds_since(t0);
    };

    // Neither side's first use (page faults, first graph) counts.
    (void)one_on_direct();
    (void)one_on_runner();
    (void)four_on_direct();
    (void)four_on_runner();
    (void)four_plain_one_by_one();
    (void)four_plain_together();
    direct_use = {};
    runner_use = {};

    std::vector<double> one_ratio, four_ratio, one_direct_ms, seq_tps, par_tps;
    std::vector<double> plain_seq_tps, plain_par_tps;
    // Every single task's time on each side. Noise on a shared machine only ever adds time, so a
    // real cost of the runner shows in the faster part of its times as well.
    std::vector<double> each_direct, each_runner;
    for (int r = 0; r < rounds; ++r) {
        // One task lasts a few tens of milliseconds: a round sums several, so that one
        // preempted decode does not decide it.
        double d = 0, rr = 0;
        for (int k = 0; k < k_one_task_pairs; ++k) {
            const double d1 = one_on_direct();
            const double r1 = one_on_runner();
            const double r2 = one_on_runner();
            const double d2 = one_on_direct();
            d += d1 + d2;
            rr += r1 + r2;
            each_direct.insert(each_direct.end(), {d1, d2});
            each_runner.insert(each_runner.end(), {r1, r2});
        }
        one_ratio.push_back(rr / d);
        one_direct_ms.push_back(d * 1000.0 / (2 * k_one_task_pairs));
        // The four sides of the throughput figures, in turns that reverse every round.
        double seq = 0, par = 0, plain_seq = 0, plain_par = 0;
        const std::function<void()> fours[] = {
            [&] { bench::quiet_start(); seq = four_on_direct(); },
            [&] { bench::quiet_start(); par = four_on_runner(); },
            [&] { bench::quiet_start(); plain_seq = four_plain_one_by_one(); },
            [&] { bench::quiet_start(); plain_par = four_plain_together(); }};
        for (int k = 0; k < 4; ++k) fours[r % 2 == 0 ? k : 3 - k]();
        seq_tps.push_back(seq);
        par_tps.push_back(par);
        plain_seq_tps.push_back(plain_seq);
        plain_par_tps.push_back(plain_par);
        four_ratio.push_back(par / seq);
        std::fprintf(stderr, "round %d of %d: 1 task runner/direct %.3f, 4 tasks %.2fx\n", r + 1,
                     rounds, one_ratio.back(), four_ratio.back());
    }
    std::printf("cores: %u, threads per engine: %llu, rounds: %d, max new tokens: %llu\n",
                std::thread::hardware_concurrency(), static_cast<unsigned long long>(threads),
                rounds, static_cast<unsigned long long>(max_new));
    std::printf("4 one after another (direct): %s tokens/s\n", spread_text(seq_tps, "%.1f").c_str());
    std::printf("4 at once (runner):            %s tokens/s\n", spread_text(par_tps, "%.1f").c_str());
    std::printf("throughput runner/direct, per round: %s\n", spread_text(four_ratio, "%.2f").c_str());
    bench::print_ratios("4 at once / 4 one after another, tokens/s", par_tps, seq_tps);
    std::printf("plain llama.cpp, 4 one after another: %s tokens/s\n",
                spread_text(plain_seq_tps, "%.1f").c_str());
    std::printf("plain llama.cpp, 4 in one batch:      %s tokens/s\n",
                spread_text(plain_par_tps, "%.1f").c_str());
    bench::print_ratios("plain llama.cpp, 4 in one batch / 4 one after another, tokens/s",
                        plain_par_tps, plain_seq_tps);
    bench::print_ratios("4 at once (runner) / plain llama.cpp 4 in one batch, tokens/s", par_tps,
                        plain_par_tps);
    bench::print_ratios("4 one after another, direct / plain llama.cpp, tokens/s", seq_tps,
                        plain_seq_tps);
    std::printf("plain llama.cpp threads: %d (llama.cpp's own, per decode)\n", plain_one.threads());
    std::printf("compute threads, 4 one after another: %s\n",
                bench::threads_used({}, direct_use).c_str());
    std::printf("compute threads, 4 at once:           %s\n",
                bench::threads_used({}, runner_use).c_str());
    std::printf("1 task direct: %s ms\n", spread_text(one_direct_ms, "%.1f").c_str());
    std::printf("1 task runner/direct, per round: %s\n", spread_text(one_ratio, "%.3f").c_str());
    std::printf("1 task, each side's own times, runner/direct: lower quartile %.3f, median "
                "%.3f, fastest %.3f\n",
                quantile(each_runner, 0.25) / quantile(each_direct, 0.25),
                median(each_runner) / median(each_direct),
                quantile(each_runner, 0.0) / quantile(each_direct, 0.0));
    std::printf("1 task tokens: direct %llu, runner %llu\n",
                static_cast<unsigned long long>(direct_tokens),
                static_cast<unsigned long long>(runner_tokens));

    if (failures > 0) std::printf("failed runner tasks: %d (their times are not comparable)\n", failures.load());

    return 0;
}
