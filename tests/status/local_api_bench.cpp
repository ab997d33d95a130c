// Local API speed, the sides alternating in one run (timing on shared machines drifts within
// minutes, so only figures taken side by side are compared):
//   - a chat completion through the local API (HTTP, admission, protected area) against the
//     same generation on the engine alone; p50 and p99 of each and of the difference, and the
//     per-round ratios to the engine alone (min / median / max). Two servers: a test server in
//     this process on four event-loop threads, and the real program (`quillon-dudo run`, handed
//     the same model by the registry simulator), its guard on. Every side computes at nice 10
//     (the node lowers its threads to it while it shares the machine; this process follows once
//     the program has started) with the same CPU threads (the program's QUIL_MAX_CPU_THREADS,
//     this process's engine hosts); the threads each side used are printed at the end;
//   - GET /healthz with 200 connections open at once: p50 and p99 of one exchange, each server.
// The real program needs root (the simulator's names are mapped in a private mount namespace);
// without it only the in-process rows are printed.
//
//   local_api_bench MODEL.gguf RUNTIME_FOLDER [rounds=200] [health_rounds=20] [threads=4]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "../run/node_world.hpp"
#include "api_client.hpp"
#include "api_server.hpp"
#include "bench_support/machine_load.hpp"
#include "bench_support/rounds.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/onnx/runtime.hpp"
#include "models/model_files.hpp"
#include "records/json/reader.hpp"
#include "sealing/device_key.hpp"

using namespace quil;
using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

