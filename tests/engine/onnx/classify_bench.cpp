// Not a test: the sequence-classification engine per task against ONNX Runtime as its users run
// it: a session made through the C API with the library's default options, the intra-op thread
// count set, fed the same token ids. Two more rows run the same ids through the C API with the
// node's session options, and with them less the spinning, to show what each option costs; one
// runs them through the engine's own session (its options, and the grant of compute threads per
// run), which parts what the session costs from what the rest of the engine does (tokenizing,
// the answer). Every thread count given takes part in the same rounds; the sides take turns in
// every round (timing on shared machines drifts within minutes, so only figures taken side by
// side are compared), each after a quiet half second (bench_support/rounds.hpp).
//
//   /usr/bin/python3 tests/engine/onnx/make_bundles.py build-release/test-models/onnx-large --large
//   ninja -C build-release onnx_classify_bench
//   build-release/tests/onnx_classify_bench [THREADS=1,4 [ROUNDS=41 [TASKS=100 [BUNDLE]]]]
// TASKS is the number of tasks per side in a round: a run on 4 threads takes about a
// millisecond, and the first after the quiet start wakes the workers, so short rounds mostly
// measure the machine waking up.
// BUNDLE defaults to onnx-large/seqcls-large there (a graph of realistic weight), else the small
// onnx/seqcls of the test fixture.
//
// Prints per thread count each side's median time per task, and per round the ratios of each side
// to ONNX Runtime's defaults (min / median / max), the threads each side used, and the load average
// at the start and the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support/machine_load.hpp"
#include "bench_support/rounds.hpp"
#include "engine/core/compute_threads.hpp"
#include "engine/onnx/bundle.hpp"
#include "engine/onnx/runtime.hpp"
#include "engine/onnx/session.hpp"
#include "engine/tokenizer/bundle.hpp"

namespace fs = std::filesystem;
using namespace quil;
using Steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "onnx_classify_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const OrtApi& api, OrtStatus* status) {
    if (status != nullptr) die(onnx::wrap_runtime_error(api, status).chain_text());
}

enum class Options { Defaults, Ours, OursWithoutSpinning };

