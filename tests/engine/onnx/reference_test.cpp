// The engines' answers against an independent run of the same .onnx files and tokenizer.json
// (tools/onnx-reference: onnxruntime-node and the tokenizers package), started as a process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "engine/onnx/bundle.hpp"
#include "onnx_fixture.hpp"
#include "records/json/writer.hpp"

namespace quil::onnx {
namespace {

using namespace testing;
using engine::EngineKind;
using quil::testing::TempDir;
using quil::testing::write_file;

// The inputs travel in a file, not on the command line, so their quotes, newlines and non-ASCII
// text never meet the shell. `flags` is appended unquoted because it holds several words that the
// shell must split. A failed run is a non-fatal failure here: whatever was printed still goes back
// to the caller, which parses it and checks its shape.
std::string run_reference(const fs::path& bundle, std::string_view kind, const std::string& inputs,
                          const std::string& flags) {
    TempDir dir;
    write_file(dir / "inputs.json", inputs);
    const std::string cmd = std::string(QUIL_NODE) + " " + QUIL_SOURCE_DIR +
                            "/tools/onnx-reference/run.js '" + bundle.string() + "' " +
                            std::string(kind) + " '" + (dir / "inputs.json") + "' " + flags;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char buffer[4096];
    // A pipe that could not be opened skips the loop. Otherwise it reads until fread gives 0
    // bytes, so the process can write its whole answer before pclose waits for it.
    while (pipe != nullptr) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
        if (n == 0) break;
        out.append(buffer, n);
    }
    // The -1 makes a failed popen miss the expected 0 just as a non-zero exit status does, and
    // pclose is not called on a null pointer.
    EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0) << cmd;
    return out;
}

// One parameter row. The three defaulted fields steer both sides: they change the spec given to
// our engine and add the matching flag to the reference run. A `max_input_chars` of 0 means that
// no limit is set.
struct Config {
    const char* bundle;
    EngineKind kind;
    bool quantized = false;
    bool plain_decoder = false;
    std::uint64_t max_input_chars = 0;
};

// Adds whole sentences until 1500 bytes are reached: the ten with one digit have 58 bytes and the
// later ones 59, so it stops after 26 sentences with 1524 bytes.
std::string long_text() {
    std::string s;
    for (int i = 0; s.size() < 1500; ++i)
        s += "Sentence " + std::to_string(i) + " talks about markets, football and the weather. ";
    return s;
}

// The position of a text decides its options, so reordering the list changes what is covered.
// Zero-shot tasks get four categories, with `multi_label` on at odd positions; sequence
// classification gets `top_k` 1 at position 1 and 4 at position 4.
std::vector<std::string> task_inputs(EngineKind kind) {
    const std::vector<std::string> texts = {
        "I loved this film, it was wonderful",
        "",
        "Markets fell sharply after the central bank raised rates.",
        "Caf\u00e9 d\u00e9j\u00e0 vu \u2014 na\u00efve co\u00f6peration \u6771\u4eac \U0001F680",
        "  spaced   out\ttext \n",
        "hello",
        long_text(),
    };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        json::Object o;
        o.insert("text", json::Value(texts[i]));
        if (kind == EngineKind::ZeroShotClassification) {
            json::Value::Array cats;
            for (const char* c : {"sport", "finance", "food and drink", "travel"}) cats.emplace_back(c);
            // A single category, with `multi_label` off because 2 is even.
            if (i == 2) cats = {json::Value("economy")};
            o.insert("categories", json::Value(std::move(cats)));
            o.insert("multi_label", json::Value::boolean(i % 2 == 1));
        }
        if (kind == EngineKind::SequenceClassification && i % 3 == 1)
            o.insert("top_k", json::Value::from_u64(i));
        out.push_back(json::to_text(json::Value(std::move(o)), json::Layout::Compact));
    }
    // An eighth input for zero-shot alone, with the categories member left out.
    if (kind == EngineKind::ZeroShotClassification) out.push_back(R"({"text":"no categories"})");
    return out;
}

class Reference : public ::testing::TestWithParam<Config> {
  protected:
    // A fatal failure in here makes gtest skip the test body, so no bundle is opened without a
    // runtime.
    void SetUp() override { load_runtime(); }
};

