// Runner pool speed, alternating the sides in one run (timing on shared machines drifts within
// minutes, so only figures taken side by side are compared):
//   - throughput of 4 tasks at once through one runner against the same 4 tasks one after
//     another on the direct engine;
//   - the time of 1 task through the runner against the direct engine;
//   - the start-up speed kernel against a plain triple loop of the same arithmetic.
//
//   pool_bench MODEL.gguf RUNTIME_FOLDER [threads=4] [rounds=5] [max_new_tokens=64]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/llama/llama_engine.hpp"
#include "engine/onnx/runtime.hpp"
#include "engine/pool/llama_runner.hpp"
#include "engine/pool/runner_pool.hpp"
#include "service/startup_services.hpp"

using namespace quil;
using namespace quil::engine;

namespace {

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t0) {
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

json::Value task(int i) {
    const char* const prompts[] = {"Write a story about a dragon in the mountains",
                                   "Describe the sea at night", "Explain how rivers form",
                                   "Tell me about an old mill by the river"};
    json::Object o;
    o.insert("text", json::Value(prompts[i % 4]));
    return json::Value(std::move(o));
}

// The plain triple loop of the speed kernel's arithmetic (C = C + A x B), for 2 s.
double plain_mflops() {
    constexpr std::size_t n = 128;
    std::vector<float> a(n * n), b(n * n), c(n * n, 0.0f);
    for (std::size_t i = 0; i < n * n; ++i) {
        a[i] = 0.1f * static_cast<float>((7 * i) % 13);
        b[i] = 0.1f * static_cast<float>((5 * i) % 11);
    }
    std::uint64_t passes = 0;
    const auto t0 = Steady::now();
    while (seconds_since(t0) < 2.0) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                float sum = c[i * n + j];
                for (std::size_t k = 0; k < n; ++k) sum += a[i * n + k] * b[k * n + j];
                c[i * n + j] = sum;
            }
        asm volatile("" : : "r"(c.data()) : "memory");
        ++passes;
    }
    return static_cast<double>(passes) * 4194304.0 / 1e6 / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pool_bench MODEL.gguf RUNTIME_FOLDER [threads] [rounds] [max_new]\n");
        return 2;
    }
    const std::string model = argv[1];
    const std::string folder = argv[2];
    const std::uint64_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    const std::uint64_t max_new = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 64;

    onnx::remember_runtime_selection({folder, {}});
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

    std::vector<double> seq_tps, par_tps, one_direct, one_runner;
    std::atomic<int> failures{0};
    std::uint64_t direct_tokens = 0, runner_tokens = 0;
    for (int r = 0; r < rounds; ++r) {
        // 4 one after another on the direct engine against 4 at once through the runner, the
        // side that goes first changing every round.
        const auto four_on_direct = [&] {
            std::uint64_t tokens = 0;
            const auto t0 = Steady::now();
            for (int i = 0; i < 4; ++i) {
                auto out = (*direct)->run_with_usage(parse_text_input(task(i)), nullptr);
                if (out) tokens += out->output_tokens.value_or(0);
            }
            seq_tps.push_back(static_cast<double>(tokens) / seconds_since(t0));
        };
        const auto four_on_runner = [&] {
            std::vector<std::uint64_t> got(4, 0);
            const auto t0 = Steady::now();
            std::vector<std::thread> ts;
            for (int i = 0; i < 4; ++i)
                ts.emplace_back([&, i] {
                    auto out = request_runner(pool, task(i), nullptr);
                    if (out) got[i] = out->output_tokens.value_or(0);
                    else ++failures;
                });
            for (auto& t : ts) t.join();
            std::uint64_t sum = 0;
            for (auto g : got) sum += g;
            par_tps.push_back(static_cast<double>(sum) / seconds_since(t0));
        };
        if (r % 2 == 0) {
            four_on_direct();
            four_on_runner();
        } else {
            four_on_runner();
            four_on_direct();
        }
        // 1 task each way, the side that goes first changing every round so that neither
        // always meets the caches the other left.
        const auto one_on_direct = [&] {
            const auto t = Steady::now();
            auto out = (*direct)->run_with_usage(parse_text_input(task(0)), nullptr);
            one_direct.push_back(seconds_since(t));
            if (out) direct_tokens = out->output_tokens.value_or(0);
        };
        const auto one_on_runner = [&] {
            const auto t = Steady::now();
            auto out = request_runner(pool, task(0), nullptr);
            one_runner.push_back(seconds_since(t));
            if (out) runner_tokens = out->output_tokens.value_or(0);
            if (!out) {
                ++failures;
                if (failures == 1) std::fprintf(stderr, "runner: %s\n", out.error().message.c_str());
            }
        };
        if (r % 2 == 0) {
            one_on_direct();
            one_on_runner();
        } else {
            one_on_runner();
            one_on_direct();
        }
    }
    std::printf("cores: %u, threads per engine: %llu, rounds: %d, max new tokens: %llu\n",
                std::thread::hardware_concurrency(), static_cast<unsigned long long>(threads),
                rounds, static_cast<unsigned long long>(max_new));
    std::printf("4 one after another (direct): %.1f tokens/s\n", median(seq_tps));
    std::printf("4 at once (runner):            %.1f tokens/s\n", median(par_tps));
    std::printf("throughput ratio runner/direct: %.2fx\n", median(par_tps) / median(seq_tps));
    std::printf("1 task direct: %.1f ms, runner: %.1f ms, runner/direct: %.3f\n",
                median(one_direct) * 1000, median(one_runner) * 1000,
                median(one_runner) / median(one_direct));
    std::printf("1 task tokens: direct %llu, runner %llu\n",
                static_cast<unsigned long long>(direct_tokens),
                static_cast<unsigned long long>(runner_tokens));

    if (failures > 0) std::printf("failed runner tasks: %d (their times are not comparable)\n", failures.load());

    std::vector<double> kernel, plain;
    for (int r = 0; r < 3; ++r) {
        kernel.push_back(static_cast<double>(cpu_speed_kernel()));
        plain.push_back(plain_mflops());
    }
    std::printf("speed kernel: %.0f MFLOPS, plain -O3 loop: %.0f MFLOPS, kernel/plain: %.2f\n",
                median(kernel), median(plain), median(kernel) / median(plain));
    return 0;
}
