/*
 * Checks how a request and a model record turn into an engine run: input parsing, engine choice,
 * limits, error texts, the sample runner, file name checks, MD5 and the remembered runtime.
 * Several tests walk a table of cases and print the failing input. The sample runner is driven by
 * an engine that replays queued answers, and its steps are read back from the process trace that
 * the global environment sets up. The remembered runtime selection is shared by the whole process,
 * so that test depends on nothing having recorded one before it.
 */
#include <gtest/gtest.h>

#include <deque>

#include "engine/core/model_files.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/engine.hpp"
#include "fakes/process_trace.hpp"
#include "records/json/reader.hpp"

namespace quil::engine {
namespace {

// Initialising this variable registers the environment before main starts the tests, so its set-up
// comes ahead of them. GoogleTest takes ownership of the object, which is why nothing deletes it.
const auto* const g_trace = ::testing::AddGlobalTestEnvironment(new testing::ProcessTraceEnvironment);

json::Value parse(std::string_view text) {
    auto v = json::parse_json_text(text);
    EXPECT_TRUE(v) << text;
    // A failed parse is reported but does not stop the caller, which goes on with a default value.
    // An ASSERT can't be used here, since it returns from the function without a value.
    return v ? std::move(*v) : json::Value();
}

TEST(ParseTextInput, ReadsEachMemberWithItsFallbacks) {
    struct Case {
        const char* json;
        std::vector<std::string> categories;
        std::optional<std::uint64_t> top_k;
    };
    // The first spelling present decides, even when its value is unusable: a null "categories"
    // hides "category", and a top_k of "x" hides a topK of 4. Empty and non-string list entries
    // are dropped. A count may be a string with a plus sign, but zero, negatives, fractions and
    // trailing letters give none, as does 99999999999999999999, which is above the 64-bit limit of
    // 18446744073709551615.
    const std::vector<Case> cases = {
        {R"({"category":"sport"})", {"sport"}, std::nullopt},
        {R"({"categories":null,"category":"sport"})", {}, std::nullopt},
        {R"({"categories":["a","",3,"b"]})", {"a", "b"}, std::nullopt},
        {R"({"categories":""})", {}, std::nullopt},
        {R"({"topK":"+12"})", {}, 12},
        {R"({"top_k":0})", {}, std::nullopt},
        {R"({"top_k":-2})", {}, std::nullopt},
        {R"({"top_k":2.5})", {}, std::nullopt},
        {R"({"top_k":"3a"})", {}, std::nullopt},
        {R"({"top_k":"+"})", {}, std::nullopt},
        {R"({"top_k":"99999999999999999999"})", {}, std::nullopt},
        {R"({"top_k":"x","topK":4})", {}, std::nullopt},
        {R"({"top_k":7,"topK":4})", {}, 7},
    };
    for (const Case& c : cases) {
        const TextInput in = parse_text_input(parse(c.json));
        EXPECT_EQ(in.categories, c.categories) << c.json;
        EXPECT_EQ(in.top_k, c.top_k) << c.json;
    }
    const TextInput in = parse_text_input(
        parse(R"({"text":"  keep  ","usecase":"\u00a0 summary \n","multi_label":true})"));
    EXPECT_EQ(in.text, "  keep  ");
    EXPECT_EQ(in.usecase, "summary");
    EXPECT_TRUE(in.multi_label);
    // A root that is not an object gives the defaults and no error.
    const TextInput none = parse_text_input(parse(R"(["text"])"));
    EXPECT_TRUE(none.text.empty());
    EXPECT_FALSE(none.multi_label);
    // Only a JSON boolean switches the flag on; the string "true" leaves it off.
    EXPECT_FALSE(parse_text_input(parse(R"({"multi_label":"true"})")).multi_label);
}

TEST(EngineKindFor, FollowsFrameworkThenKindThenTaskType) {
    using K = std::optional<EngineKind>;
    using S = std::optional<std::string>;
    struct Case {
        const char* task;
        S framework;
        S kind;
        K want;
    };
    // A framework that is not blank settles the matter alone, so "pytorch" gives nothing although
    // "summary" is a known task. A blank one falls through to the kind, and an unknown kind such
    // as "chat" falls through to the task type. Framework and kind are trimmed and compared
    // without case; the task type ignores case too but is not trimmed, so " summary" finds
    // nothing.
    const std::vector<Case> cases = {
        {"summary", S("GGUF"), S(), EngineKind::LlamaCpp},
        {"anything", S("my-gguf-files"), S(), EngineKind::LlamaCpp},
        {"summary", S("  ONNX "), S(), EngineKind::Summarization},
        {"summary", S("Transformers.js"), S(), EngineKind::Summarization},
        {"summary", S("pytorch"), S(), std::nullopt},
        {"summary", S("   "), S(), EngineKind::Summarization},
        {"x", S(), S("Sequence_Classification"), EngineKind::SequenceClassification},
        {"x", S(), S(" zero_shot_classification"), EngineKind::ZeroShotClassification},
        {"x", S(), S("seq2seq_generation"), EngineKind::Seq2SeqGeneration},
        {"summary", S(), S("chat"), EngineKind::Summarization},
        {"summary", S(), S(""), EngineKind::Summarization},
        {" summary", S(), S(), std::nullopt},
        {"SUMMARY", S(), S(), EngineKind::Summarization},
        {"text_generation", S(), S(), EngineKind::Text2TextGeneration},
        {"iab_classify", S(), S(), EngineKind::SequenceClassification},
        {"classification", S(), S(), EngineKind::ZeroShotClassification},
        {"", S(), S(), std::nullopt},
        {"translate", S(), S(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine_kind_for(c.task, c.framework, c.kind), c.want)
            << c.task << " / " << c.framework.value_or("-") << " / " << c.kind.value_or("-");
    EXPECT_EQ(engine_kind_name(EngineKind::Text2TextGeneration), "text2text_generation");
    EXPECT_EQ(engine_kind_name(EngineKind::ZeroShotClassification), "zero_shot_classification");
}

TEST(NoAdapterError, ShowsTheKindInDebugForm) {
    records::ModelSpec spec;
    spec.task_type = "translate";
    EXPECT_EQ(no_adapter_error(spec).chain_text(), "no_adapter_factory: translate / None");
    // The quotes and the newline must come out escaped, which keeps the error on one line. A
    // missing kind reads None, a present one Some("...").
    spec.inference_kind = "say \"hi\"\n";
    EXPECT_EQ(no_adapter_error(spec).chain_text(),
              "no_adapter_factory: translate / Some(\"say \\\"hi\\\"\\n\")");
}

TEST(MaxInputChars, ZeroOrAbsentKeepsTheDefault) {
    records::ModelSpec spec;
    EXPECT_EQ(max_input_chars(spec), 1024u);
    // This creates the optional block with no limit set in it, which must count the same as having
    // no block.
    spec.dudo.emplace();
    EXPECT_EQ(max_input_chars(spec), 1024u);
    spec.dudo->max_input_chars = 0;
    EXPECT_EQ(max_input_chars(spec), 1024u);
    spec.dudo->max_input_chars = 7;
    EXPECT_EQ(max_input_chars(spec), 7u);
}

TEST(EngineErrorFrom, RecognisesMemoryExhaustionAndCutsTheMessage) {
    // The context is put before its cause, giving "run: CUDA OUT OF MEMORY". The memory phrase is
    // thus found behind a prefix and in upper case.
    const EngineError oom = engine_error_from(
        error_with_cause(error_from_static("CUDA OUT OF MEMORY"), [] { return "run"; }));
    EXPECT_EQ(oom.kind, EngineErrorKind::OutOfMemory);
    EXPECT_EQ(oom.message, "run: CUDA OUT OF MEMORY");
    EXPECT_EQ(engine_error_from_text("std::bad_alloc").kind, EngineErrorKind::OutOfMemory);
    EXPECT_EQ(engine_error_from_text("Failed to allocate memory for requested buffer").kind,
              EngineErrorKind::OutOfMemory);
    // An error that names no memory problem falls back to InferenceFailed, and its 500 characters
    // are cut to the first 200.
    const EngineError other = engine_error_from_text(std::string(500, 'x'));
    EXPECT_EQ(other.kind, EngineErrorKind::InferenceFailed);
    EXPECT_EQ(other.message, std::string(200, 'x'));
    // Characters, not bytes: 250 two-byte characters keep 200 of them.
    std::string wide;
    // These two bytes are one character in UTF-8, so the string is 500 bytes long. Keeping 200
    // characters leaves 400 bytes, where a cut by bytes would leave 200.
    for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(engine_error_from_text(wide).message.size(), 400u);
}

// Answers from a queue, counting its runs.
class ScriptedEngine final : public Engine {
  public:
    // A test must queue at least one answer for each run it expects, because taking the front of
    // an empty deque is undefined.
    std::deque<EngineResult<json::Value>> answers;
    int runs = 0;
    EngineResult<json::Value> run(const TextInput&) override {
        ++runs;
        auto a = std::move(answers.front());
        answers.pop_front();
        return a;
    }
    // Goes through run, so both entry points use the same queue and counter. The cancel flag is
    // ignored; a test plays a cancellation by queueing a Cancelled error.
    EngineResult<EngineOutput> run_with_usage(const TextInput& in, const CancelFlag&) override {
        auto r = run(in);
        if (!r) return tl::unexpected(r.error());
        return EngineOutput{std::move(*r), std::nullopt, std::nullopt};
    }
};

TEST(RunSample, WarmsUpThenRunsAtLeastOnceAndTracesEachStep) {
    ScriptedEngine engine;
    engine.answers.emplace_back(json::Value("warm"));
    engine.answers.emplace_back(json::Value("last"));
    // A count of 0 still means the warm-up and one measured run. The output is that of the last
    // run, "last", not of the warm-up.
    auto once = run_sample(engine, TextInput{}, 0);
    ASSERT_TRUE(once);
    EXPECT_EQ(engine.runs, 2);
    EXPECT_EQ(once->output, json::Value("last"));
    EXPECT_EQ(testing::trace_lines_with("sample run 1 (warm-up): done in").size(), 1u);
    EXPECT_EQ(testing::trace_lines_with("sample run 2: done in").size(), 1u);
    // This has to be checked before the second half, which does reach a run 3.
    EXPECT_TRUE(testing::trace_lines_with("sample run 3").empty());

    // The first half used up both of its answers, so only the counter needs resetting.
    engine.runs = 0;
    engine.answers.emplace_back(json::Value::from_u64(1));
    engine.answers.emplace_back(json::Value::from_u64(2));
    engine.answers.emplace_back(tl::unexpected(EngineError{"boom", EngineErrorKind::Cancelled}));
    engine.answers.emplace_back(json::Value::from_u64(4));
    // A count of 3 would make four runs with the warm-up. The third answer is an error, so the
    // runner stops there and the answer 4 stays in the queue.
    auto failed = run_sample(engine, TextInput{}, 3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(engine.runs, 3);
    EXPECT_EQ(failed.error().kind, EngineErrorKind::Cancelled);
    EXPECT_EQ(sample_run_error(failed.error()).chain_text(), "boom");
    EXPECT_EQ(testing::trace_lines_with("sample run 3: FAILED").size(), 1u);
}

TEST(CheckModelFileName, StaysInsideTheFolder) {
    const std::filesystem::path folder = "/models/m";
    struct Case {
        std::string name;
        std::string want;  // path, or the error text
    };
    // Leading slashes and backslashes are stripped, and "." parts and doubled slashes vanish, but
    // a backslash further in is part of the name. Any ".." part is refused, even in "a/../b",
    // which would resolve inside the folder. The name with the NUL is built with its length, 15 +
    // 1 + 5 = 21, because a plain C string would end at the NUL and lose the "/../x" behind it.
    const std::vector<Case> cases = {
        {"/onnx/model.onnx", "/models/m/onnx/model.onnx"},
        {"\\/\\onnx/model.onnx", "/models/m/onnx/model.onnx"},
        {"./a//b", "/models/m/a/b"},
        {"a\\b", "/models/m/a\\b"},
        {"a/../b", "path_traversal: refusing file name \"a/../b\""},
        {"onnx/../../x_model.onnx", "path_traversal: refusing file name \"onnx/../../x_model.onnx\""},
        {"..", "path_traversal: refusing file name \"..\""},
        {std::string("onnx/model.onnx\0/../x", 21),
         "path_traversal: refusing file name \"onnx/model.onnx\\0/../x\""},
        {"", "path_traversal: empty file name"},
        {"/", "path_traversal: empty file name"},
        {".", "path_traversal: empty file name"},
        {"././/", "path_traversal: empty file name"},
    };
    for (const Case& c : cases) {
        auto got = check_model_file_name(folder, c.name);
        // Success and failure share one expected string, so a refusal with the wrong wording fails
        // as well.
        EXPECT_EQ(got ? got->string() : got.error().chain_text(), c.want) << c.name;
    }
}

TEST(Md5, MatchesTheReferenceDigests) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) {
        // Each text is hashed in one call and again byte by byte, so the digest must not depend on
        // how the input is split. The 80-byte text fills one 64-byte block and leaves 16 bytes
        // over.
        Md5 whole;
        whole.update(text);
        EXPECT_EQ(whole.finish_hex(), digest) << text;
        // Fed a byte at a time, across block edges.
        Md5 bytes;
        for (char c : text) bytes.update(std::string_view(&c, 1));
        EXPECT_EQ(bytes.finish_hex(), digest) << text;
    }
    // A million bytes in pieces of 1000. Each piece is 15 blocks and 40 bytes, so the pieces start
    // at changing offsets within a block.
    Md5 big;
    const std::string block(1000, 'a');
    for (int i = 0; i < 1000; ++i) big.update(block);
    EXPECT_EQ(big.finish_hex(), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(RuntimeSelection, TheFirstRecordStays) {
    // Holds only while nothing earlier in this process has remembered a selection.
    EXPECT_FALSE(runtime_selection());
    remember_runtime_selection({"/a", {"vulkan", 8192, "GPU A"}});
    // The second record is ignored without an error; directory and compute both stay those of the
    // first.
    remember_runtime_selection({"/b", {"none", 0, ""}});
    ASSERT_TRUE(runtime_selection());
    EXPECT_EQ(runtime_selection()->dir, "/a");
    EXPECT_EQ(runtime_selection()->compute.backend, "vulkan");
}

}  // namespace
}  // namespace quil::engine

