// The model records: the `ModelSpec` handed to the GPU trial child, its edge settings with
// the untagged output limit, the registry's model configuration and file list, and the record
// kept beside a model's files.
#include <gtest/gtest.h>

#include <string>

#include "record_cases.hpp"
#include "records/cached_model.hpp"
#include "records/model_description.hpp"
#include "records/slm_config.hpp"

namespace quil::records {
namespace {

using testing::expect_round_trip;
using testing::read_as;

// The compact text of a spec with three strings and an empty file list. Unset optional fields are
// written as null, not left out, so the same text serves as expected output, as input that must
// read back to itself, and as the nested `spec` in the TrialSpec test. Its field order is also the
// order of the positional array form.
constexpr const char* k_bare_spec =
    R"({"key":"m","dir":"d","task_type":"t","inference_framework":null,"inference_kind":null,)"
    R"("quantized":null,"files":[],"context_tokens":null,"dudo":null})";

// A record may come as an object or as an array in field order. An optional key missing from an
// object reads as null, but an array must reach as far as `files`: three elements stop at index 3,
// hence `invalid length 3`, while seven are enough because `context_tokens` and `dudo` may be
// absent at the end. A tenth element is refused as trailing characters. An unknown key such as
// `runner` is skipped together with its value.
TEST(ModelSpecRecord, ReadingCases) {
    // Columns count from 1. In `{"key":"m","dir":5` the 5 is character 18, so the wrong type is
    // reported there. A repeated key is reported where its second name ends, column 16, before its
    // value is read, and a missing field at the closing brace. For `context_tokens`, 4294967296 is
    // 2^32, one more than a u32 holds. Editing the text of a row shifts these numbers.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"key":"m","dir":"d","task_type":"t","files":[]})", k_bare_spec},
        {k_bare_spec, k_bare_spec},
        {R"(["m","d","t",null,null,null,[]])", k_bare_spec},
        {R"(["m","d","t",null,null,null,[],2048])",
         R"({"key":"m","dir":"d","task_type":"t","inference_framework":null,"inference_kind":null,)"
         R"("quantized":null,"files":[],"context_tokens":2048,"dudo":null})"},
        {R"(["m","d","t"])",
         "error: invalid length 3, expected struct ModelSpec with 9 elements at line 1 column 13"},
        {R"(["m","d","t",null,null,null,[],null,null,1])",
         "error: trailing characters at line 1 column 42"},
        {R"(["m","d","t",null,null,null,[],])", "error: trailing comma at line 1 column 32"},
        {R"({"key":"m","task_type":"t","files":[]})",
         "error: missing field `dir` at line 1 column 38"},
        {R"({"dir":"d","task_type":"t"})", "error: missing field `key` at line 1 column 27"},
        {R"({"key":"m","dir":"d","task_type":"t","files":[],"quantized":1})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 61"},
        {R"({"key":"m","dir":5,"task_type":"t","files":[]})",
         "error: invalid type: integer `5`, expected path string at line 1 column 18"},
        {R"({"key":"m","dir":null,"task_type":"t","files":[]})",
         "error: invalid type: null, expected path string at line 1 column 21"},
        {R"({"key":"m","dir":"d","task_type":"t","files":null})",
         "error: invalid type: null, expected a sequence at line 1 column 49"},
        {R"({"key":"m","dir":"d","task_type":"t","files":[3]})",
         "error: invalid type: integer `3`, expected a string at line 1 column 47"},
        {R"({"key":"m","dir":"d","task_type":"t","files":[],"context_tokens":-1})",
         "error: invalid value: integer `-1`, expected u32 at line 1 column 67"},
        {R"({"key":"m","dir":"d","task_type":"t","files":[],"context_tokens":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 75"},
        {R"({"key":"m","dir":"d","task_type":"t","files":[],"context_tokens":1.5})",
         "error: invalid type: floating point `1.5`, expected u32 at line 1 column 68"},
        {R"({"key":"m","key":"m"})", "error: duplicate field `key` at line 1 column 16"},
        {R"({"key":"m","dir":"d","task_type":"t","files":[],"runner":{"a":[]}})", k_bare_spec},
        {"[]",
         "error: invalid length 0, expected struct ModelSpec with 9 elements at line 1 column 2"},
        {"true",
         "error: invalid type: boolean `true`, expected struct ModelSpec at line 1 column 4"},
    };
    // EXPECT instead of ASSERT lets the loop go on after a mismatch, and the streamed input tells
    // which row it was.
    for (const auto& c : cases)
        EXPECT_EQ(read_as<ModelSpec>(c.input), c.expected) << c.input;
}

// `write_model_spec` appends to a string the caller owns and reports failure through its result. A
// bare spec, a spec with its optional fields set, and a path that JSON text cannot carry are tried
// in turn.
TEST(ModelSpecRecord, WriterAndItsOneFailure) {
    // The values are positional, so they must follow the order in which the struct declares its
    // fields, ending with `files`, the context tokens and the edge settings. Neighbours of the
    // same type could be swapped without a compile error; the text comparison below is what would
    // notice.
    ModelSpec spec{"m",          "d", "t",          std::nullopt, std::nullopt,
                   std::nullopt, {},  std::nullopt, std::nullopt};
    std::string out;
    ASSERT_TRUE(write_model_spec(out, spec));
    EXPECT_EQ(out, k_bare_spec);

    // The optional fields have values here, so the round trip shows a field that the writer or the
    // reader drops. The bare spec could not show that, because a lost optional field reads back as
    // unset anyway.
    ModelSpec full{"llama", "/models/llama",          "chat", "llama.cpp",        "gguf",
                   true,    {"a.gguf", "sub/b.json"}, 8192,   DudoModelSettings{}};
    // The limit is either one number or a map by use case; the typed 256 selects the number form.
    full.dudo->max_new_tokens = MaxNewTokens{std::uint64_t{256}};
    expect_round_trip(full);

    ModelSpec bad = spec;
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here the string ends right after it,
    // so the path is malformed. The escape has to stay last in the literal: a hex escape swallows
    // the hex digits behind it, so a following letter from a to f would change the byte.
    bad.dir = "/models/caf\xE9";
    // Starts non-empty so that a failed write can be seen to leave no trace. `key` comes before
    // `dir` in the text, so a writer that appended as it went would already have added an opening
    // brace and the key when the path fails.
    std::string untouched = "prefix";
    auto r = write_model_spec(untouched, bad);
    ASSERT_FALSE(r);
    // No line or column follows the message, since a failure to write has no input text to point
    // into.
    EXPECT_EQ(r.error().chain_text(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(untouched, "prefix");
    // The enclosing writer returns its text instead of appending it, and must hand on the failure
    // of the nested spec rather than return half a record.
    EXPECT_FALSE(write_trial_spec(TrialSpec{bad, json::Value()}));
}

// `sample` is any JSON value and is required. A null there is a value that was given, and an
// absent key is an error, unlike the optional fields of `ModelSpec`, where both read the same.
TEST(TrialSpecRecord, SampleIsAValueEvenWhenNull) {
    const std::string bare = k_bare_spec;
    auto with_null = read_trial_spec(R"({"spec":)" + bare + R"(,"sample":null})");
    // The result is dereferenced below and its spec is reused for `trial`, so a failed read has to
    // end the test here.
    ASSERT_TRUE(with_null) << with_null.error().chain_text();
    EXPECT_TRUE(with_null->sample.is_null());
    // `message_of` drops the position, which would otherwise change with the length of
    // `k_bare_spec`.
    EXPECT_EQ(testing::message_of(read_trial_spec(R"({"spec":)" + bare + "}")),
              "missing field `sample`");
    // The array form with the spec alone stops at index 1, the place of `sample`, so the reported
    // length is 1.
    EXPECT_EQ(testing::message_of(read_trial_spec("[" + bare + "]")),
              "invalid length 1, expected struct TrialSpec with 2 elements");

    // The literal is valid JSON, so the parse result is dereferenced unchecked. It mixes 1 and 2.5
    // on purpose for the text comparison below: an integer that came back as 1.0 would fail it.
    TrialSpec trial{with_null->spec, *json::parse_json_text(R"({"text":"hi","n":[1,2.5]})")};
    auto text = write_trial_spec(trial);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"spec":)" + bare + R"(,"sample":{"text":"hi","n":[1,2.5]}})");
    auto back = read_trial_spec(*text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == trial);
}

// ---- edge settings
// --------------------------------------------------------------------------------

TEST(DudoSettingsRecord, ReadingCases) {
    // The text of settings with nothing set. `sizing` does not appear because it is left out when
    // unset, while the other four fields are written as null.
    constexpr const char* k_none =
        R"({"contextTokens":null,"maxNewTokens":null,"sampling":null,"maxInputChars":null})";
    // The limit fits neither of its forms, number or map, and the message does not say why: -1,
    // 1.5, a quoted 512 and a map with a bad entry fail with the same words and differ just in the
    // column.
    constexpr const char* k_untagged =
        "data did not match any variant of untagged enum MaxNewTokens";
    // Like every failure of a value's own reader, the mismatch is placed behind the enclosing
    // record's closing brace.
    const auto untagged = [&](int column) {
        // For example `{"maxNewTokens":-1}` is 19 characters long, so its row passes 19 although
        // the -1 ends at 18. A plain number field is placed at the value instead: 4294967296 under
        // `contextTokens` ends at column 27 and is reported there.
        return std::string("error: ") + k_untagged + " at line 1 column " + std::to_string(column);
    };
    // At the top level the names are camelCase, so `max_new_tokens` is skipped as unknown. Inside
    // `sizing` both spellings are read and count as one field, which makes `mediumMaxWork` beside
    // `medium_max_work` a duplicate; camelCase is written back. In the use-case map a repeated key
    // is no error: `chat` given as 1024 and then 2048 keeps 2048, and the keys come out sorted. An
    // array may stop early, as `[4096]` does, but a sixth element is refused.
    const struct {
        const char* input;
        // Owns its text, because `untagged` returns a temporary string and a pointer into it would
        // dangle as soon as the table is built.
        std::string expected;
    } cases[] = {
        {"{}", k_none},
        {"[]", k_none},
        {R"({"maxNewTokens":null})", k_none},
        {R"({"max_new_tokens":64,"context_tokens":5,"top_k":1})", k_none},
        {R"({"maxNewTokens":512})",
         R"({"contextTokens":null,"maxNewTokens":512,"sampling":null,"maxInputChars":null})"},
        {R"({"maxNewTokens":0})",
         R"({"contextTokens":null,"maxNewTokens":0,"sampling":null,"maxInputChars":null})"},
        {R"({"maxNewTokens":18446744073709551615})",
         R"({"contextTokens":null,"maxNewTokens":18446744073709551615,"sampling":null,)"
         R"("maxInputChars":null})"},
        {R"({"maxNewTokens":{"summary":256,"chat":1024,"chat":2048}})",
         R"({"contextTokens":null,"maxNewTokens":{"chat":2048,"summary":256},"sampling":null,)"
         R"("maxInputChars":null})"},
        {R"({"maxNewTokens":{}})",
         R"({"contextTokens":null,"maxNewTokens":{},"sampling":null,"maxInputChars":null})"},
        {R"({"maxNewTokens":-1})", untagged(19)},
        {R"({"maxNewTokens":1.5})", untagged(20)},
        {R"({"maxNewTokens":"512"})", untagged(22)},
        {R"({"maxNewTokens":[512]})", untagged(22)},
        {R"({"maxNewTokens":true})", untagged(21)},
        {R"({"maxNewTokens":{"chat":"long"}})", untagged(32)},
        {R"({"maxNewTokens":{"chat":-3}})", untagged(28)},
        {R"({"contextTokens":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"sampling":{"topK":-1}})",
         "error: invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"sampling":{"temperature":1}})",
         R"({"contextTokens":null,"maxNewTokens":null,"sampling":{"temperature":1.0,"topK":null,)"
         R"("topP":null,"repeatPenalty":null},"maxInputChars":null})"},
        {R"({"sampling":{}})",
         R"({"contextTokens":null,"maxNewTokens":null,"sampling":{"temperature":null,"topK":null,)"
         R"("topP":null,"repeatPenalty":null},"maxInputChars":null})"},
        {R"({"sampling":{"topP":0.1}})",
         R"({"contextTokens":null,"maxNewTokens":null,"sampling":{"temperature":null,"topK":null,)"
         R"("topP":0.1,"repeatPenalty":null},"maxInputChars":null})"},
        {R"({"sampling":3})",
         "error: invalid type: integer `3`, expected struct DudoSampling at line 1 column 13"},
        {R"({"sizing":{"work_per_output_token":2.5,"short_max_work":100}})",
         R"({"contextTokens":null,"maxNewTokens":null,"sampling":null,"maxInputChars":null,)"
         R"("sizing":{"workPerOutputToken":2.5,"shortMaxWork":100,"mediumMaxWork":null}})"},
        {R"({"sizing":{"workPerOutputToken":2.5,"shortMaxWork":100}})",
         R"({"contextTokens":null,"maxNewTokens":null,"sampling":null,"maxInputChars":null,)"
         R"("sizing":{"workPerOutputToken":2.5,"shortMaxWork":100,"mediumMaxWork":null}})"},
        {R"({"sizing":{"mediumMaxWork":1,"medium_max_work":2}})",
         "error: duplicate field `mediumMaxWork` at line 1 column 46"},
        {R"({"sizing":{"short_max_work":1,"shortMaxWork":2}})",
         "error: duplicate field `shortMaxWork` at line 1 column 44"},
        {R"({"sizing":[1.5]})",
         R"({"contextTokens":null,"maxNewTokens":null,"sampling":null,"maxInputChars":null,)"
         R"("sizing":{"workPerOutputToken":1.5,"shortMaxWork":null,"mediumMaxWork":null}})"},
        {R"({"sizing":[1.5,1,2,3]})", "error: trailing characters at line 1 column 20"},
        {R"({"sizing":{"shortMaxWork":-4}})",
         "error: invalid value: integer `-4`, expected u64 at line 1 column 28"},
        {R"({"sizing":true})",
         "error: invalid type: boolean `true`, expected struct DudoSizing at line 1 column 14"},
        {R"({"sizing":null})", k_none},
        {"[4096]",
         R"({"contextTokens":4096,"maxNewTokens":null,"sampling":null,"maxInputChars":null})"},
        {"[1,2,null,4,null,6]", "error: trailing characters at line 1 column 18"},
        {R"({"maxInputChars":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 19"},
        {"null", "error: invalid type: null, expected struct DudoModelSettings at line 1 column 4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_as<DudoModelSettings>(c.input), c.expected) << c.input;
}

TEST(DudoSettingsRecord, OwnReadersAndWriter) {
    // One reader over two values in a row. The first call has to skip the leading blank, take
    // `null` and stop there, so that the second call starts at the object.
    json::Reader r(R"( null {"temperature":0.7})");
    auto none = read_dudo_sampling(r);
    ASSERT_TRUE(none);
    // The result wraps an optional. The check above shows that reading succeeded, this one that
    // `null` gave no sampling.
    EXPECT_FALSE(*none);
    auto sampling = read_dudo_sampling(r);
    ASSERT_TRUE(sampling);
    // Compared with a float literal, because 0.7 as a double is a different number from 0.7
    // rounded to float.
    EXPECT_EQ((*sampling)->temperature, 0.7f);

    // Unlike sampling above, the whole settings record refuses null when read by itself. A null
    // `dudo` is accepted inside `ModelSpec` because the field there is optional.
    json::Reader n("null");
    EXPECT_EQ(read_dudo_model_settings(n).error().chain_text(),
              "invalid type: null, expected struct DudoModelSettings at line 1 column 4");

    DudoModelSettings s;
    s.context_tokens = 4096;
    // The map form of the limit, the counterpart to the single number used in the model spec test.
    s.max_new_tokens = MaxNewTokens{MaxNewTokens::PerUseCase{{"chat", 1024}}};
    s.sampling = DudoSampling{0.7f, 40, 0.95f, 1.1f};
    s.max_input_chars = 20000;
    s.sizing = DudoSizing{2.5, 100, 1000};
    // The leading x must still be there afterwards, which shows that the writer appends and does
    // not clear the string.
    std::string out = "x";
    write_dudo_model_settings(out, s);
    // The floats are written with the few digits that identify them as floats, 0.7 and 0.95.
    // Widening them to double first would give longer text such as 0.699999988. `sizing` comes
    // last and is present because it was set.
    EXPECT_EQ(
        out, R"(x{"contextTokens":4096,"maxNewTokens":{"chat":1024},"sampling":{"temperature":0.7,)"
             R"("topK":40,"topP":0.95,"repeatPenalty":1.1},"maxInputChars":20000,)"
             R"("sizing":{"workPerOutputToken":2.5,"shortMaxWork":100,"mediumMaxWork":1000}})");
    expect_round_trip(s);
    // Default settings produce no `sizing` key, so this also checks that the absent key reads back
    // as unset.
    expect_round_trip(DudoModelSettings{});
}

// ---- registry model configuration
// ----------------------------------------------------------------

constexpr const char* k_slm_m =
    R"([{"modelId":"m","modelVersion":"","taskType":"","inferenceFramework":null,)"
    R"("inferenceKind":null,"modelType":null,"modelUrl":"","modelRepoId":null,"quantized":null,)"
    R"("quantization":null,"maxTokens":null,"sizeBytes":null,"requiredFiles":[],"sample":null,)"
    R"("usecases":null,"maxInputTokens":null,"sampleLatencyBudgetMs":null,"dudo":null}])";

// Gives a table row the same kind of string as `read_as`, but goes through `read_slm_config`,
// which works on a reader and not on a text.
std::string slm(std::string_view input) {
    json::Reader r(input);
    auto list = read_slm_config(r);
    if (!list) return "error: " + list.error().chain_text();
    // Reading the list and judging what follows it are separate steps. The failure of this second
    // step is held by the reader, so it is fetched with `take_error()` and not from `list`.
    if (!r.finish()) return "error: " + r.take_error().chain_text();
    return json::to_json_text(*list, json::Layout::Compact);
}

// `modelId` is the one field an entry cannot do without: `["m"]` is a complete entry, and an empty
// array fails at index 0. Absent strings become empty and an absent file list becomes `[]`, yet an
// explicit null for either is refused. Names are case sensitive, so `modelID` is skipped as
// unknown and `modelId` is then missing. A repeated key is a duplicate even if its first value was
// null.
TEST(SlmConfigRecord, ReadingCases) {
    // `maxTokens` takes integers by how they are written: 512.0 and 5e2 are whole numbers but
    // count as floating point and fail. 18446744073709551616 is 2^64, one past the u64 range, so
    // it is read as floating point too and the message shows it rounded. A map in place of the
    // list is refused at column 0, before its brace is consumed, whereas null is consumed first
    // and gives column 4.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"[]", "[]"},
        {R"([{"modelId":"m"}])", k_slm_m},
        {R"([["m"]])", k_slm_m},
        {"[[]]",
         "error: invalid length 0, expected struct SlmConfig with 18 elements at line 1 column 3"},
        {R"([["m","2","t",null]])",
         R"([{"modelId":"m","modelVersion":"2","taskType":"t","inferenceFramework":null,)"
         R"("inferenceKind":null,"modelType":null,"modelUrl":"","modelRepoId":null,"quantized":null,)"
         R"("quantization":null,"maxTokens":null,"sizeBytes":null,"requiredFiles":[],"sample":null,)"
         R"("usecases":null,"maxInputTokens":null,"sampleLatencyBudgetMs":null,"dudo":null}])"},
        {R"([["m","1","t",null,null,null,"u",null,null,null,null,null,[],null,null,null,null,null,1]])",
         "error: trailing characters at line 1 column 87"},
        {R"([{"modelId":"m","modelVersion":null}])",
         "error: invalid type: null, expected a string at line 1 column 35"},
        {R"([{"modelId":"m","sample":null,"dudo":null,"usecases":null}])", k_slm_m},
        {R"([{"modelId":"m","requiredFiles":null}])",
         "error: invalid type: null, expected a sequence at line 1 column 36"},
        {R"([{"modelId":"m","extra":{"a":[1,{"b":null}]}}])", k_slm_m},
        {R"([{"modelID":"m"}])", "error: missing field `modelId` at line 1 column 16"},
        {R"([{"modelId":"m","modelType":null,"modelType":"x"}])",
         "error: duplicate field `modelType` at line 1 column 44"},
        {R"([{"modelId":"m","modelId":"m"}])",
         "error: duplicate field `modelId` at line 1 column 25"},
        {R"([{"modelId":"m","maxTokens":512.0}])",
         "error: invalid type: floating point `512.0`, expected u64 at line 1 column 33"},
        {R"([{"modelId":"m","maxTokens":5e2}])",
         "error: invalid type: floating point `500.0`, expected u64 at line 1 column 31"},
        {R"([{"modelId":"m","maxTokens":-1}])",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 30"},
        {R"([{"modelId":"m","maxTokens":"512"}])",
         "error: invalid type: string \"512\", expected u64 at line 1 column 33"},
        {R"([{"modelId":"m","maxTokens":18446744073709551616}])",
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
         "column 48"},
        {R"([{"modelId":"m","quantized":"true"}])",
         "error: invalid type: string \"true\", expected a boolean at line 1 column 34"},
        {"[null]", "error: invalid type: null, expected struct SlmConfig at line 1 column 5"},
        {"{}", "error: invalid type: map, expected a sequence at line 1 column 0"},
        {"null", "error: invalid type: null, expected a sequence at line 1 column 4"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {R"([{"modelId":"m"},])", "error: trailing comma at line 1 column 18"},
        {R"([{"modelId":"m","requiredFiles":[{"type":"onnx"}]}])",
         "error: missing field `name` at line 1 column 48"},
        {R"([{"modelId":"m","dudo":{"maxNewTokens":"x"}}])",
         "error: data did not match any variant of untagged enum MaxNewTokens at line 1 column 43"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(slm(c.input), c.expected) << c.input;
}

// A field that was dropped or mixed up would change the text. The largest u64 in `sizeBytes` must
// not pass through a double, and a latency budget of 0 must stay 0 and not turn into null.
TEST(SlmConfigRecord, FullRecordKeepsEveryValue) {
    // The second required file uses the short array form and comes out as a full object. The bare
    // second entry checks that nothing of the first one leaks into it.
    const std::string input =
        R"([{"modelId":"m","modelVersion":"2","taskType":"chat","inferenceFramework":"llama.cpp",)"
        R"("inferenceKind":"gguf","modelType":"llm","modelUrl":"https://hub/m","modelRepoId":"o/m",)"
        R"("quantized":true,"quantization":"q4","maxTokens":512,"sizeBytes":18446744073709551615,)"
        R"("requiredFiles":[{"type":"gguf","name":"m.gguf","md5":null,"sha256":"ab"},["t","n"]],)"
        R"("sample":{"messages":[{"role":"user","content":"hi"}]},"usecases":["chat"],)"
        R"("maxInputTokens":2048,"sampleLatencyBudgetMs":0,"dudo":{"contextTokens":4096}},)"
        R"({"modelId":"m"}])";
    // `k_slm_m` is a whole list, so `substr(1)` removes its opening bracket. What remains is the
    // second entry and the bracket that closes the joined list.
    const std::string expected =
        R"([{"modelId":"m","modelVersion":"2","taskType":"chat","inferenceFramework":"llama.cpp",)"
        R"("inferenceKind":"gguf","modelType":"llm","modelUrl":"https://hub/m","modelRepoId":"o/m",)"
        R"("quantized":true,"quantization":"q4","maxTokens":512,"sizeBytes":18446744073709551615,)"
        R"("requiredFiles":[{"type":"gguf","name":"m.gguf","md5":null,"sha256":"ab"},)"
        R"({"type":"t","name":"n","md5":null,"sha256":null}],)"
        R"("sample":{"messages":[{"role":"user","content":"hi"}]},"usecases":["chat"],)"
        R"("maxInputTokens":2048,"sampleLatencyBudgetMs":0,"dudo":{"contextTokens":4096,)"
        R"("maxNewTokens":null,"sampling":null,"maxInputChars":null}},)" +
        std::string(k_slm_m).substr(1);
    EXPECT_EQ(slm(input), expected);
}

// ---- files of a model
// -----------------------------------------------------------------------------

std::string required(std::string_view input) {
    // Ends once the list has been read, without the `finish()` step that `slm` has, so the rows
    // concern the list itself.
    json::Reader r(input);
    auto list = read_required_file_list(r);
    if (!list) return "error: " + list.error().chain_text();
    return json::to_json_text(*list, json::Layout::Compact);
}

// `name` is required, while `type` defaults to an empty string. The length in a failure is the
// index of the first element that could not be filled, not the number given: for `[[]]` the type
// at index 0 is defaulted and the name at index 1 is missing, hence `invalid length 1`, the same
// as for `[["onnx"]]`.
TEST(RequiredFileRecord, NamesAreKeptAsData) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"([{"name":"model.onnx"}])",
         R"([{"type":"","name":"model.onnx","md5":null,"sha256":null}])"},
        {R"([{"type":"onnx"}])", "error: missing field `name` at line 1 column 16"},
        {R"([{"type":null,"name":"n"}])",
         "error: invalid type: null, expected a string at line 1 column 13"},
        {R"([["onnx","model.onnx"]])",
         R"([{"type":"onnx","name":"model.onnx","md5":null,"sha256":null}])"},
        {"[[]]",
         "error: invalid length 1, expected struct RequiredFile with 4 elements at line 1 column "
         "3"},
        {R"([["onnx"]])",
         "error: invalid length 1, expected struct RequiredFile with 4 elements at line 1 column "
         "9"},
        {R"([["a","b","c","d","e"]])", "error: trailing characters at line 1 column 19"},
        {R"([{"name":"a","name":"b"}])", "error: duplicate field `name` at line 1 column 19"},
        {"[]", "[]"},
        {"null", "error: invalid type: null, expected a sequence at line 1 column 4"},
        {"[5]",
         "error: invalid type: integer `5`, expected struct RequiredFile at line 1 column 2"},
        // Hostile names are data at this level; whoever makes a path of them checks them.
        {R"([{"name":"../../etc/passwd"},{"name":"/abs"},{"name":"a/../b"}])",
         R"([{"type":"","name":"../../etc/passwd","md5":null,"sha256":null},)"
         R"({"type":"","name":"/abs","md5":null,"sha256":null},)"
         R"({"type":"","name":"a/../b","md5":null,"sha256":null}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(required(c.input), c.expected) << c.input;
}

// Sample record for the golden text and the round trip. It holds two files, one with a digest and
// one without, and leaves `inference_kind` unset, so both the value and the null form of an
// optional field get written.
CachedModelMeta one_file_meta() {
    CachedModelMeta m;
    m.model_id = "m";
    m.model_version = "1";
    m.task_type = "seqcls";
    m.inference_framework = "onnx";
    m.quantized = false;
    m.size_bytes = 1234;
    m.files = {CachedFile{"model.onnx", "0cc175b9c0f1b6a831c399e269772661"},
               CachedFile{"tokenizer.json", std::nullopt}};
    // A fixed time as text, so the expected bytes stay the same from run to run. The field is not
    // checked as a time; other cases here store just `x` in it.
    m.verified_at = "2025-01-31T08:05:09.123456+00:00";
    return m;
}

// Compares the exact bytes of the stored form: two-space indentation, nulls written out, fields in
// a fixed order and no newline after the last brace. A change in layout fails here even if the
// record would still read back equal.
TEST(CachedModelRecord, GoldenBytes) {
    EXPECT_EQ(write_cached_model_meta(one_file_meta()), R"({
  "modelId": "m",
  "modelVersion": "1",
  "taskType": "seqcls",
  "inferenceFramework": "onnx",
  "inferenceKind": null,
  "quantized": false,
  "sizeBytes": 1234,
  "files": [
    {
      "name": "model.onnx",
      "md5": "0cc175b9c0f1b6a831c399e269772661"
    },
    {
      "name": "tokenizer.json",
      "md5": null
    }
  ],
  "verifiedAt": "2025-01-31T08:05:09.123456+00:00"
})");
    CachedModelMeta bare;
    bare.model_id = "m";
    bare.model_version = "1";
    bare.task_type = "t";
    bare.verified_at = "x";
    // An empty list stays on one line as `[]`, which together with nine fields and two braces
    // gives the eleven lines.
    const std::string eleven_lines = R"({
  "modelId": "m",
  "modelVersion": "1",
  "taskType": "t",
  "inferenceFramework": null,
  "inferenceKind": null,
  "quantized": null,
  "sizeBytes": null,
  "files": [],
  "verifiedAt": "x"
})";
    EXPECT_EQ(write_cached_model_meta(bare), eleven_lines);
    // The reader must accept the indented form that the writer produces; the table of reading
    // cases uses compact texts.
    auto back = read_cached_model_meta(eleven_lines);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == bare);
    expect_round_trip(one_file_meta());
}

// Here `files` is required along with the four strings. With several fields missing, the first in
// field order is named: the row without `modelVersion` and `files` reports `modelVersion`.
TEST(CachedModelRecord, ReadingCases) {
    constexpr const char* k_bare =
        R"({"modelId":"m","modelVersion":"1","taskType":"t","inferenceFramework":null,)"
        R"("inferenceKind":null,"quantized":null,"sizeBytes":null,"files":[],"verifiedAt":"x"})";
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":[],"verifiedAt":"x"})",
         k_bare},
        {R"(["m","1","t",null,null,null,null,[],"x"])", k_bare},
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":[]})",
         "error: missing field `verifiedAt` at line 1 column 60"},
        {R"({"modelId":"m","taskType":"t","verifiedAt":"x"})",
         "error: missing field `modelVersion` at line 1 column 47"},
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":[],"verifiedAt":"x","sizeBytes":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 91"},
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":[],"verifiedAt":"x","sizeBytes":null})",
         k_bare},
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":null,"verifiedAt":"x"})",
         "error: invalid type: null, expected a sequence at line 1 column 61"},
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":[{"md5":"x"}],"verifiedAt":"x"})",
         "error: missing field `name` at line 1 column 69"},
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":[5],"verifiedAt":"x"})",
         "error: invalid type: integer `5`, expected struct CachedFile at line 1 column 59"},
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":[[]],"verifiedAt":"x"})",
         "error: invalid length 0, expected struct CachedFile with 2 elements at line 1 column 60"},
        {R"({"modelId":"m","modelVersion":"1","taskType":"t","files":[["a"]],"verifiedAt":"x"})",
         R"({"modelId":"m","modelVersion":"1","taskType":"t","inferenceFramework":null,)"
         R"("inferenceKind":null,"quantized":null,"sizeBytes":null,"files":[{"name":"a","md5":null}],)"
         R"("verifiedAt":"x"})"},
        {R"({"modelId":"m","modelId":"m"})",
         "error: duplicate field `modelId` at line 1 column 24"},
        {R"({"runner":[1],"modelId":"m","modelVersion":"1","taskType":"t","files":[],"verifiedAt":"x"})",
         k_bare},
        {R"(["m","1","t"])",
         "error: invalid length 7, expected struct CachedModelMeta with 9 elements at line 1 "
         "column 13"},
        {R"(["m","1"])",
         "error: invalid length 2, expected struct CachedModelMeta with 9 elements at line 1 "
         "column 9"},
        {R"(["m","1","t",null,null,null,null,[]])",
         "error: invalid length 8, expected struct CachedModelMeta with 9 elements at line 1 "
         "column 36"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
        {"\"m\"",
         "error: invalid type: string \"m\", expected struct CachedModelMeta at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = read_cached_model_meta(c.input);
        // The record's own writer indents, so the generic compact writer is used to compare
        // against one-line texts.
        const std::string got =
            r ? json::to_json_text(*r, json::Layout::Compact) : "error: " + r.error().chain_text();
        EXPECT_EQ(got, c.expected) << c.input;
    }
    // `k_bare` is known to read from the table above, so the result is dereferenced directly.
    const std::string bare_text = write_cached_model_meta(*read_cached_model_meta(k_bare));
    // Shows that `read_cached_model_meta` itself checks for text behind the record, with no
    // separate `finish()` by the caller. The position is dropped, as it would depend on the
    // indented layout.
    EXPECT_EQ(testing::message_of(read_cached_model_meta(bare_text + "{}")), "trailing characters");
}

}  // namespace
}  // namespace quil::records
