// Local API speed, the sides alternating in one run (timing on shared machines drifts within
// minutes, so only figures taken side by side are compared):
//   - a chat completion through the local API (HTTP, admission, protected area) against the
//     same generation on the engine alone; p50 and p99 of each and of the difference;
//   - GET /healthz with 200 connections open at once: p50 and p99 of one exchange.
//
//   local_api_bench MODEL.gguf RUNTIME_FOLDER [rounds=200] [health_rounds=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_client.hpp"
#include "api_server.hpp"
#include "engine/onnx/runtime.hpp"
#include "records/json/reader.hpp"
#include "sealing/device_key.hpp"
#include "bench_support/machine_load.hpp"

using namespace quil;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point t0) {
    return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

records::ModelSpec chat_spec(const std::string& path) {
    records::ModelSpec spec;
    spec.key = "chat@1";
    spec.dir = std::filesystem::path(path).parent_path();
    spec.task_type = "chat";
    spec.files = {std::filesystem::path(path).filename().string()};
    spec.inference_framework = "GGUF";
    return spec;
}

json::Value prompt() {
    auto v = json::parse_json_text(R"({"text":"Say hello."})");
    return std::move(*v);
}

}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: local_api_bench MODEL.gguf RUNTIME_FOLDER [rounds] [health_rounds]\n");
        return 2;
    }
    const std::string model = argv[1];
    const std::string runtime = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    const int health_rounds = argc > 4 ? std::atoi(argv[4]) : 20;
    if (!onnx::load_onnx_runtime(runtime, records::RuntimeVariant::Cpu)) return 1;
    onnx::remember_runtime_selection(
        {(std::filesystem::path(runtime) / "llama/cpu").string(), {"none", 0, ""}});

    // The engine alone.
    engine::EngineHost host = engine::new_engine_host(records::Accelerator::cpu(), 1);
    if (auto loaded = engine::load_model(host, chat_spec(model), prompt(), false); !loaded) {
        std::fprintf(stderr, "load: %s\n", loaded.error().chain_text().c_str());
        return 1;
    }
    // The same model behind the local API.
    protected_area::AreaParts parts;
    parts.host = engine::new_engine_host(records::Accelerator::cpu(), 1);
    parts.device_key = *sealing::DeviceKey::generate();
    auto area = protected_area::spawn_protected_area(std::move(parts));
    if (!area || !area->load(chat_spec(model), prompt(), false)) return 1;
    auto models = std::make_shared<status::LocalModelTable>();
    models->replace({{"chat", "1", "chat", true}});
    auto state = lifecycle::RuntimeState::create();
    status::testing::ApiServer server(*area, std::nullopt, state, models, status::LocalApiLimits{},
                                      system_clock(), 4);
    const std::string request = status::testing::post(
        "/v1/chat/completions",
        R"({"model":"chat","messages":[{"role":"user","content":"Say hello."}]})");

    std::vector<double> direct;
    std::vector<double> api;
    std::vector<double> area_only;
    std::vector<double> health_only;
    for (int i = 0; i < rounds; ++i) {
        // The side that goes first changes every round; the protected area alone and a bare
        // health exchange show where the added time goes.
        for (int side = 0; side < 2; ++side) {
            const bool through_api = (side == 0) == (i % 2 == 0);
            const auto t0 = Steady::now();
            if (through_api) {
                const auto a = status::testing::exchange(server.port, request);
                if (a.status != 200) {
                    std::fprintf(stderr, "api answered %d: %s\n", a.status, a.body.c_str());
                    return 1;
                }
                api.push_back(ms_since(t0));
            } else {
                auto r = engine::run_model(host, "chat@1", prompt());
                if (!r) return 1;
                direct.push_back(ms_since(t0));
            }
        }
        auto t0 = Steady::now();
        if (!area->await_protected_reply("chat@1", prompt())) return 1;
        area_only.push_back(ms_since(t0));
        t0 = Steady::now();
        if (status::testing::exchange(server.port, status::testing::get("/healthz")).status != 200)
            return 1;
        health_only.push_back(ms_since(t0));
    }
    std::vector<double> added;
    for (std::size_t i = 0; i < api.size(); ++i)
        added.push_back(api[i] - direct[i]);
    std::printf("chat completion, %d rounds alternating\n", rounds);
    std::printf("  engine alone      p50 %8.3f ms  p99 %8.3f ms\n", percentile(direct, 0.5),
                percentile(direct, 0.99));
    std::printf("  through local API p50 %8.3f ms  p99 %8.3f ms\n", percentile(api, 0.5),
                percentile(api, 0.99));
    std::printf("  protected area    p50 %8.3f ms  p99 %8.3f ms\n", percentile(area_only, 0.5),
                percentile(area_only, 0.99));
    std::printf("  one /healthz      p50 %8.3f ms  p99 %8.3f ms\n", percentile(health_only, 0.5),
                percentile(health_only, 0.99));
    std::printf("  added per request p50 %8.3f ms  p99 %8.3f ms  (ratio of p50s %.4f)\n",
                percentile(added, 0.5), percentile(added, 0.99),
                percentile(api, 0.5) / percentile(direct, 0.5));

    // 200 clients at once, each with its own connection per exchange.
    constexpr int k_clients = 200;
    std::vector<std::vector<double>> per_client(k_clients);
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    const auto wall = Steady::now();
    for (int c = 0; c < k_clients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < health_rounds; ++i) {
                const auto t0 = Steady::now();
                const auto a =
                    status::testing::exchange(server.port, status::testing::get("/healthz"));
                if (a.status != 200) ++failed;
                per_client[c].push_back(ms_since(t0));
            }
        });
    }
    for (auto& t : clients)
        t.join();
    const double wall_s = ms_since(wall) / 1000.0;
    std::vector<double> health;
    for (auto& v : per_client)
        health.insert(health.end(), v.begin(), v.end());
    std::printf(
        "GET /healthz, %d clients x %d exchanges: p50 %.3f ms  p99 %.3f ms  %.0f req/s  "
        "failed %d\n",
        k_clients, health_rounds, percentile(health, 0.5), percentile(health, 0.99),
        static_cast<double>(health.size()) / wall_s, failed.load());
    server.stop();
    return 0;
}
