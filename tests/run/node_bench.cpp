// Benchmark, run by hand (as root, for the private mount namespace) on a Release build, never by
// ctest: the real program against the registry simulator.
//   start-up to ready: from starting the program to its hello on the session (registration,
//     download of the generated models from the hub, load, start-up test);
//   round trip: a plain one-request classification batch sent by the simulator until the reply
//     arrives there, against the engine's own processing time that the reply carries.
// Both sides of the round trip are read from one run; the simulator's clock has whole
// milliseconds, so figures below a millisecond are at its resolution.
//   build-release/tests/run_node_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "models/model_files.hpp"
#include "node_world.hpp"

using namespace quil::run::testing;
using quil::testing::PinnedWorld;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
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
                               "QUIL_ENV=production", "QUIL_REGISTRY_URL=" + base, "QUIL_LOCAL_API=false"});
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

    std::vector<double> round_trip;
    std::vector<double> engine;
    const int warm = 10;
    for (int i = 0; i < warm + rounds; ++i) {
        const std::string id = "b-" + std::to_string(i);
        const json batch = {{"sessionKey", "sk-bench"},
                            {"requests", {{{"requestId", id}, {"modelId", "cls"},
                                           {"input", {{"text", "a fine day for a walk in the park"}}}}}}};
        const auto sent = std::chrono::system_clock::now();
        sim.command({{"op", "ws_send"}, {"server", "bench"}, {"text", batch.dump()}});
        if (!wait("reply", i + 1)) {
            std::fprintf(stderr, "no reply to %s\n", id.c_str());
            return 1;
        }
        if (i < warm) continue;
        const json record = sim.command({{"op", "ws_record"}, {"server", "bench"}});
        const auto& conn = record["connections"].back();
        const std::size_t last = conn["messages"].size() - 1;
        const json reply = json::parse(conn["messages"][last].get<std::string>());
        const double at_ms = conn["at"][last].get<double>();
        const double sent_ms =
            std::chrono::duration<double, std::milli>(sent.time_since_epoch()).count();
        round_trip.push_back(at_ms - sent_ms);
        engine.push_back(reply["requests"][0]["metadata"]["processingTime"].get<double>());
    }
    const int status = program.stop(std::chrono::seconds(60));
    std::printf("start-up to ready (registration, download, load, hello): %.2f s\n", ready_s);
    std::printf("round trip through simulator -> session -> protected area -> engine -> reply, %d rounds:\n",
                rounds);
    std::printf("  round trip p50 %.1f ms, p99 %.1f ms\n", percentile(round_trip, 0.5),
                percentile(round_trip, 0.99));
    std::printf("  engine's own time p50 %.1f ms, p99 %.1f ms\n", percentile(engine, 0.5),
                percentile(engine, 0.99));
    std::vector<double> added;
    for (std::size_t i = 0; i < round_trip.size(); ++i) added.push_back(round_trip[i] - engine[i]);
    std::printf("  added p50 %.1f ms, p99 %.1f ms (includes the simulator's own control channel)\n",
                percentile(added, 0.5), percentile(added, 0.99));
    std::printf("program stopped with status %d\n", status);
    return 0;
}
