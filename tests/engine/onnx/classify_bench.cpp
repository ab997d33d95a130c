// Not a test: times the sequence-classification engine per task against the bare runtime running
// the same graph on the same tokenized input with the same thread count, in one process,
// alternating rounds so that both see the same machine.
//
//   /usr/bin/python3 tests/engine/onnx/make_bundles.py build-release/test-models/onnx-large --large
//   ninja -C build-release onnx_classify_bench
//   build-release/tests/onnx_classify_bench [THREADS [BUNDLE]]
// BUNDLE defaults to onnx-large/seqcls-large there (a graph of realistic weight), else the small
// onnx/seqcls of the test fixture.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "engine/onnx/bundle.hpp"
#include "engine/onnx/runtime.hpp"
#include "engine/onnx/session.hpp"
#include "engine/tokenizer/bundle.hpp"
#include "records/json/reader.hpp"
#include "bench_support/machine_load.hpp"

namespace fs = std::filesystem;
using namespace quil;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int k_rounds = 101;
constexpr int k_tasks_per_round = 50;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "onnx_classify_bench: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    const std::uint64_t threads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    const fs::path large = fs::path(QUIL_TEST_MODELS_DIR) / "onnx-large/seqcls-large";
    const fs::path bundle = argc > 2                              ? fs::path(argv[2])
                            : fs::exists(large / "config.json") ? large
                                                                : fs::path(QUIL_TEST_MODELS_DIR) / "onnx/seqcls";
    if (!fs::exists(bundle / "config.json"))
        die("no bundle at " + bundle.string() + " (run ctest -R onnx_bundles first)");
    {
        const fs::path rt = fs::temp_directory_path() / "quil-bench-runtime";
        fs::create_directories(rt / "cpu");
        std::error_code ec;
        fs::create_symlink(QUIL_ORT_LIBRARY, rt / "cpu/libonnxruntime.so", ec);
        if (auto r = onnx::load_onnx_runtime(rt, onnx::RuntimeVariant::Cpu); !r)
            die(r.error().chain_text());
    }
    records::ModelSpec spec;
    spec.key = "bench@1";
    spec.dir = bundle;
    spec.task_type = "iab_classify";
    spec.files = {"config.json", "tokenizer.json", "tokenizer_config.json", "onnx/model.onnx"};
    spec.quantized = false;
    auto engine = onnx::load_onnx_bundle(spec, engine::EngineKind::SequenceClassification,
                                         records::Accelerator::cpu(), threads);
    if (!engine) die(engine.error().chain_text());
    const std::string text =
        "The central bank raised interest rates again on Tuesday, sending markets lower while "
        "the football season opened with a surprise win for the home team in front of a crowd.";
    engine::TextInput input;
    input.text = text;

    // The bare runtime: its own session on the same file and options, fed the same ids.
    auto session = onnx::build_session(bundle / "onnx/model.onnx", records::Accelerator::cpu(), threads);
    if (!session) die(session.error().chain_text());
    auto tok = tokenizer::load_tokenizer(bundle.string());
    if (!tok) die(tok.error().chain_text());
    auto encoded = tokenizer::encode_text(*tok, text);
    if (!encoded) die(encoded.error().chain_text());
    const OrtApi& api = *onnx::ort_api();
    auto ids = onnx::int64_input_tensor(encoded->input_ids);
    auto mask = onnx::int64_input_tensor(encoded->attention_mask);
    auto types = onnx::int64_input_tensor(encoded->token_type_ids);
    if (!ids || !mask || !types) die("tensors");
    const char* names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const OrtValue* values[] = {ids->get(), mask->get(), types->get()};
    const char* outputs[] = {"logits"};
    float sink = 0;
    const auto raw_task = [&] {
        OrtValue* out = nullptr;
        if (OrtStatus* s = api.Run(session->raw(), nullptr, names, values, 3, outputs, 1, &out))
            die(onnx::wrap_runtime_error(api, s).chain_text());
        float* data = nullptr;
        if (OrtStatus* s = api.GetTensorMutableData(out, reinterpret_cast<void**>(&data)))
            die(onnx::wrap_runtime_error(api, s).chain_text());
        sink += data[0];
        api.ReleaseValue(out);
    };
    const auto engine_task = [&] {
        auto r = (*engine)->run_with_usage(input, nullptr);
        if (!r) die(r.error().message);
        sink += static_cast<float>(r->output.as_object()->size());
    };

    // The same by hand with the tokenizing: what any caller of the runtime must do per task.
    const auto tokenized_task = [&] {
        auto enc = tokenizer::encode_text(*tok, text);
        if (!enc) die(enc.error().chain_text());
        auto i = onnx::int64_input_tensor(enc->input_ids);
        auto m = onnx::int64_input_tensor(enc->attention_mask);
        auto t = onnx::int64_input_tensor(enc->token_type_ids);
        if (!i || !m || !t) die("tensors");
        const OrtValue* v[] = {i->get(), m->get(), t->get()};
        OrtValue* out = nullptr;
        if (OrtStatus* st = api.Run(session->raw(), nullptr, names, v, 3, outputs, 1, &out))
            die(onnx::wrap_runtime_error(api, st).chain_text());
        float* data = nullptr;
        if (OrtStatus* st = api.GetTensorMutableData(out, reinterpret_cast<void**>(&data)))
            die(onnx::wrap_runtime_error(api, st).chain_text());
        sink += data[0];
        api.ReleaseValue(out);
    };

    for (int i = 0; i < 50; ++i) {
        raw_task();
        tokenized_task();
        engine_task();
    }
    // Per round, each contender runs a batch of tasks; the order rotates every round.
    std::vector<double> us[3];
    const std::function<void()> tasks[3] = {raw_task, tokenized_task, engine_task};
    for (int round = 0; round < k_rounds; ++round) {
        for (int j = 0; j < 3; ++j) {
            const int which = (round + j) % 3;
            const auto t0 = Steady::now();
            for (int i = 0; i < k_tasks_per_round; ++i) tasks[which]();
            us[which].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count() /
                                k_tasks_per_round);
        }
    }
    const double raw = median(us[0]), by_hand = median(us[1]), eng = median(us[2]);
    std::printf("%s\n", bundle.c_str());
    std::printf("threads %llu, %zu tokens, %d rounds of %d tasks per contender (medians of rounds)\n",
                static_cast<unsigned long long>(threads), encoded->input_ids.size(), k_rounds,
                k_tasks_per_round);
    std::printf("C API run on the tokenized batch     %8.1f us/task\n", raw);
    std::printf("C API run, tokenizing each task      %8.1f us/task\n", by_hand);
    std::printf("engine task                          %8.1f us/task\n", eng);
    std::printf("engine / C API run:                  %.4f (%+.2f %%)\n", eng / raw, (eng / raw - 1) * 100);
    std::printf("engine / C API run with tokenizing:  %.4f (%+.2f %%)\n", eng / by_hand,
                (eng / by_hand - 1) * 100);
    return sink == 12345.0f ? 2 : 0;
}
