// The small records against one table: each row is an input text and either the record it
// reads as (written back compact) or the exact message with its position.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "records/accelerator.hpp"
#include "records/fields.hpp"
#include "records/status_parts.hpp"

namespace quil::records {
namespace {

// One case of the table. The texts are strings and not pointers because some expected messages are
// put together with `k_variants`.
struct Row {
    const char* what;  // the reader
    std::string input;
    std::string expected;  // compact text of what was read, or "error: " and the message
};

// The record is written back instead of being compared field by field, so defaults that were
// filled in and keys that were dropped become visible in one string. `T` may also be an optional
// or a vector of a record.
template <class T>
std::string read_as(std::string_view input) {
    auto r = json::read_json<T>(input);
    if (!r) return "error: " + r.error().chain_text();
    return json::to_json_text(*r, json::Layout::Compact);
}

// The word has a reader of its own that works on a `json::Reader`, so it does not go through
// `read_as`.
std::string accelerator_word(std::string_view input) {
    json::Reader reader(input);
    auto r = read_accelerator_word(reader);
    if (!r) return "error: " + r.error().chain_text();
    // Gives the enum's number, not its name. The rows expect 2 for `coreml` and 3 for `cpu`, so
    // reordering the enumerators breaks them.
    return std::to_string(static_cast<int>(*r));
}

// Maps the reader's name in a row to a concrete type. A new kind of row needs a line here as well
// as its entries in `k_rows`.
std::string run(const Row& row) {
    // A view makes the comparisons below go by content; `==` between two `const char*` would
    // compare addresses.
    const std::string_view w = row.what;
    // Read as an optional, so that `null` means no refusal and is written back as `null`. Inside
    // the record, `code` and `unfit` have defaults but do not accept null.
    if (w == "refusal") return read_as<std::optional<Refusal>>(row.input);
    // Both strings default to empty, so `{}` and `["m1"]` are complete entries, but a null `until`
    // is refused.
    if (w == "blocked") return read_as<std::vector<BlockedModel>>(row.input);
    // A phase is a bare word or an object with that word as its single key and null as the value;
    // both are written back as the bare word. Words are case sensitive, so `Boot` is unknown.
    if (w == "phase") return read_as<Phase>(row.input);
    // The five optional fields may be missing from an object but not from an array: eight elements
    // fail with `invalid length 8`, and nine are needed even if the last five are null.
    // `contextTokens` ends at 4294967295, the largest u32.
    if (w == "models") return read_as<std::vector<ModelStatus>>(row.input);
    // Unlike `ModelStatus`, an array may stop early here because the fields have defaults:
    // `["m","ready","cpu"]` leaves an empty task type and null context tokens.
    if (w == "public") return read_as<std::vector<PublicModel>>(row.input);
    // `modelVersion` is not a field of this record, so it is skipped on reading and does not
    // appear in the output.
    if (w == "unfit") return read_as<std::vector<UnfitModel>>(row.input);
    if (w == "variant") return read_as<RuntimeVariant>(row.input);
    // `ep` selects the kind and may come after the other keys. `cuda` and `directml` need a
    // `device`; for `coreml` a given device is dropped. In the array form the kind is taken off
    // first and the rest is counted from there, so `["cuda"]` reports length 0, not 1.
    if (w == "accelerator") return read_as<Accelerator>(row.input);
    if (w == "word") return accelerator_word(row.input);
    // The three fields are required and `vramMb` must be written as a non-negative integer. 2^64
    // and even -0 count as floating point and get a type error, while 1e400 does not fit a double
    // and fails earlier, as a number out of range.
    if (w == "gpu") return read_as<GpuCompute>(row.input);
    // `max_abs_err` may be null but its key must be present, whereas a missing `error` simply
    // reads as null. The array form needs its six elements, `error` included. Whole numbers are
    // accepted for `ms` and written back with a fraction, 3 as 3.0.
    if (w == "probe") return read_as<ProbeResult>(row.input);
    if (w == "probes") return read_as<std::vector<ProbeResult>>(row.input);
    // The two times may be missing from an object, but `use_gpu` and `reason` may not. A second
    // value behind the record is refused, because the text must hold exactly one.
    if (w == "trial") return read_as<TrialResult>(row.input);
    // Matches no expected text in the table, so a misspelled reader name fails its row instead of
    // passing unnoticed.
    return "unknown reader";
}

// What an empty object and an empty array both read as: the code becomes an empty string, `unfit`
// an empty list and the rest null.
constexpr const char* k_empty_refusal =
    R"({"code":"","rule":null,"modelId":null,"candidatesTried":null,"detail":null,"unfit":[]})";
// A list with one model whose optional fields are null. Rows that leave these fields out, give
// them as null or use the array form must end in this same text.
constexpr const char* k_model_m =
    R"([{"modelId":"m","modelVersion":"1","taskType":"t","status":"ready","runner":null,)"
    R"("accelerator":null,"sampleMs":null,"failure":null,"contextTokens":null}])";
// The tail of the unknown-variant message, shared by the runtime variant and by the `ep` word of
// an accelerator, so the order of the names matters for both.
constexpr const char* k_variants = "`cuda`, `directml`, `coreml`, `cpu`";

// The strings are built at program start, before the tests run; the pieces they use are
// `constexpr` and so are ready by then. Columns count the characters of the input from 1. An
// unknown word is reported at its closing quote: `"gpu"` gives column 5. Where a variant or phase
// starts with neither a quote nor a brace, the position is its first character instead, so a null
// `variant` behind the 21 characters `{"ok":true,"variant":` gives column 22.
const Row k_rows[] = {
    // Refusal
    {"refusal", "null", "null"},
    {"refusal", "{}", k_empty_refusal},
    {"refusal", "[]", k_empty_refusal},
    {"refusal", R"(["c","r"])",
     R"({"code":"c","rule":"r","modelId":null,"candidatesTried":null,"detail":null,"unfit":[]})"},
    {"refusal", R"({"code":"x","detail":{"b":[1,{"c":2.5}],"a":null}})",
     R"({"code":"x","rule":null,"modelId":null,"candidatesTried":null,)"
     R"("detail":{"b":[1,{"c":2.5}],"a":null},"unfit":[]})"},
    {"refusal", R"({"unfit":[{"modelId":"m","modelVersion":"1","reason":"big"}],"rule":null})",
     R"({"code":"","rule":null,"modelId":null,"candidatesTried":null,"detail":null,)"
     R"("unfit":[{"modelId":"m","reason":"big"}]})"},
    {"refusal", R"({"unfit":null})",
     "error: invalid type: null, expected a sequence at line 1 column 13"},
    {"refusal", R"({"code":"a","code":"b"})", "error: duplicate field `code` at line 1 column 18"},
    {"refusal", R"({"candidatesTried":-1})",
     "error: invalid value: integer `-1`, expected u64 at line 1 column 21"},
    {"refusal", "5",
     "error: invalid type: integer `5`, expected struct Refusal at line 1 column 1"},
    {"refusal", R"({"code":null})",
     "error: invalid type: null, expected a string at line 1 column 12"},
    // BlockedModel lists
    {"blocked", "[]", "[]"},
    {"blocked", "[{}]", R"([{"modelId":"","until":""}])"},
    {"blocked", R"([["m1"]])", R"([{"modelId":"m1","until":""}])"},
    {"blocked", R"([{"until":"2025-01-31T08:05:09Z","x":[{}],"modelId":"m"}])",
     R"([{"modelId":"m","until":"2025-01-31T08:05:09Z"}])"},
    {"blocked", "null", "error: invalid type: null, expected a sequence at line 1 column 4"},
    {"blocked", "{}", "error: invalid type: map, expected a sequence at line 1 column 0"},
    {"blocked", "[5]",
     "error: invalid type: integer `5`, expected struct BlockedModel at line 1 column 2"},
    {"blocked", R"([{"modelId":"a","modelId":"b"}])",
     "error: duplicate field `modelId` at line 1 column 25"},
    {"blocked", R"([{"until":null}])",
     "error: invalid type: null, expected a string at line 1 column 14"},
    {"blocked", R"([["m","u","x"]])", "error: trailing characters at line 1 column 11"},
    // Phase
    {"phase", R"("boot")", R"("boot")"},
    {"phase", R"({"loading": null})", R"("loading")"},
    {"phase", R"("Boot")",
     "error: unknown variant `Boot`, expected one of `boot`, `downloading`, `loading`, "
     "`sampling`, `running` at line 1 column 6"},
    {"phase", R"({"loading": 1})",
     "error: invalid type: integer `1`, expected unit at line 1 column 13"},
    {"phase", "{}", "error: expected value at line 1 column 2"},
    {"phase", R"({"boot":null,"running":null})", "error: expected value at line 1 column 12"},
    {"phase", "{7:null}", "error: key must be a string at line 1 column 2"},
    {"phase", "null", "error: expected value at line 1 column 1"},
    {"phase", "3", "error: expected value at line 1 column 1"},
    {"phase", "[\"boot\"]", "error: expected value at line 1 column 1"},
    // ModelStatus lists
    {"models", R"([{"modelId":"m","modelVersion":"1","taskType":"t","status":"ready"}])",
     k_model_m},
    {"models",
     R"([{"modelId":"m","modelVersion":"1","taskType":"t","status":"ready","runner":null,)"
     R"("sampleMs":null}])",
     k_model_m},
    {"models", R"([["m","1","t","ready",null,null,null,null,null]])", k_model_m},
    {"models", R"([["m","1","t","ready",null,null,null,null]])",
     "error: invalid length 8, expected struct ModelStatus with 9 elements at line 1 column 42"},
    {"models", R"([["m","1","t","ready",null,null,null,null,null,null]])",
     "error: trailing characters at line 1 column 48"},
    {"models", R"([{"modelId":"m","modelVersion":"1","taskType":"t"}])",
     "error: missing field `status` at line 1 column 50"},
    {"models", R"([{"modelVersion":"1","taskType":"t"}])",
     "error: missing field `modelId` at line 1 column 36"},
    {"models",
     R"([{"modelId":"m","modelVersion":"1","taskType":"t","status":"s","contextTokens":4294967296}])",
     "error: invalid value: integer `4294967296`, expected u32 at line 1 column 89"},
    {"models",
     R"([{"modelId":"m","modelVersion":"1","taskType":"t","status":"s","contextTokens":4294967295}])",
     R"([{"modelId":"m","modelVersion":"1","taskType":"t","status":"s","runner":null,)"
     R"("accelerator":null,"sampleMs":null,"failure":null,"contextTokens":4294967295}])"},
    {"models", R"([{"modelId":"m","modelVersion":"1","taskType":"t","status":"s","sampleMs":-5}])",
     "error: invalid value: integer `-5`, expected u64 at line 1 column 76"},
    {"models", "null", "error: invalid type: null, expected a sequence at line 1 column 4"},
    {"models", "[]", "[]"},
    {"models", "[\"m\"]",
     "error: invalid type: string \"m\", expected struct ModelStatus at line 1 column 4"},
    // PublicModel and UnfitModel lists
    {"public", "[{}]",
     R"([{"modelId":"","status":"","accelerator":null,"taskType":"","contextTokens":null}])"},
    {"public", R"([["m","ready","cpu"]])",
     R"([{"modelId":"m","status":"ready","accelerator":"cpu","taskType":"","contextTokens":null}])"},
    {"public", R"([["m","ready","cpu","t",1,2]])",
     "error: trailing characters at line 1 column 27"},
    {"public", "[7]",
     "error: invalid type: integer `7`, expected struct PublicModel at line 1 column 2"},
    {"unfit", R"([{"modelId":"m","modelVersion":"2","reason":"r"},[]])",
     R"([{"modelId":"m","reason":"r"},{"modelId":"","reason":""}])"},
    {"unfit", "[true]",
     "error: invalid type: boolean `true`, expected struct UnfitModel at line 1 column 5"},
    // RuntimeVariant
    {"variant", R"("coreml")", R"("coreml")"},
    {"variant", R"({"cuda":null})", R"("cuda")"},
    {"variant", R"("gpu")",
     std::string("error: unknown variant `gpu`, expected one of ") + k_variants +
         " at line 1 column 5"},
    {"variant", "false", "error: expected value at line 1 column 1"},
    // Accelerator
    {"accelerator", R"({"ep":"cpu"})", R"({"ep":"cpu"})"},
    {"accelerator", R"({"ep":"coreml","device":3})", R"({"ep":"coreml"})"},
    {"accelerator", R"({"device":1,"ep":"cuda"})", R"({"ep":"cuda","device":1})"},
    {"accelerator", R"({"ep":"directml","x":{"y":[]},"device":4294967295})",
     R"({"ep":"directml","device":4294967295})"},
    {"accelerator", R"(["directml",2])", R"({"ep":"directml","device":2})"},
    {"accelerator", R"(["cpu"])", R"({"ep":"cpu"})"},
    {"accelerator", R"({"ep":"cuda"})", "error: missing field `device` at line 1 column 13"},
    {"accelerator", R"({"device":0})", "error: missing field `ep` at line 1 column 12"},
    {"accelerator", R"({"ep":"CUDA","device":0})",
     std::string("error: unknown variant `CUDA`, expected one of ") + k_variants +
         " at line 1 column 12"},
    {"accelerator", R"({"ep":"cuda","device":-1})",
     "error: invalid value: integer `-1`, expected u32 at line 1 column 25"},
    {"accelerator", R"({"ep":"cuda","device":4294967296})",
     "error: invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
    {"accelerator", R"({"ep":"cuda","device":"0"})",
     "error: invalid type: string \"0\", expected u32 at line 1 column 26"},
    {"accelerator", R"({"ep":1})",
     "error: invalid type: integer `1`, expected variant identifier at line 1 column 7"},
    {"accelerator", R"({"ep":"cpu","ep":"cpu"})",
     "error: duplicate field `ep` at line 1 column 16"},
    {"accelerator", R"({"ep":"cuda","device":1,"device":2})",
     "error: duplicate field `device` at line 1 column 35"},
    {"accelerator", R"(["cuda"])",
     "error: invalid length 0, expected struct variant Accelerator::Cuda with 1 element at line "
     "1 column 8"},
    {"accelerator", R"(["directml"])",
     "error: invalid length 0, expected struct variant Accelerator::Directml with 1 element at "
     "line 1 column 12"},
    {"accelerator", R"(["cuda",0,1])",
     "error: invalid length 2, expected 1 element in sequence at line 1 column 12"},
    {"accelerator", "[]", "error: missing field `ep` at line 1 column 2"},
    {"accelerator", R"("cpu")",
     "error: invalid type: string \"cpu\", expected internally tagged enum Accelerator at line 1 "
     "column 5"},
    {"accelerator", "null",
     "error: invalid type: null, expected internally tagged enum Accelerator at line 1 column 4"},
    // The word under `ep`
    {"word", R"("cpu")", "3"},
    {"word", R"( "coreml")", "2"},
    {"word", R"("c\u0070u")", "3"},
    {"word", R"("CUDA")",
     std::string("error: unknown variant `CUDA`, expected one of ") + k_variants +
         " at line 1 column 6"},
    {"word", R"("Cpu")",
     std::string("error: unknown variant `Cpu`, expected one of ") + k_variants +
         " at line 1 column 5"},
    {"word", R"("")",
     std::string("error: unknown variant ``, expected one of ") + k_variants +
         " at line 1 column 2"},
    {"word", "1",
     "error: invalid type: integer `1`, expected variant identifier at line 1 column 1"},
    {"word", "null", "error: invalid type: null, expected variant identifier at line 1 column 4"},
    {"word", "true",
     "error: invalid type: boolean `true`, expected variant identifier at line 1 column 4"},
    {"word", "{}", "error: invalid type: map, expected variant identifier at line 1 column 0"},
    {"word", "  ", "error: EOF while parsing a value at line 1 column 2"},
    // GpuCompute
    {"gpu", R"({"backend":"metal","vramMb":8192,"device":"M1"})",
     R"({"backend":"metal","vramMb":8192,"device":"M1"})"},
    {"gpu", R"({"backend":"metal","vramMb":-1,"device":"x"})",
     "error: invalid value: integer `-1`, expected u64 at line 1 column 30"},
    {"gpu", R"({"backend":"metal","vramMb":1})",
     "error: missing field `device` at line 1 column 30"},
    {"gpu", R"({"backend":"b","vramMb":18446744073709551615,"device":""})",
     R"({"backend":"b","vramMb":18446744073709551615,"device":""})"},
    {"gpu", R"({"backend":"b","vramMb":18446744073709551616,"device":""})",
     "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
     "44"},
    {"gpu", R"({"backend":"b","vramMb":-0,"device":""})",
     "error: invalid type: floating point `-0.0`, expected u64 at line 1 column 26"},
    {"gpu", R"({"backend":"b","vramMb":1e400,"device":""})",
     "error: number out of range at line 1 column 29"},
    {"gpu", R"(["metal",1])",
     "error: invalid length 2, expected struct GpuCompute with 3 elements at line 1 column 11"},
    {"gpu", R"({"backend":"metal","vramMb":null,"device":"x"})",
     "error: invalid type: null, expected u64 at line 1 column 32"},
    // ProbeResult
    {"probe",
     R"({"ok":true,"variant":"cuda","accelerator":{"ep":"cuda","device":0},"ms":3,)"
     R"("max_abs_err":0.001})",
     R"({"ok":true,"variant":"cuda","accelerator":{"ep":"cuda","device":0},"ms":3.0,)"
     R"("max_abs_err":0.001,"error":null})"},
    {"probe", R"([false,"cpu",["cpu"],1.5,null,"boom"])",
     R"({"ok":false,"variant":"cpu","accelerator":{"ep":"cpu"},"ms":1.5,"max_abs_err":null,)"
     R"("error":"boom"})"},
    {"probe", R"({"ok":true,"variant":"cpu","accelerator":{"ep":"cpu"},"ms":1})",
     "error: missing field `max_abs_err` at line 1 column 61"},
    {"probe", R"({"ok":true,"variant":"gpu"})",
     std::string("error: unknown variant `gpu`, expected one of ") + k_variants +
         " at line 1 column 26"},
    {"probe", R"({"ok":true,"variant":null})", "error: expected value at line 1 column 22"},
    {"probe", R"({"ok":null})",
     "error: invalid type: null, expected a boolean at line 1 column 10"},
    {"probe", R"([true,"cpu",{"ep":"cpu"},1,null])",
     "error: invalid length 5, expected struct ProbeResult with 6 elements at line 1 column 32"},
    {"probes", "{}", "error: invalid type: map, expected a sequence at line 1 column 0"},
    {"probes", "[]", "[]"},
    // TrialResult
    {"trial", R"({"use_gpu":false,"reason":"gpu slower"})",
     R"({"use_gpu":false,"gpu_ms":null,"cpu_ms":null,"reason":"gpu slower"})"},
    {"trial", R"({"use_gpu":true,"gpu_ms":12,"cpu_ms":40.5,"reason":"faster"})",
     R"({"use_gpu":true,"gpu_ms":12.0,"cpu_ms":40.5,"reason":"faster"})"},
    {"trial", R"({"use_gpu":false})", "error: missing field `reason` at line 1 column 17"},
    {"trial", "[false,null,null]",
     "error: invalid length 3, expected struct TrialResult with 4 elements at line 1 column 17"},
    {"trial", "[false,null,null,\"r\",1]", "error: trailing characters at line 1 column 22"},
    {"trial", R"({"use_gpu":false,"reason":"r"} {})",
     "error: trailing characters at line 1 column 32"},
};

TEST(RecordsTable, EachRowReadsOrFailsExactly) {
    for (const Row& row : k_rows) {
        // A mismatch does not stop the loop. The reader's name is printed with the input because
        // the same text, such as `null`, occurs under several readers.
        EXPECT_EQ(run(row), row.expected) << row.what << ": " << row.input;
    }
}

// The depth limit protects values that are built as a tree. A value under an unknown key is passed
// over without being built, so its depth must neither fail the record nor use up the call stack.
TEST(RecordsTable, AnUnknownValueNestedFarBeyondTheLimitIsSkipped) {
    // Opens 100000 arrays and closes them again, valid JSON far deeper than the limit of 128.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The deep value sits between two known fields, so the reader also has to find its exact end
    // and carry on with `unfit`.
    const std::string doc = R"({"code":"c","x":)" + deep + R"(,"unfit":[]})";
    auto r = json::read_json<Refusal>(doc);
    // Prints the failure text if the skip fails, and ends the test before `r` is dereferenced.
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->code, "c");
    // The same depth in a value the record keeps is refused at level 128.
    const std::string kept = R"({"detail":)" + deep + "}";
    // `{"detail":` takes 10 characters and its brace is level 1. The 127th bracket is therefore
    // level 128 and sits at column 10 + 127 = 137, where reading stops.
    EXPECT_EQ(json::read_json<Refusal>(kept).error().chain_text(),
              "recursion limit exceeded at line 1 column 137");
}

}  // namespace
}  // namespace quil::records