// A session made straight through the C API.
OrtSession* raw_session(const OrtApi& api, const fs::path& model, int threads, Options kind) {
    OrtSessionOptions* options = nullptr;
    if (kind == Options::Defaults) {
        check(api, api.CreateSessionOptions(&options));
        check(api, api.SetIntraOpNumThreads(options, threads));
    } else {
        auto ours = onnx::session_options(records::Accelerator::cpu(), static_cast<std::uint64_t>(threads));
        if (!ours) die(ours.error().chain_text());
        options = ours->release();
        if (kind == Options::OursWithoutSpinning)
            check(api, api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"));
    }
    OrtSession* session = nullptr;
    check(api, api.CreateSession(onnx::ort_env(), model.c_str(), options, &session));
    api.ReleaseSessionOptions(options);
    return session;
}


struct Side {
    std::string name;
    int threads = 1;
    std::function<void()> task;
    std::vector<double> us;  // per task, one figure per round
    engine::ComputeThreadsUse before, leases;  // the engine's grants, summed over its rounds
    bool engine = false;
};

}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    const std::vector<int> counts = bench::thread_list(argc > 1 ? argv[1] : "1,4");
    if (counts.empty()) die(std::string("no thread count in ") + argv[1]);
    const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 41;
    const int tasks_per_round = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 100;
    const fs::path large = fs::path(QUIL_TEST_MODELS_DIR) / "onnx-large/seqcls-large";
    const fs::path bundle = argc > 4                              ? fs::path(argv[4])
                            : fs::exists(large / "config.json") ? large
                                                                : fs::path(QUIL_TEST_MODELS_DIR) / "onnx/seqcls";
    if (!fs::exists(bundle / "config.json"))
        die("no bundle at " + bundle.string() + " (run ctest -R onnx_bundles first)");
    const bench::PrivateFolder folder;
    {
        const fs::path rt = folder.path() / "runtime";
        fs::create_directories(rt / "cpu");
        fs::create_symlink(QUIL_ORT_LIBRARY, rt / "cpu/libonnxruntime.so");
        if (auto r = onnx::load_onnx_runtime(rt, onnx::RuntimeVariant::Cpu); !r)
            die(r.error().chain_text());
    }
    const OrtApi& api = *onnx::ort_api();
    const fs::path model = bundle / "onnx/model.onnx";
    records::ModelSpec spec;
    spec.key = "bench@1";
    spec.dir = bundle;
    spec.task_type = "iab_classify";
    spec.files = {"config.json", "tokenizer.json", "tokenizer_config.json", "onnx/model.onnx"};
    spec.quantized = false;
    const std::string text =
        "The central bank raised interest rates again on Tuesday, sending markets lower while "
        "the football season opened with a surprise win for the home team in front of a crowd.";
    engine::TextInput input;
    input.text = text;

    auto tok = tokenizer::load_tokenizer(bundle.string());
    if (!tok) die(tok.error().chain_text());
    auto encoded = tokenizer::encode_text(*tok, text);
    if (!encoded) die(encoded.error().chain_text());
    auto ids = onnx::int64_input_tensor(encoded->input_ids);
    auto mask = onnx::int64_input_tensor(encoded->attention_mask);
    auto types = onnx::int64_input_tensor(encoded->token_type_ids);
    if (!ids || !mask || !types) die("tensors");
    static const char* const names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const OrtValue* values[] = {ids->get(), mask->get(), types->get()};
    static const char* const outputs[] = {"logits"};
    float sink = 0;

    std::vector<engine::EngineBox> engines;
    std::vector<std::unique_ptr<onnx::Session>> own_sessions;
    std::vector<OrtSession*> sessions;
    std::vector<Side> sides;
    for (const int threads : counts) {
        const std::pair<Options, const char*> kinds[] = {
            {Options::Defaults, "ONNX Runtime defaults"},
            {Options::Ours, "C API, the node's options"},
            {Options::OursWithoutSpinning, "C API, the node's options, no spinning"}};
        for (const auto& [kind, name] : kinds) {
            OrtSession* session = raw_session(api, model, threads, kind);
            sessions.push_back(session);
            Side side;
            side.name = name;
            side.threads = threads;
            side.task = [&api, session, &values, &sink] {
                OrtValue* out = nullptr;
                check(api, api.Run(session, nullptr, names, values, 3, outputs, 1, &out));
                float* data = nullptr;
                check(api, api.GetTensorMutableData(out, reinterpret_cast<void**>(&data)));
                sink += data[0];
                api.ReleaseValue(out);
            };
            sides.push_back(std::move(side));
        }
        {
            auto own = onnx::build_session(model, records::Accelerator::cpu(),
                                           static_cast<std::uint64_t>(threads));
            if (!own) die(own.error().chain_text());
            own_sessions.push_back(std::make_unique<onnx::Session>(std::move(*own)));
            onnx::Session* session = own_sessions.back().get();
            Side side;
            side.name = "the engine's session, ids given";
            side.threads = threads;
            side.engine = true;
            side.task = [session, &values, &sink] {
                auto out = session->run(names, values, outputs);
                if (!out) die(out.error().chain_text());
                auto floats = onnx::read_floats(session->api(), out->front().get(), "logits");
                if (!floats) die(floats.error().chain_text());
                sink += floats->values[0];
            };
            sides.push_back(std::move(side));
        }
        auto loaded = onnx::load_onnx_bundle(spec, engine::EngineKind::SequenceClassification,
                                             records::Accelerator::cpu(),
                                             static_cast<std::uint64_t>(threads));
        if (!loaded) die(loaded.error().chain_text());
        engine::Engine* e = loaded->get();
        engines.push_back(std::move(*loaded));
        Side side;
        side.name = "engine (tokenizing each task)";
        side.threads = threads;
        side.engine = true;
        side.task = [e, &input, &sink] {
            auto r = e->run_with_usage(input, nullptr);
            if (!r) die(r.error().message);
            sink += static_cast<float>(r->output.as_object()->size());
        };
        sides.push_back(std::move(side));
    }

    for (int i = 0; i < 20; ++i)
        for (Side& side : sides) side.task();
    engine::ComputeThreads& compute = engine::process_compute_threads();
    for (int round = 0; round < rounds; ++round) {
        // Each round starts at another side, so that none always follows the same one.
        for (std::size_t j = 0; j < sides.size(); ++j) {
            Side& side = sides[(j + static_cast<std::size_t>(round)) % sides.size()];
            bench::quiet_start();
            const auto before = compute.use();
            const auto t0 = Steady::now();
            for (int i = 0; i < tasks_per_round; ++i) side.task();
            side.us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count() /
                              tasks_per_round);
            if (side.engine) {
                const auto after = compute.use();
                for (std::size_t t = 0; t < after.leases.size(); ++t)
                    side.leases.leases[t] += after.leases[t] - before.leases[t];
            }
        }
    }

    std::printf("%s: %zu tokens, %d rounds of %d tasks per side\n", bundle.c_str(),
                encoded->input_ids.size(), rounds, tasks_per_round);
    const std::size_t per_count = 5;
    for (std::size_t c = 0; c < counts.size(); ++c) {
        const Side* group = &sides[c * per_count];
        std::printf("\n%d intra-op thread(s)\n", counts[c]);
        for (std::size_t k = 0; k < per_count; ++k) {
            const Side& side = group[k];
            const std::string used =
                side.engine ? bench::threads_used({}, side.leases)
                            : std::to_string(side.threads) + " intra-op thread(s), fixed";
            std::printf("  %-40s median %9.1f us/task; threads: %s\n", side.name.c_str(),
                        bench::spread_of(side.us).median, used.c_str());
        }
        for (std::size_t k = 1; k < per_count; ++k)
            bench::print_ratios("  " + group[k].name + " / defaults", group[k].us, group[0].us);
    }
    if (counts.size() > 1) {
        std::printf("\n");
        for (std::size_t c = 1; c < counts.size(); ++c)
            bench::print_ratios("engine on " + std::to_string(counts[c]) + " / engine on " +
                                    std::to_string(counts[0]) + " thread(s)",
                                sides[c * per_count + 4].us, sides[4].us);
    }
    for (OrtSession* session : sessions) api.ReleaseSession(session);
    return sink == 12345.0f ? 2 : 0;
}