TEST_P(Reference, AnswersMatchTheIndependentRun) {
    const Config& c = GetParam();
    records::ModelSpec spec = spec_for(bundles() / c.bundle, "x", c.quantized);
    // The merged decoder is taken out of the spec's list, not off the disk, because the generated
    // bundle is shared with other tests.
    if (c.plain_decoder)
        std::erase_if(spec.files, [](const std::string& f) {
            return f.find("decoder_model_merged") != std::string::npos;
        });
    if (c.max_input_chars != 0) {
        spec.dudo.emplace();
        spec.dudo->max_input_chars = c.max_input_chars;
    }
    auto engine = load_onnx_bundle(spec, c.kind, records::Accelerator::cpu(), 2);
    ASSERT_TRUE(engine) << engine.error().chain_text();

    // The same serialized strings feed both sides: joined into one JSON array for the reference,
    // and parsed one by one for our engine.
    const std::vector<std::string> inputs = task_inputs(c.kind);
    std::string array = "[";
    for (std::size_t i = 0; i < inputs.size(); ++i) array += (i ? "," : "") + inputs[i];
    array += "]";
    std::string flags;
    if (c.quantized) flags += " --quantized";
    if (c.plain_decoder) flags += " --plain-decoder";
    if (c.max_input_chars != 0) flags += " --max-input-chars " + std::to_string(c.max_input_chars);
    const json::Value reference =
        parse(run_reference(bundles() / c.bundle, engine::engine_kind_name(c.kind), array, flags));
    ASSERT_TRUE(reference.is_array());
    // Answers are paired with inputs by index, so a missing or extra row has to stop the test
    // before the loop.
    ASSERT_EQ(reference.as_array()->size(), inputs.size());

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string what = inputs[i].substr(0, 80) + ": ";
        const json::Value& theirs = reference.as_array()->at(i);
        auto ours = (*engine)->run_with_usage(engine::parse_text_input(parse(inputs[i])), nullptr);
        // Where the reference reports an error, our engine must refuse with the same message. Such
        // a row has no output to compare, hence the `continue`.
        if (const json::Value* error = theirs.get("error")) {
            ASSERT_FALSE(ours) << what;
            EXPECT_EQ(ours.error().message, *error->get("message")->as_string()) << what;
            continue;
        }
        ASSERT_TRUE(ours) << what << ours.error().message;
        expect_same_answer(ours->output, *theirs.get("output"), what);
        EXPECT_EQ(ours->input_tokens, theirs.get("input_tokens")->as_u64()) << what;
        EXPECT_EQ(ours->output_tokens, theirs.get("output_tokens")->as_u64()) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, Reference,
    ::testing::Values(Config{"seqcls", EngineKind::SequenceClassification},
                      Config{"seqcls", EngineKind::SequenceClassification, true},
                      Config{"seqcls", EngineKind::SequenceClassification, false, false, 20},
                      Config{"seqcls-multi", EngineKind::SequenceClassification},
                      Config{"zeroshot", EngineKind::ZeroShotClassification},
                      Config{"zeroshot", EngineKind::ZeroShotClassification, true},
                      Config{"t5", EngineKind::Seq2SeqGeneration},
                      Config{"t5", EngineKind::Seq2SeqGeneration, true},
                      Config{"t5", EngineKind::Seq2SeqGeneration, false, true},
                      Config{"t5", EngineKind::Summarization},
                      Config{"t5", EngineKind::Text2TextGeneration, false, false, 30}),
    [](const ::testing::TestParamInfo<Config>& param_info) {
        // gtest accepts only letters, digits and underscores in these names and needs them unique.
        // The suffixes keep rows with the same bundle and kind apart, and the dash in
        // `seqcls-multi` becomes an underscore.
        std::string name = std::string(engine::engine_kind_name(param_info.param.kind)) + "_" +
                           param_info.param.bundle +
                           (param_info.param.quantized ? "_quantized" : "") +
                           (param_info.param.plain_decoder ? "_plain_decoder" : "") +
                           (param_info.param.max_input_chars ? "_cut" : "");
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace quil::onnx
