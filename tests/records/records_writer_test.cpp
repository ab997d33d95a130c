// The records' writers: golden bytes of the indented layout and round trips through the reader
// in both layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/accelerator.hpp"
#include "records/fields.hpp"
#include "records/status_parts.hpp"

namespace quil::records {
namespace {

// NaN compares unequal to itself, so a field holding it must be checked with `std::isnan`, not
// with an equality assertion.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// Writes the value and reads the text back as the same type. A failed read is recorded without
// stopping the test and yields a default `T`, so the caller's comparison still runs and no empty
// result is dereferenced. `T` must therefore be default constructible.
template <class T>
T round_trip(const T& value, json::Layout layout) {
    const std::string text = json::to_json_text(value, layout);
    auto back = json::read_json<T>(text);
    EXPECT_TRUE(back) << text << ": " << back.error().chain_text();
    return back ? *back : T{};
}

TEST(RecordWriters, ProbeResultInTheIndentedLayout) {
    // The values are positional, in the same order as the keys below. 12.0 must keep its fraction
    // and 0.0001 must stay in plain decimals.
    const ProbeResult result{true,   RuntimeVariant::Cuda, Accelerator::cuda(0), 12.0,
                             0.0001, std::nullopt};
    std::string out;
    json::Writer w(out, json::Layout::Pretty);
    write_probe_result(w, result);
    EXPECT_EQ(out,
              "{\n"
              "  \"ok\": true,\n"
              "  \"variant\": \"cuda\",\n"
              "  \"accelerator\": {\n"
              "    \"ep\": \"cuda\",\n"
              "    \"device\": 0\n"
              "  },\n"
              "  \"ms\": 12.0,\n"
              "  \"max_abs_err\": 0.0001,\n"
              "  \"error\": null\n"
              "}");
}

// The object is opened and closed by hand, so that each field helper is checked for its own key,
// separator and indentation without a whole record around it.
TEST(RecordWriters, StatusPartsInTheIndentedLayout) {
    std::string out;
    json::Writer w(out, json::Layout::Pretty);
    w.begin_object();
    // An empty list stays on one line as `[]`, while the filled one after it puts each element on
    // its own line.
    json::write_field(w, "blockedModels", std::vector<BlockedModel>{});
    json::write_field(w, "recent", std::vector<std::string>{"a", "b"});
    // An unset optional still writes its key, with null as the value.
    w.field_optional_u64("contextTokens", std::nullopt);
    w.field_optional_string("failure", std::nullopt);
    w.field_optional_u64("sampleMs", 42);
    w.field_bool("oneSlot", false);
    // The largest 32-bit unsigned value, 2^32 - 1, must come out in full digits, not wrapped to
    // -1.
    w.field_u64("n", 4294967295u);
    w.field_f64("value", k_nan);
    // CoreML writes only `ep`; a `device` key appears for kinds that carry an index, as `cuda(0)`
    // does above.
    json::write_field(w, "accelerator", Accelerator::coreml());
    json::write_field(w, "variant", RuntimeVariant::Cpu);
    json::write_field(w, "models", std::vector<BlockedModel>{{"m1", "2025-01-31T08:05:09Z"}});
    w.end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"blockedModels\": [],\n"
              "  \"recent\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"contextTokens\": null,\n"
              "  \"failure\": null,\n"
              "  \"sampleMs\": 42,\n"
              "  \"oneSlot\": false,\n"
              "  \"n\": 4294967295,\n"
              "  \"value\": null,\n"
              "  \"accelerator\": {\n"
              "    \"ep\": \"coreml\"\n"
              "  },\n"
              "  \"variant\": \"cpu\",\n"
              "  \"models\": [\n"
              "    {\n"
              "      \"modelId\": \"m1\",\n"
              "      \"until\": \"2025-01-31T08:05:09Z\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(RecordWriters, CompactForms) {
    // JSON has no infinity, so the infinite `cpu_ms` becomes null, exactly like the unset
    // `gpu_ms`; the text no longer tells the two apart.
    EXPECT_EQ(write_trial_result(
                  {false, std::nullopt, std::numeric_limits<double>::infinity(), "gpu slower"}),
              R"({"use_gpu":false,"gpu_ms":null,"cpu_ms":null,"reason":"gpu slower"})");
    std::string gpu;
    write_gpu_compute(gpu, new_none_entry());
    EXPECT_EQ(gpu, R"({"backend":"none","vramMb":0,"device":""})");
    // The five empty initialisers stand for three unset optionals, a null detail and an empty
    // list, hence four nulls and one `[]`.
    EXPECT_EQ(json::to_json_text(Refusal{"busy", {}, {}, {}, {}, {}}, json::Layout::Compact),
              R"({"code":"busy","rule":null,"modelId":null,"candidatesTried":null,)"
              R"("detail":null,"unfit":[]})");
    EXPECT_EQ(json::to_json_text(Phase::Sampling, json::Layout::Compact), R"("sampling")");
}

TEST(RecordWriters, CapacityParts) {
    std::string out;
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    // The infinite factor turns to null inside its pair, so the pair keeps two elements and 4
    // still has its place.
    write_slowdown_field(w, {{2, 1.5}, {4, std::numeric_limits<double>::infinity()}});
    write_heat_field(w, 3);
    w.end_object();
    EXPECT_EQ(out, "{\"slowdown\":[[2,1.5],[4,null]],\"heat\":\"hot\"}");
    EXPECT_EQ(heat_word(0), "normal");
    EXPECT_EQ(heat_word(1), "warm");
}

TEST(DynamicObjects, InsertsByValueKind) {
    // The object keeps insertion order, and the expected text depends on it.
    json::Object o;
    json::json_insert_text(o, "status", "a");
    json::json_insert_optional_text(o, "rule", std::nullopt);
    json::json_insert_float(o, "f", std::numeric_limits<double>::quiet_NaN());
    // A float keeps its fraction when written, so 2.0 gives `2.0`, while the integer 7 below gives
    // `7`.
    json::json_insert_float(o, "g", 2.0);
    json::json_insert_optional_number(o, "n", std::nullopt);
    json::json_insert_u32(o, "u", 7);
    json::json_insert_bool(o, "b", true);
    // Inserting an existing key replaces its value in place: `status` becomes "b" but stays first,
    // and no second key appears.
    json::json_insert_text_copy(o, "status", "b");
    EXPECT_EQ(json::to_text(json::Value(o), json::Layout::Compact),
              R"({"status":"b","rule":null,"f":null,"g":2.0,"n":null,"u":7,"b":true})");
}

TEST(RecordWriters, EveryRecordReadsBackInBothLayouts) {
    // The detail is free-form JSON, so it mixes a negative number, a nested null, a non-ASCII
    // letter and an escaped tab.
    auto detail = json::parse_json_text(R"({"z":[1,-2,{"y":null}],"a":"é\t"})");
    ASSERT_TRUE(detail);
    // The second unfit entry has two empty texts; it must come back as an entry and not be
    // dropped.
    const Refusal refusal{"unfit", "r1", "m", 3, *detail, {{"m", "too big"}, {"", ""}}};
    const ModelStatus status{"m", "1", "chat", "ready", "pool", "cpu", 17, std::nullopt, 4096};
    const PublicModel pub{"m", "ready", std::nullopt, "chat", std::nullopt};
    // The quotes in the device name force the writer to escape and the reader to undo it.
    const GpuCompute gpu{"metal", 16384, "Apple \"M2\""};
    const TrialResult trial{true, 1.5, 3.25, "faster"};
    for (const json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
        EXPECT_EQ(round_trip(refusal, layout), refusal);
        EXPECT_EQ(round_trip(status, layout), status);
        EXPECT_EQ(round_trip(pub, layout), pub);
        EXPECT_EQ(round_trip(gpu, layout), gpu);
        EXPECT_EQ(round_trip(trial, layout), trial);
        EXPECT_EQ(round_trip(std::vector<BlockedModel>{{"a", "b"}}, layout),
                  (std::vector<BlockedModel>{{"a", "b"}}));
        EXPECT_EQ(round_trip(Phase::Running, layout), Phase::Running);
        EXPECT_EQ(round_trip(RuntimeVariant::Directml, layout), RuntimeVariant::Directml);
        // Covers kinds with a device index, including 0, and kinds without one.
        for (const Accelerator a : {Accelerator::cuda(7), Accelerator::directml(0),
                                    Accelerator::coreml(), Accelerator::cpu()}) {
            EXPECT_EQ(round_trip(a, layout), a);
        }
        // Not-a-number travels as null and comes back as not-a-number.
        const ProbeResult probe{false, RuntimeVariant::Cpu, Accelerator::cpu(), 0.5, k_nan, "x"};
        // The fields are compared one by one, since the NaN would defeat a comparison of that
        // field by equality.
        const ProbeResult back = round_trip(probe, layout);
        EXPECT_TRUE(std::isnan(back.max_abs_err));
        EXPECT_EQ(back.error, "x");
        EXPECT_EQ(back.accelerator, Accelerator::cpu());
    }
}

}  // namespace
}  // namespace quil::records