double ms_since(Steady::time_point t0) {
    return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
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

unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The real program serving the model through its own local API, once the simulator has handed
// it the model and /healthz says it is ready.
struct RealProgram {
    quil::testing::TempDir data;
    std::optional<run::testing::Node> node;
    unsigned short port = 0;
};

std::optional<std::string> start_real_program(RealProgram& program, const std::string& model,
                                              int threads) {
    if (std::string why = quil::testing::PinnedWorld::ready(); !why.empty()) return why;
    auto& world = quil::testing::PinnedWorld::get();
    world.trust_both();
    auto& sim = world.sim();
    const int port =
        sim.listen({{"name", "api-bench"}, {"tls", world.pinned_tls()}, {"http2", false}});
    const std::string base = "https://registry.quillon.ai:" + std::to_string(port);
    const std::string name = std::filesystem::path(model).filename().string();
    const auto digests = models::digest_file(model);
    if (!digests) return "cannot read " + model;
    sim.command({{"op", "hub_file"}, {"server", "api-bench"}, {"path", "/hub/chat/" + name},
                 {"file", model}});
    const Json chat = {{"modelId", "chat"},
                       {"modelVersion", "1"},
                       {"modelUrl", base + "/hub/chat"},
                       {"taskType", "chat"},
                       {"inferenceFramework", "gguf"},
                       {"requiredFiles",
                        {{{"type", "file"},
                          {"name", name},
                          {"md5", digests->md5},
                          {"sha256", digests->sha256}}}}};
    // The heat and load guard on, as the registry has it by default (the threads lowered to
    // nice 10, their number from its CPU share), but with lines for the CPU load that a shared
    // machine never crosses: a pause would refuse every request.
    const Json guard_rows = {
        {"native",
         {{"guardrails",
           {{"thermal", {{"cpu_others_max_fraction", 1.0}, {"cpu_total_max_fraction", 1.0}}}}}}}};
    sim.command({{"op", "ws_accept"}, {"server", "api-bench"}, {"path", "/ws"},
                 {"ack", {{"mode", "match"}}}});
    sim.script("POST", "/register",
               Json::array({{{"json",
                              {{"status", "ok"},
                               {"sessionKey", "sk-api-bench"},
                               {"wsUrl", "wss://registry.quillon.ai:" + std::to_string(port) + "/ws"},
                               {"slmConfig", {chat}},
                               {"transport", {{"sessionHeader", true}}},
                               {"configSettings", guard_rows}}}}}),
               "api-bench");
    sim.fallback("POST", "/events", {{"status", 200}, {"json", Json::object()}}, "api-bench");
    program.port = free_port();
    program.node.emplace(
        program.data.path(),
        std::vector<std::string>{"QUIL_DATA_DIR=" + program.data.path(),
                                 "QUIL_OPERATOR_KEY=" + std::string(run::testing::k_operator_key),
                                 "QUIL_ENV=production", "QUIL_REGISTRY_URL=" + base,
                                 "QUIL_LOCAL_API=true",
                                 "QUIL_MAX_CPU_THREADS=" + std::to_string(threads),
                                 "QUIL_LOCAL_API_PORT=" + std::to_string(program.port)});
    if (!program.node->started()) return "the program did not start";
    const auto until = Steady::now() + std::chrono::minutes(3);
    while (Steady::now() < until) {
        if (status::testing::exchange(program.port, status::testing::get("/healthz")).status ==
            200)
            return std::nullopt;
        if (!program.node->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "the program's model did not become ready:\n" +
           run::testing::read_text(program.data.path() + "/program.out");
}

// Each thread's name and nice value, grouped: "quil-io x2 (nice 10), ...".
std::string thread_layout(pid_t pid) {
    std::map<std::string, std::pair<int, std::set<long>>> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string name = run::testing::read_text(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        // The fields after the name's closing parenthesis: state is the 3rd, nice the 19th.
        const std::string stat = run::testing::read_text(task.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long nice = 0;
        for (int i = 3; i <= 19 && fields >> field; ++i)
            if (i == 19) nice = std::stol(field);
        auto& entry = threads[name];
        ++entry.first;
        entry.second.insert(nice);
    }
    std::string out;
    for (const auto& [name, entry] : threads) {
        if (!out.empty()) out += ", ";
        out += name + (entry.first > 1 ? " x" + std::to_string(entry.first) : "") + " (nice";
        for (long n : entry.second)
            out += " " + std::to_string(n);
        out += ")";
    }
    return out;
}


struct Burst {
    std::vector<double> times;
    double per_second = 0;
    int failed = 0;
};

// `clients` clients at once, each with its own connection per exchange.
Burst health_burst(unsigned short port, int clients, int rounds) {
    std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    const auto wall = Steady::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < rounds; ++i) {
                const auto t0 = Steady::now();
                if (status::testing::exchange(port, status::testing::get("/healthz")).status != 200)
                    ++failed;
                per_client[static_cast<std::size_t>(c)].push_back(ms_since(t0));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    Burst out;
    const double wall_s = ms_since(wall) / 1000.0;
    for (auto& v : per_client)
        out.times.insert(out.times.end(), v.begin(), v.end());
    out.per_second = static_cast<double>(out.times.size()) / wall_s;
    out.failed = failed.load();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: local_api_bench MODEL.gguf RUNTIME_FOLDER [rounds] [health_rounds] "
                     "[threads]\n");
        return 2;
    }
    const std::string model = argv[1];
    const std::string runtime = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    const int health_rounds = argc > 4 ? std::atoi(argv[4]) : 20;
    const int threads = argc > 5 ? std::max(std::atoi(argv[5]), 1) : 4;

    // The real program first: it starts while this process has loaded nothing yet.
    RealProgram program;
    const auto not_real = start_real_program(program, model, threads);
    if (not_real) std::fprintf(stderr, "real program left out: %s\n", not_real->c_str());
    // The node's nice level for everything this process starts from here on.
    if (::setpriority(PRIO_PROCESS, 0, 10) != 0) std::perror("setpriority");

    if (!onnx::load_onnx_runtime(runtime, records::RuntimeVariant::Cpu)) return 1;
    engine::remember_runtime_selection(
        {(std::filesystem::path(runtime) / "llama/cpu").string(), {"none", 0, ""}});

    // The engine alone.
    engine::EngineHost host =
        engine::new_engine_host(records::Accelerator::cpu(), static_cast<std::uint64_t>(threads));
    if (auto loaded = engine::load_model(host, chat_spec(model), prompt(), false); !loaded) {
        std::fprintf(stderr, "load: %s\n", loaded.error().chain_text().c_str());
        return 1;
    }
    // The same model behind the in-process local API.
    protected_area::AreaParts parts;
    parts.host =
        engine::new_engine_host(records::Accelerator::cpu(), static_cast<std::uint64_t>(threads));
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

    const bool real = !not_real;
    std::vector<double> direct;
    std::vector<double> api;
    std::vector<double> real_api;
    std::vector<double> area_only;
    std::vector<double> health_only;
    std::vector<double> real_health_only;
    int real_refused = 0;
    const int sides = real ? 3 : 2;
    // Per round, each API side's time over the engine alone's in the same round.
    std::vector<double> api_x, real_x;
    const auto use_before = engine::process_compute_threads().use();
    for (int i = 0; i < rounds; ++i) {
        const std::size_t had_direct = direct.size(), had_api = api.size(), had_real = real_api.size();
        // The side that goes first changes every round; the protected area alone and a bare
        // health exchange show where the added time goes.
        for (int k = 0; k < sides; ++k) {
            const int side = (i + k) % sides;
            const auto t0 = Steady::now();
            if (side == 0) {
                auto r = engine::run_model(host, "chat@1", prompt());
                if (!r) return 1;
                direct.push_back(ms_since(t0));
            } else {
                const unsigned short port = side == 1 ? server.port : program.port;
                const auto a = status::testing::exchange(port, request);
                const double ms = ms_since(t0);
                if (a.status == 200) {
                    (side == 1 ? api : real_api).push_back(ms);
                } else if (side == 2 && a.status == 503) {
                    // The program's guard held it back for a moment.
                    if (real_refused++ == 0) std::fprintf(stderr, "program: %s\n", a.body.c_str());
                } else {
                    std::fprintf(stderr, "%s answered %d: %s\n",
                                 side == 1 ? "in-process api" : "program", a.status,
                                 a.body.c_str());
                    return 1;
                }
            }
        }
        if (direct.size() > had_direct) {
            if (api.size() > had_api) api_x.push_back(api.back() / direct.back());
            if (real_api.size() > had_real) real_x.push_back(real_api.back() / direct.back());
        }
        auto t0 = Steady::now();
        if (!area->await_protected_reply("chat@1", prompt())) return 1;
        area_only.push_back(ms_since(t0));
        t0 = Steady::now();
        if (status::testing::exchange(server.port, status::testing::get("/healthz")).status != 200)
            return 1;
        health_only.push_back(ms_since(t0));
        if (real) {
            t0 = Steady::now();
            if (status::testing::exchange(program.port, status::testing::get("/healthz"))
                    .status == 200)
                real_health_only.push_back(ms_since(t0));
        }
    }
    const auto row = [](const char* name, const std::vector<double>& v) {
        std::printf("  %-36s p50 %8.3f ms  p99 %8.3f ms\n", name, percentile(v, 0.5),
                    percentile(v, 0.99));
    };
    std::printf("chat completion, %d rounds, sides alternating\n", rounds);
    row("engine alone", direct);
    row("in-process local API", api);
    if (real) row("real program's local API", real_api);
    row("protected area (in-process)", area_only);
    row("one /healthz (in-process)", health_only);
    if (real) row("one /healthz (real program)", real_health_only);
    const double engine_p50 = percentile(direct, 0.5);
    std::vector<double> added;
    for (std::size_t i = 0; i < api.size() && i < direct.size(); ++i)
        added.push_back(api[i] - direct[i]);
    std::printf("  in-process: added p50 %.3f ms  p99 %.3f ms; ratio of p50s to the engine %.4f\n",
                percentile(added, 0.5), percentile(added, 0.99), percentile(api, 0.5) / engine_p50);
    const std::vector<double> ones(std::max(api_x.size(), real_x.size()), 1.0);
    bench::print_ratios("  in-process local API / engine alone, per round", api_x, ones);
    if (real) bench::print_ratios("  real program's local API / engine alone, per round", real_x, ones);
    std::printf("  this process (engine alone, in-process API): nice %d, %d thread(s) allowed; "
                "compute threads granted: %s\n",
                ::getpriority(PRIO_PROCESS, 0), threads,
                bench::threads_used(use_before, engine::process_compute_threads().use()).c_str());
    if (real) {
        std::printf("  real program: ratio of p50s to the engine %.4f, p99s %.4f; %d answered "
                    "busy (left out)\n",
                    percentile(real_api, 0.5) / engine_p50,
                    percentile(real_api, 0.99) / percentile(direct, 0.99), real_refused);
        std::printf("  real program's threads: %s\n",
                    thread_layout(program.node->pid()).c_str());
        const std::string traced = quil::bench::traced_threads(program.data.path());
        std::printf("  real program: QUIL_MAX_CPU_THREADS=%d%s\n", threads,
                    traced.empty() ? " (no change of its threads traced)" : traced.c_str());
    }

    constexpr int k_clients = 200;
    const auto burst_row = [&](const char* name, const Burst& b) {
        std::printf(
            "GET /healthz, %d clients x %d exchanges, %s: p50 %.3f ms  p99 %.3f ms  %.0f req/s  "
            "failed %d\n",
            k_clients, health_rounds, name, percentile(b.times, 0.5), percentile(b.times, 0.99),
            b.per_second, b.failed);
    };
    burst_row("in-process", health_burst(server.port, k_clients, health_rounds));
    if (real) burst_row("real program", health_burst(program.port, k_clients, health_rounds));
    server.stop();
    if (real) std::printf("program stopped with status %d\n", program.node->stop(std::chrono::seconds(60)));
    return 0;
}
