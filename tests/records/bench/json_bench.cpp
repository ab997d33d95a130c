// Reading and writing a 1 MB status-like document: our reader and writers (generic value and
// typed records) next to nlohmann-json on the same text. Run from a Release build:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-release records_json_bench && build-release/bin/records_json_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/json/json.hpp"
#include "records/status_parts.hpp"
#include "bench_support/machine_load.hpp"

namespace {

using namespace quil;

// Times reading and writing one generated JSON document of about a megabyte, once through this
// project's code and once through nlohmann-json. make_status fills the struct, document() renders
// it once as indented text, and the benchmarks either parse that text inside the timed loop or
// prepare a value before the loop and time only the writing. After its loop each benchmark calls
// set_bytes, which turns the iteration count into throughput over the same document size. The
// static record description below ties the struct to its JSON keys for the typed paths.
struct StatusLike {
    std::string status;
    std::vector<records::ModelStatus> models;
    std::vector<records::BlockedModel> blocked_models;
    std::vector<std::string> recent;
    json::Value guard;
    std::uint64_t uptime_s = 0;
};

// The unnamed tag carries no data and only selects this overload by type. The description is built
// once and is static, so the returned reference stays valid.
const json::Record<StatusLike>& json_record(json::Tag<StatusLike>) {
    static const json::Record<StatusLike> record(
        "StatusLike", {
                          json::field<&StatusLike::status>("status"),
                          json::field<&StatusLike::models>("models"),
                          json::field<&StatusLike::blocked_models>("blockedModels"),
                          json::field<&StatusLike::recent>("recent"),
                          json::field<&StatusLike::guard>("guard"),
                          json::field<&StatusLike::uptime_s>("uptimeS"),
                      });
    return record;
}

// About 1 MB in the indented layout, with the mix of a status file: texts, optional values,
// floats, nested objects.
StatusLike make_status() {
    StatusLike s;
    s.status = "serving";
    s.uptime_s = 86'400;
    // One model is added per pass, so i runs from 0 to 3199. The different moduli mix present and
    // absent optional members.
    for (int i = 0; s.models.size() < 3'200; ++i) {
        records::ModelStatus m;
        m.model_id = "org/model-" + std::to_string(i) + "-instruct-q4_k_m";
        m.model_version = "2025.01." + std::to_string(i % 31);
        m.task_type = i % 3 == 0 ? "chat-completion" : "sequence-classification";
        m.status = i % 7 == 0 ? "failed" : "ready";
        if (i % 2 == 0) m.runner = "pool-" + std::to_string(i % 4);
        m.accelerator = i % 5 == 0 ? "cuda:0" : "cpu";
        // Absent for every third model; otherwise it grows with i, from 1037 at i = 1 to 119363 at
        // i = 3199.
        if (i % 3 != 0) m.sample_ms = 1'000 + static_cast<std::uint64_t>(i) * 37;
        // Set for the same models as the "failed" status. The inner quotes make writers escape and
        // readers unescape.
        if (i % 7 == 0) m.failure = "model failed its warm-up answer: \"timeout\" after 30 s";
        if (i % 3 == 0) m.context_tokens = 4096;
        s.models.push_back(std::move(m));
    }
    for (int i = 0; i < 200; ++i) {
        s.blocked_models.push_back({"org/blocked-" + std::to_string(i), "2025-01-31T08:05:09Z"});
        s.recent.push_back("2025-01-31T08:05:09Z event: model.download_succeeded org/m-" +
                           std::to_string(i));
    }
    json::Object guard;
    guard.insert("state", json::Value("serving"));
    guard.insert("heat", json::Value("normal"));
    json::Object readings;
    for (int i = 0; i < 50; ++i) {
        // Values from 0.003 to 0.493 give the float conversions several digits to handle.
        readings.insert("reading" + std::to_string(i), json::Value::from_f64(0.01 * i + 0.003));
    }
    guard.insert("readings", json::Value(std::move(readings)));
    s.guard = json::Value(std::move(guard));
    return s;
}

// Built on first use and kept, so the parsers all see identical bytes.
const std::string& document() {
    static const std::string text = json::to_json_text(make_status(), json::Layout::Pretty);
    return text;
}

void set_bytes(benchmark::State& state) {
    // Writers are charged the document's size too, not their own output length: 10 iterations over
    // 1,000,000 bytes count as 10,000,000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(document().size()));
    state.counters["doc_bytes"] = static_cast<double>(document().size());
}

void BM_quil_parse_value(benchmark::State& state) {
    for (auto _ : state) {
        auto v = json::parse_json_bytes(document());
        // Keeps the compiler from discarding a result that nothing else reads.
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state);
}

void BM_quil_read_record(benchmark::State& state) {
    for (auto _ : state) {
        // Goes from text to the typed struct, to be compared with the generic parse above.
        auto s = json::read_json<StatusLike>(document());
        benchmark::DoNotOptimize(s);
    }
    set_bytes(state);
}

void BM_quil_write_value_pretty(benchmark::State& state) {
    // Parsed before the loop, so that only the writing is timed.
    const json::Value v = *json::parse_json_bytes(document());
    for (auto _ : state) {
        // A fresh string on each pass makes its allocation part of the measured cost.
        std::string out = json::to_text(v, json::Layout::Pretty);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state);
}

void BM_quil_write_record_pretty(benchmark::State& state) {
    const StatusLike s = make_status();
    for (auto _ : state) {
        std::string out = json::to_json_text(s, json::Layout::Pretty);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state);
}

void BM_nlohmann_parse_ordered(benchmark::State& state) {
    for (auto _ : state) {
        // ordered_json keeps members in insertion order, whereas plain json sorts them by key.
        auto v = nlohmann::ordered_json::parse(document());
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state);
}

void BM_nlohmann_parse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(document());
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state);
}

void BM_nlohmann_dump_pretty(benchmark::State& state) {
    const auto v = nlohmann::ordered_json::parse(document());
    for (auto _ : state) {
        // An indent of two matches the step of the Pretty layout.
        std::string out = v.dump(2);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state);
}

BENCHMARK(BM_quil_parse_value)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quil_read_record)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse_ordered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quil_write_value_pretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quil_write_record_pretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_dump_pretty)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Lives until main returns, so it spans argument handling and the whole benchmark run.
    const quil::bench::MachineLoadReport load_report;
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows; anything left over ends the program with
    // status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
