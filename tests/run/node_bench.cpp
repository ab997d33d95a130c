// Benchmark, run by hand (as root, for the private mount namespace) on a Release build, never by
// ctest: the real program against the registry simulator.
//   start-up to ready: from starting the program to its hello on the session (registration,
//     download of the generated models from the hub, load, start-up test);
//   round trip: a plain one-request classification batch sent by the simulator until the reply
//     arrives there, against the same classification on the engine alone (the same bundle and
//     thread count, loaded in this process), the two sides alternating which goes first round by
//     round. The engine alone computes at the nice level of the node's protected-area thread
//     (10 while the node shares the machine, else 0), and the node's CPU threads are set with
//     QUIL_MAX_CPU_THREADS.
// The simulator times the frame's sending and the reply's arrival itself, so its control channel
// is not counted.
//   build-release/tests/run_node_bench [rounds [threads]]
// Prints the round trip and the engine alone, the per-round ratios round trip / engine alone
// (min / median / max), the nice level and threads of each side, and the load average at the
// start and the end.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "engine/onnx/bundle.hpp"
#include "engine/onnx/runtime.hpp"
#include "models/model_files.hpp"
#include "node_world.hpp"
#include "bench_support/machine_load.hpp"
#include "bench_support/rounds.hpp"

using namespace quil::run::testing;
using quil::testing::PinnedWorld;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The nice value (field 19 of the stat file) of the process's thread named `name` (the one that
// runs the engines), or of its main thread when there is none of that name.
std::string nice_of(pid_t pid, const std::string& name = "protected-area") {
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) stat_path = (task.path() / "stat").string();
    }
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return "?";
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3, nice field 19.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
        if (i == 19) return field;
    }
    return "?";
}


}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::string why = PinnedWorld::ready();
    if (!why.empty()) {
        std::fprintf(stderr, "cannot run here: %s\n", why.c_str());
        return 2;
    }
    PinnedWorld::get().trust_both();
    auto& sim = PinnedWorld::get().sim();
    const int port = sim.listen({{"name", "bench"}, {"tls", PinnedWorld::get().pinned_tls()}, {"http2", false}});
    const std::string base = "https://registry.quillon.ai:" + std::to_string(port);
    const std::string root = models_root();
    if (root.empty()) {
        std::fprintf(stderr, "QUIL_TEST_MODELS is not set (the generated models' folder)\n");
        return 2;
    }
    json required = json::array();
    const std::string folder = root + "/onnx/seqcls";
    for (const char* name : {"config.json", "onnx/model.onnx", "tokenizer.json", "tokenizer_config.json"}) {
        const auto digests = quil::models::digest_file(folder + "/" + name);
        sim.command({{"op", "hub_file"}, {"server", "bench"}, {"path", std::string("/hub/cls/") + name},
                     {"file", folder + "/" + name}});
        required.push_back({{"type", "file"}, {"name", name}, {"md5", digests->md5}});
    }
    const json cls = {{"modelId", "cls"}, {"modelVersion", "1"}, {"modelUrl", base + "/hub/cls"},
                      {"taskType", "iab_classify"}, {"inferenceFramework", "onnx"},
                      {"inferenceKind", "sequence_classification"}, {"requiredFiles", required}};
    sim.command({{"op", "ws_accept"}, {"server", "bench"}, {"path", "/ws"}, {"ack", {{"mode", "match"}}}});
    sim.script("POST", "/register",
               json::array({{{"json",
                              {{"status", "ok"}, {"sessionKey", "sk-bench"},
                               {"wsUrl", "wss://registry.quillon.ai:" + std::to_string(port) + "/ws"},
                               {"slmConfig", {cls}}, {"transport", {{"sessionHeader", true}}},
                               {"configSettings",
                                {{"native", {{"guardrails", {{"thermal", {{"enabled", false}}}}}}}}}}}}}),
               "bench");
    sim.fallback("POST", "/events", {{"status", 200}, {"json", json::object()}}, "bench");

    quil::testing::TempDir data;
    const auto t0 = std::chrono::steady_clock::now();
    Node program(data.path(), {"QUIL_DATA_DIR=" + data.path(), "QUIL_OPERATOR_KEY=" + std::string(k_operator_key),
                               "QUIL_ENV=production", "QUIL_REGISTRY_URL=" + base, "QUIL_LOCAL_API=false",
                               "QUIL_MAX_PARALLEL_TASKS=1",
                               "QUIL_MAX_CPU_THREADS=" + std::to_string(threads)});
    const auto wait = [&](const std::string& type, int count) {
        for (int i = 0; i < 60; ++i) {
            const json r = sim.command({{"op", "ws_wait"}, {"server", "bench"}, {"type", type},
                                        {"count", count}, {"timeout_ms", 10000}});
            if (r.value("met", false)) return true;
        }
        return false;
    };
    if (!wait("hello", 1)) {
        std::fprintf(stderr, "the node did not say hello:\n%s\n", read_text(data.path() + "/program.out").c_str());
        return 1;
    }
    const double ready_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The acknowledgement travels after the hello; give it a moment before the first task.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The engine alone: the same bundle, kind and thread count as the node's, at the nice level
    // of the node's engine thread (threads made from here on inherit this thread's).
    const int node_nice_at_start = std::atoi(nice_of(program.pid()).c_str());
    if (::setpriority(PRIO_PROCESS, 0, node_nice_at_start) != 0) std::perror("setpriority");
    const quil::bench::PrivateFolder private_folder;
    {
        const std::filesystem::path rt = private_folder.path() / "runtime";
        std::filesystem::create_directories(rt / "cpu");
        std::filesystem::create_symlink(QUIL_ORT_LIBRARY, rt / "cpu/libonnxruntime.so");
        if (auto r = quil::onnx::load_onnx_runtime(rt, quil::onnx::RuntimeVariant::Cpu); !r) {
            std::fprintf(stderr, "%s\n", r.error().chain_text().c_str());
            return 1;
        }
    }
    quil::records::ModelSpec spec;
    spec.key = "cls@1";
    spec.dir = folder;
    spec.task_type = "iab_classify";
    spec.files = {"config.json", "tokenizer.json", "tokenizer_config.json", "onnx/model.onnx"};
    auto alone = quil::onnx::load_onnx_bundle(spec, quil::engine::EngineKind::SequenceClassification,
                                              quil::records::Accelerator::cpu(),
                                              static_cast<std::uint64_t>(threads));
    if (!alone) {
        std::fprintf(stderr, "%s\n", alone.error().chain_text().c_str());
        return 1;
    }
    quil::engine::TextInput alone_input;
    alone_input.text = "a fine day for a walk in the park";

    std::vector<double> round_trip;
    std::vector<double> engine;
    const int warm = 10;
    std::size_t seen = 0;  // messages already fetched: each round asks only for its new ones
    for (int i = 0; i < warm + rounds; ++i) {
        const std::string id = "b-" + std::to_string(i);
        const json batch = {{"sessionKey", "sk-bench"},
                            {"requests", {{{"requestId", id}, {"modelId", "cls"},
                                           {"input", {{"text", "a fine day for a walk in the park"}}}}}}};
        const auto engine_alone = [&]() -> double {
            const auto a0 = std::chrono::steady_clock::now();
            if (auto r = (*alone)->run_with_usage(alone_input, nullptr); !r) {
                std::fprintf(stderr, "engine alone: %s\n", r.error().message.c_str());
                std::exit(1);
            }
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a0)
                .count();
        };
        // Which side goes first changes every round.
        double alone_ms = i % 2 == 1 ? engine_alone() : 0;
        const json sent = sim.command({{"op", "ws_send"}, {"server", "bench"}, {"text", batch.dump()}});
        if (!wait("reply", i + 1)) {
            std::fprintf(stderr, "no reply to %s\n", id.c_str());
            return 1;
        }
        if (i % 2 == 0) alone_ms = engine_alone();
        if (i < warm) continue;
        const json record = sim.command({{"op", "ws_record"}, {"server", "bench"}, {"from", seen}});
        const auto& conn = record["connections"].back();
        const std::size_t last = conn["messages"].size() - 1;
        seen += conn["messages"].size();
        const json reply = json::parse(conn["messages"][last].get<std::string>());
        const double at_ms = conn["at"][last].get<double>();
        round_trip.push_back(at_ms - sent["sent_at"].get<double>());
        engine.push_back(alone_ms);
    }
    const std::string node_nice = nice_of(program.pid());
    const std::string node_threads = quil::bench::traced_threads(data.path());
    const int status = program.stop(std::chrono::seconds(60));
    std::printf("start-up to ready (registration, download, load, hello): %.2f s\n", ready_s);
    std::printf("round trip through simulator -> session -> protected area -> engine -> reply, %d rounds:\n",
                rounds);
    std::printf("  round trip p50 %.2f ms, p99 %.2f ms\n", percentile(round_trip, 0.5),
                percentile(round_trip, 0.99));
    std::printf("  engine alone (%d thread(s)) p50 %.2f ms, p99 %.2f ms\n", threads, percentile(engine, 0.5),
                percentile(engine, 0.99));
    std::vector<double> added;
    for (std::size_t i = 0; i < round_trip.size(); ++i) added.push_back(round_trip[i] - engine[i]);
    std::printf("  added p50 %.2f ms, p99 %.2f ms\n",
                percentile(added, 0.5), percentile(added, 0.99));
    quil::bench::print_ratios("  round trip / engine alone, per round", round_trip, engine);
    std::printf("  the node (protected-area thread): nice %s, QUIL_MAX_CPU_THREADS=%d%s\n", node_nice.c_str(), threads,
                node_threads.empty() ? " (no change of its threads traced)" : node_threads.c_str());
    std::printf("  the engine alone: nice %d, %d intra-op thread(s)\n",
                ::getpriority(PRIO_PROCESS, 0), threads);
    std::printf("program stopped with status %d\n", status);
    return 0;
}
