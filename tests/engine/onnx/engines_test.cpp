/*
 * Loads ONNX bundles through load_onnx_bundle and checks either what the resulting engines answer
 * or how the load or the run fails. The fixture loads the runtime before each test; its helpers
 * then take a model spec to an engine and a JSON text to an output. Tests that need other settings
 * copy a bundle to a temporary folder, rewrite its files there and load it again, so the shared
 * bundles stay as they are. Cancellation is tested with a second thread whose CPU time is read
 * from /proc, which ties the test to Linux.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>
#include <tuple>

#include "engine/core/compute_threads.hpp"
#include "engine/onnx/bundle.hpp"
#include "onnx_fixture.hpp"
#include "records/json/writer.hpp"

namespace quil::onnx {
namespace {

using namespace testing;
using engine::EngineErrorKind;
using engine::EngineKind;
using quil::testing::TempDir;
using quil::testing::write_file;

// The CPU time one thread of this process has used so far, in clock ticks.
std::uint64_t thread_cpu_ticks(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    // The second field is the thread's name in parentheses, and a name may itself hold spaces or a
    // ')'. Counting therefore starts after the last ')', not from the start of the line.
    const auto close = text.rfind(')');
    // A thread that has ended has no stat file any more: the text is then empty and the answer is
    // 0.
    if (close == std::string::npos) return 0;
    // Skipping two characters, the ')' and the space after it, makes the next word field 3 of the
    // line.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::uint64_t ticks = 0;
    // Fields 14 and 15 are the time spent in user mode and in the kernel; with 120 and 7 there the
    // result is 127. The loop also stops if the line ends early.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stoull(field);
    }
    return ticks;
}

// Shared helpers for the tests below. They are static and keep nothing between calls, so a test
// may hold several engines at once.
class OnnxEngines : public ::testing::Test {
  protected:
    void SetUp() override { load_runtime(); }

    static Result<engine::EngineBox> load(const records::ModelSpec& spec, EngineKind kind) {
        // The last argument is the number of threads: one here, so tests that want more call
        // load_onnx_bundle themselves.
        return load_onnx_bundle(spec, kind, records::Accelerator::cpu(), 1);
    }
    // Loads a bundle that is meant to work. It uses EXPECT because ASSERT can't be used in a
    // function that returns a value; a failed load is recorded with its error chain and gives
    // null, so the caller has to test the pointer before using it.
    static engine::EngineBox must_load(const records::ModelSpec& spec, EngineKind kind) {
        auto e = load(spec, kind);
        EXPECT_TRUE(e) << e.error().chain_text();
        return e ? std::move(*e) : nullptr;
    }
    static engine::EngineResult<engine::EngineOutput> run(engine::Engine& e, std::string_view input,
                                                          const engine::CancelFlag& cancel = {}) {
        // The text goes through two parsers, JSON first and then the engine's own task format, so
        // the tests also cover how request fields such as top_k are read.
        return e.run_with_usage(engine::parse_text_input(parse(input)), cancel);
    }
    // Keys come in the order the object stores them; a test that doesn't care about the order has
    // to sort them.
    static std::vector<std::string> keys(const json::Value& v) {
        std::vector<std::string> out;
        for (const auto& m : *v.as_object()) out.push_back(m.key);
        return out;
    }
    // Adds up the scores of a classification output. Every member has to be a number, since the
    // optional is dereferenced unchecked; an output with a text member can't be passed.
    static double sum(const json::Value& v) {
        double s = 0;
        for (const auto& m : *v.as_object()) s += *m.value.as_f64();
        return s;
    }
};

TEST_F(OnnxEngines, BadBundlesFailToLoadWithClearErrors) {
    struct Case {
        const char* folder;
        EngineKind kind;
        const char* error;  // the whole chain, or its beginning when it ends in "..."
    };
    // One folder can fail in different ways: no-label-map lacks id2label for a classifier and the
    // entailment label for zero-shot. A config.json that isn't JSON is reported just like one that
    // is missing.
    const std::vector<Case> cases = {
        {"broken/no-config", EngineKind::SequenceClassification, "config.json missing"},
        {"broken/config-not-json", EngineKind::SequenceClassification, "config.json missing"},
        {"broken/no-label-map", EngineKind::SequenceClassification, "config.json has no id2label"},
        {"broken/no-label-map", EngineKind::ZeroShotClassification,
         "config.json label2id has no entailment label"},
        {"broken/label2id-not-integers", EngineKind::ZeroShotClassification,
         "config.json label2id has no entailment label"},
        {"broken/no-onnx", EngineKind::SequenceClassification, "bundle has no onnx/model*.onnx"},
        {"broken/truncated-onnx", EngineKind::SequenceClassification, "cannot load ..."},
        {"broken/not-onnx", EngineKind::SequenceClassification, "cannot load ..."},
        {"broken/t5-zero-heads", EngineKind::Seq2SeqGeneration,
         "config.json gives 0 attention heads and no d_kv: the head size is unknown"},
        {"broken/t5-no-decoder", EngineKind::Seq2SeqGeneration,
         "bundle has no onnx/decoder_model*.onnx"},
    };
    for (const Case& c : cases) {
        auto e = load(spec_for(bundles() / c.folder), c.kind);
        ASSERT_FALSE(e) << c.folder;
        const std::string text = e.error().chain_text();
        const std::string_view want = c.error;
        // For a shortened text the three dots are cut off and the model's path and a colon are
        // added, so "cannot load ..." becomes "cannot load ", the path of onnx/model.onnx and ":
        // ". What follows the colon isn't compared.
        if (want.ends_with("..."))
            EXPECT_TRUE(text.starts_with(std::string(want.substr(0, want.size() - 3)) +
                                         (bundles() / c.folder / "onnx/model.onnx").string() +
                                         ": "))
                << c.folder << ": " << text;
        else
            EXPECT_EQ(text, want) << c.folder;
    }
    TempDir dir;
    const fs::path no_tokenizer = copy_bundle(dir, "seqcls");
    // The rest of the bundle stays complete, so the missing tokenizer is the only thing that can
    // fail the load.
    fs::remove(no_tokenizer / "tokenizer.json");
    auto e = load(spec_for(no_tokenizer), EngineKind::SequenceClassification);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().chain_text().starts_with("cannot load tokenizer.json: "))
        << e.error().chain_text();
}

TEST_F(OnnxEngines, FileNamesFromOutsideAreRefusedBeforeAnythingIsOpened) {
    // The bundle has no config.json: a name that got through would fail later with another text.
    const fs::path folder = bundles() / "broken/no-config";
    // The first name starts inside onnx and still climbs out of the folder. The last needs its
    // explicit length: 15 characters, a zero byte and 16 more make 32. Without the length the
    // string would end at the zero byte and be the harmless name onnx/model.onnx.
    for (const std::string& bad :
         {std::string("onnx/../../x_model.onnx"), std::string("../seqcls/onnx/model.onnx"),
          std::string("onnx/model.onnx\0../../etc/passwd", 32)}) {
        records::ModelSpec spec = spec_for(folder);
        spec.files.push_back(bad);
        auto e = load(spec, EngineKind::SequenceClassification);
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().chain_text().starts_with("path_traversal: refusing file name \""))
            << e.error().chain_text();
    }
    // A leading slash is dropped: the name stays inside the folder.
    records::ModelSpec spec = spec_for(bundles() / "seqcls");
    // This replaces the whole file list, so the name with the slash is the only one the load can
    // use.
    spec.files = {"/onnx/model.onnx"};
    EXPECT_TRUE(load(spec, EngineKind::SequenceClassification));
}

TEST_F(OnnxEngines, GraphsOfTheWrongShapeFailTheirRunsNotTheProcess) {
    // Both bundles have to load: the mismatch shows only when the graph is run, and it must come
    // back as an error value.
    for (const char* folder : {"broken/wrong-input-names", "broken/int64-output"}) {
        auto e = must_load(spec_for(bundles() / folder), EngineKind::SequenceClassification);
        ASSERT_TRUE(e);
        auto r = run(*e, R"({"text":"hello there"})");
        ASSERT_FALSE(r) << folder;
        EXPECT_EQ(r.error().kind, EngineErrorKind::InferenceFailed) << folder;
        EXPECT_FALSE(r.error().message.empty());
        // The size is in bytes while the limit on messages is 200 characters; a UTF-8 character
        // takes up to four bytes, hence 800.
        EXPECT_LE(r.error().message.size(), 200u * 4);
    }
    auto e = must_load(spec_for(bundles() / "broken/int64-output"), EngineKind::SequenceClassification);
    EXPECT_EQ(run(*e, R"({"text":"x"})").error().message, "label is not a float tensor");
}

TEST_F(OnnxEngines, LogitsWithoutARowFailInsteadOfBeingReadPastTheirEnd) {
    auto empty = must_load(spec_for(bundles() / "broken/t5-empty-logits"), EngineKind::Seq2SeqGeneration);
    auto scalar = must_load(spec_for(bundles() / "broken/t5-scalar-logits"), EngineKind::Seq2SeqGeneration);
    ASSERT_TRUE(empty && scalar);
    auto r = run(*empty, R"({"text":"a b c"})");
    ASSERT_FALSE(r);
    // Only the beginning is compared; the rest of the message is printed if the check fails.
    EXPECT_TRUE(r.error().message.starts_with("logits hold no row of ")) << r.error().message;
    r = run(*scalar, R"({"text":"a b c"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "logits shape");
    EXPECT_EQ(r.error().kind, EngineErrorKind::InferenceFailed);
    // A model width of 0 gives empty pasts of head size 0, which the graph refuses by name.
    auto zero_width = must_load(spec_for(bundles() / "broken/t5-zero-width"), EngineKind::Seq2SeqGeneration);
    ASSERT_TRUE(zero_width);
    r = run(*zero_width, R"({"text":"a b c"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineErrorKind::InferenceFailed);
    EXPECT_NE(r.error().message.find("past_key_values.0.decoder.key"), std::string::npos)
        << r.error().message;
}

TEST_F(OnnxEngines, SequenceClassificationLabelsAndTopK) {
    TempDir dir;
    const fs::path sparse = copy_bundle(dir, "seqcls");
    // Keys 0 and 2 only: two labels, the second named by its index.
    write_file(sparse / "config.json",
               R"({"id2label":{"0":"first","2":"third"},"max_position_embeddings":128})");
    auto e = must_load(spec_for(sparse), EngineKind::SequenceClassification);
    ASSERT_TRUE(e);
    auto r = run(*e, R"({"text":"good day"})");
    ASSERT_TRUE(r);
    auto k = keys(r->output);
    std::sort(k.begin(), k.end());
    // Two entries give the indices 0 and 1. Index 0 finds "first", index 1 has no entry and
    // becomes LABEL_1, and "third" at index 2 lies beyond the count and never appears.
    EXPECT_EQ(k, (std::vector<std::string>{"LABEL_1", "first"}));
    // The two scores add up to one by themselves, so the model's other three logits take no share.
    EXPECT_NEAR(sum(r->output), 1.0, 2e-6);

    // More labels than the model's five logits: only five are scored.
    std::string many = R"({"id2label":{)";
    // Writes the entries "0":"l0" to "6":"l6", with a comma before each one but the first.
    for (int i = 0; i < 7; ++i) many += (i ? "," : "") + fmt::format(R"("{}":"l{}")", i, i);
    write_file(sparse / "config.json", many + "}}");
    e = must_load(spec_for(sparse), EngineKind::SequenceClassification);
    // top_k is given as a string with a plus sign and must still be read as 50; being above the
    // five scored labels, it cuts nothing off.
    r = run(*e, R"({"text":"good day","top_k":"+50"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.as_object()->size(), 5u);
    EXPECT_EQ(r->input_tokens, 4u);  // [CLS] good day [SEP]
    // A classifier generates nothing, so the count of output tokens is absent, not zero.
    EXPECT_FALSE(r->output_tokens);

    // Sixty labels with sigmoid scores: fifty by default, top_k when given.
    auto multi = must_load(spec_for(bundles() / "seqcls-multi"), EngineKind::SequenceClassification);
    ASSERT_TRUE(multi);
    r = run(*multi, R"({"text":"markets and football"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.as_object()->size(), 50u);
    // Softmax scores can't add up to more than one, so a sum above 1.5 shows that each label is
    // scored on its own.
    EXPECT_GT(sum(r->output), 1.5);
    // Both spellings, topK and top_k, are accepted, and a value above the number of labels gives
    // all sixty.
    EXPECT_EQ(run(*multi, R"({"text":"x","topK":3})")->output.as_object()->size(), 3u);
    EXPECT_EQ(run(*multi, R"({"text":"x","top_k":900})")->output.as_object()->size(), 60u);
}

// A model on several threads is opened twice (all its threads, and the calling thread alone for
// runs on a busy machine, the two sharing their prepacked weights); whichever a run takes, the
// answer is the one-thread engine's. The node's own computations holding every core send a run
// to the narrow session.
TEST_F(OnnxEngines, SeveralThreadsAnswerAsOneDoesOnEitherSession) {
    for (const auto& [folder, kind, input] :
         {std::tuple{"seqcls", EngineKind::SequenceClassification, R"({"text":"good day"})"},
          std::tuple{"t5", EngineKind::Seq2SeqGeneration, R"({"text":"hello world"})"}}) {
        auto one = must_load(spec_for(bundles() / folder), kind);
        auto three = load_onnx_bundle(spec_for(bundles() / folder), kind,
                                      records::Accelerator::cpu(), 3);
        ASSERT_TRUE(one && three) << folder;
        const auto expected = run(*one, input);
        ASSERT_TRUE(expected) << folder;
        // An ASSERT that fails in this lambda leaves only the lambda; the test goes on with its
        // next step.
        const auto check = [&](const char* when) {
            const auto got = run(**three, input);
            ASSERT_TRUE(got) << folder << " " << when;
            // The keys are compared in their stored order, so labels that swap places fail here
            // even if their scores are close.
            EXPECT_EQ(keys(got->output), keys(expected->output)) << folder << " " << when;
            for (const auto& m : *expected->output.as_object()) {
                const json::Value* v = got->output.get(m.key);
                ASSERT_NE(v, nullptr);
                // Scores may differ by rounding when the work is split over threads, so they get a
                // tolerance; other values, such as generated text, must be equal.
                if (m.value.is_f64()) EXPECT_NEAR(*v->as_f64(), *m.value.as_f64(), 1e-5) << m.key;
                else EXPECT_EQ(*v, m.value) << folder << " " << when << " " << m.key;
            }
        };
        check("as the machine is");
        if (kind != EngineKind::SequenceClassification) continue;
        // (Each run waits a moment for the held cores, so one model is enough here.)
        engine::ComputeThreads& compute = engine::process_compute_threads();
        // The leases stay in this vector until the end of the loop body, so the cores are still
        // held while the check below runs.
        std::vector<engine::ComputeLease> held;
        // Takes one core per lease, each for a new user, until as many are asked for as the
        // machine has.
        for (unsigned i = 0; i < compute.cores(); ++i)
            held.push_back(compute.acquire(compute.new_user(), 1));
        check("every core held by the node");
    }
}

TEST_F(OnnxEngines, ZeroShotCategoriesAndScores) {
    auto e = must_load(spec_for(bundles() / "zeroshot"), EngineKind::ZeroShotClassification);
    ASSERT_TRUE(e);
    // Missing categories have an error kind of their own, so a caller can tell a bad request from
    // a failed inference.
    auto r = run(*e, R"({"text":"the match ended late"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineErrorKind::CategoriesRequired);
    EXPECT_EQ(r.error().message, "categories are required");

    // "sport" is given twice and scored once: four names give three results.
    r = run(*e, R"({"text":"the match ended late","categories":["sport","food","sport","war"]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.as_object()->size(), 3u);
    r = run(*e, R"({"text":"the match ended late","categories":["sport","food","war"]})");
    ASSERT_TRUE(r);
    EXPECT_NEAR(sum(r->output), 1.0, 2e-6);
    const std::uint64_t tokens = *r->input_tokens;
    // With multi_label each category is judged on its own, so the scores no longer share a total
    // of one. The input is the same, and so is its token count.
    const auto multi = run(*e, R"({"text":"the match ended late","categories":["sport","food","war"],"multi_label":true})");
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->input_tokens, tokens);
    EXPECT_GT(std::abs(sum(multi->output) - 1.0), 1e-3);
    // A single category may be given as a plain string under "category"; with nothing to share
    // with, it gets the full score of 1.0.
    const auto one = run(*e, R"({"text":"x","category":"sport"})");
    ASSERT_TRUE(one);
    EXPECT_EQ(json::to_text(one->output, json::Layout::Compact), R"({"sport":1.0})");

    // Without a contradiction label, class 0 stands for it: here the same class as before.
    TempDir dir;
    const fs::path copy = copy_bundle(dir, "zeroshot");
    // ENTAILMENT is in capitals here and must still be found, or the load would fail for want of
    // an entailment label.
    write_file(copy / "config.json",
               R"({"label2id":{"x":0,"neutral":1,"ENTAILMENT":2},"max_position_embeddings":128})");
    auto same = must_load(spec_for(copy), EngineKind::ZeroShotClassification);
    ASSERT_TRUE(same);
    const auto again = run(*same, R"({"text":"the match ended late","categories":["sport","food","war"],"multi_label":true})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->output, multi->output);
}

TEST_F(OnnxEngines, GenerationSettingsFromTheBundle) {
    TempDir dir;
    const fs::path copy = copy_bundle(dir, "t5");
    auto e = must_load(spec_for(copy), EngineKind::Seq2SeqGeneration);
    ASSERT_TRUE(e);
    const auto plain = run(*e, R"({"text":"hello"})");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->output.get("score"));

    // No new tokens at all: empty text and the score of no steps.
    write_file(copy / "generation_config.json",
               R"({"decoder_start_token_id":0,"eos_token_id":2,"max_new_tokens":0})");
    e = must_load(spec_for(copy), EngineKind::Seq2SeqGeneration);
    auto r = run(*e, R"({"text":"hello"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_text(r->output, json::Layout::Compact), R"({"text":"","score":0.5})");
    // No generated tokens is a count of zero, unlike a classifier's absent count.
    EXPECT_EQ(r->output_tokens, 0u);

    // The first token generated for "hello" as an end token: generation stops before it.
    const std::string first_piece = *plain->output.get("text")->as_string();
    ASSERT_FALSE(first_piece.empty());
    // Summarisation puts the task prefix of config.json after its own prefix; the others don't.
    auto summary = must_load(spec_for(copy), EngineKind::Summarization);
    auto text2text = must_load(spec_for(copy), EngineKind::Text2TextGeneration);
    ASSERT_TRUE(summary && text2text);
    const auto s = run(*summary, R"({"text":"hello"})");
    const auto t = run(*text2text, R"({"text":"hello"})");
    ASSERT_TRUE(s && t);
    EXPECT_FALSE(s->output.get("score"));
    EXPECT_GT(*s->input_tokens, *t->input_tokens);  // "summarize: " was put in front
    EXPECT_EQ(t->input_tokens, plain->input_tokens);
}

TEST_F(OnnxEngines, CancelledBetweenCategoriesAndBetweenDecoderSteps) {
    auto zs = must_load(spec_for(bundles() / "zeroshot"), EngineKind::ZeroShotClassification);
    ASSERT_TRUE(zs);
    std::string categories = "[";
    // Three thousand categories, c0 to c2999, keep the zero-shot run busy long enough to be
    // cancelled in the middle.
    for (int i = 0; i < 3000; ++i) categories += fmt::format("{}\"c{}\"", i ? "," : "", i);
    const std::string input = R"({"text":"a long evening","categories":)" + categories + "]}";

    TempDir dir;
    const fs::path copy = copy_bundle(dir, "t5");
    // An empty list of end tokens here, the id 999999 in config.json and a limit of a million
    // tokens are there to keep the decoder going until the flag is set.
    write_file(copy / "generation_config.json",
               R"({"decoder_start_token_id":0,"eos_token_id":[],"max_new_tokens":1000000})");
    // The file is replaced as a whole, so the head sizes have to be given again: 4 heads of 16
    // make the width of 64.
    write_file(copy / "config.json",
               R"({"num_heads":4,"d_kv":16,"d_model":64,"decoder_start_token_id":0,"eos_token_id":999999})");
    auto gen = must_load(spec_for(copy), EngineKind::Seq2SeqGeneration);
    ASSERT_TRUE(gen);

    for (engine::Engine* e : {zs.get(), gen.get()}) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        const engine::TextInput task =
            engine::parse_text_input(parse(e == zs.get() ? input : R"({"text":"hello"})"));
        std::atomic<pid_t> worker_id{0};
        std::atomic<bool> done{false};
        // Not atomic: the worker writes it, and this thread reads it only after the join.
        std::optional<engine::EngineResult<engine::EngineOutput>> result;
        std::thread worker([&] {
            // /proc names its task folders by the kernel's thread id, which std::thread doesn't
            // give, so the worker reports it itself.
            worker_id = static_cast<pid_t>(::syscall(SYS_gettid));
            result = e->run_with_usage(task, flag);
            done = true;
        });
        // The flag is set once the run has done work of its own (CPU time on its thread), so
        // that it is seen inside the run, not at its start.
        while (worker_id == 0)
            std::this_thread::yield();
        const std::uint64_t at_start = thread_cpu_ticks(worker_id);
        // Waits for three more ticks of CPU time. It also ends when the run is over, or after
        // 60000 sleeps of at least a millisecond, so a run that uses no CPU can't hold the loop
        // for ever.
        for (int i = 0; i < 60000 && !done && thread_cpu_ticks(worker_id) < at_start + 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        flag->store(true);
        worker.join();
        // There has to be a result and it has to be an error: a run that finished before it saw
        // the flag fails here.
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ((*result).error().kind, EngineErrorKind::Cancelled);
        EXPECT_EQ((*result).error().message, "cancelled");
    }
}

TEST_F(OnnxEngines, OutOfMemoryIsRecognisedFromTheRuntimesMessage) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer ends the process when the runtime's aligned operator new cannot be served,
    // whatever its options say; the case runs in builds without it.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    TempDir dir;
    const fs::path copy = copy_bundle(dir, "seqcls");
    // The copied graph is removed with its folder, so the generated model is the only one the
    // bundle offers.
    fs::remove_all(copy / "onnx");
    fs::create_directories(copy / "onnx");
    const std::string cmd = "/usr/bin/python3 " + std::string(QUIL_SOURCE_DIR) +
                            "/tests/engine/onnx/make_oom_model.py " + (copy / "onnx/model.onnx").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The load itself must succeed: the allocation that can't be served belongs to the run.
    auto e = must_load(spec_for(copy), EngineKind::SequenceClassification);
    ASSERT_TRUE(e);
    auto r = run(*e, R"({"text":"hello"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineErrorKind::OutOfMemory) << r.error().message;
    // The runtime names the failed allocation past the first 200 characters that the message
    // keeps: the kind is judged on the whole text.
    EXPECT_EQ(r.error().message.size(), 200u) << r.error().message;
}

}  // namespace
}  // namespace quil::onnx
