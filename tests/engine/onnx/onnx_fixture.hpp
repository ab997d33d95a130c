// What the ONNX engine tests share: the runtime loaded once per test process, the generated
// bundles, the model records that describe them, private copies to change, and the independent
// reference's answers to compare with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/onnx/runtime.hpp"
#include "fakes/model_folder.hpp"
#include "fakes/temp_dir.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/model_description.hpp"

namespace quil::onnx::testing {

namespace fs = std::filesystem;

inline fs::path bundles() { return fs::path(QUIL_TEST_MODELS_DIR) / "onnx"; }

inline void load_runtime() {
    static const bool loaded = [] {
        quil::testing::TempDir dir;
        fs::create_directories(fs::path(dir.path()) / "cpu");
        fs::create_symlink(QUIL_ORT_LIBRARY, fs::path(dir.path()) / "cpu/libonnxruntime.so");
        return load_onnx_runtime(dir.path(), RuntimeVariant::Cpu).has_value();
    }();
    ASSERT_TRUE(loaded);
}

inline records::ModelSpec spec_for(const fs::path& dir, std::string task_type = "x",
                                   std::optional<bool> quantized = false) {
    return quil::testing::folder_spec("m@1", dir, std::move(task_type), quantized);
}

// A private copy of a bundle (the generated ones are shared and hard-linked).
inline fs::path copy_bundle(const quil::testing::TempDir& into, std::string_view name) {
    const fs::path to = fs::path(into.path()) / fs::path(name).filename();
    fs::copy(bundles() / name, to, fs::copy_options::recursive);
    return to;
}

inline json::Value parse(std::string_view text) {
    auto v = json::parse_json_text(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// Same members in the same order; numbers within 1e-5, everything else equal.
inline void expect_same_answer(const json::Value& ours, const json::Value& theirs,
                               const std::string& what) {
    const std::string ours_text = json::to_text(ours, json::Layout::Compact);
    const std::string theirs_text = json::to_text(theirs, json::Layout::Compact);
    ASSERT_TRUE(ours.is_object() && theirs.is_object()) << what << ours_text << " / " << theirs_text;
    const auto& a = *ours.as_object();
    const auto& b = *theirs.as_object();
    ASSERT_EQ(a.size(), b.size()) << what << ours_text << " / " << theirs_text;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a.at(i).key, b.at(i).key) << what << ours_text << " / " << theirs_text;
        const auto x = a.at(i).value.as_f64();
        const auto y = b.at(i).value.as_f64();
        if (x && y)
            EXPECT_NEAR(*x, *y, 1e-5) << what << a.at(i).key;
        else
            EXPECT_EQ(a.at(i).value, b.at(i).value) << what << a.at(i).key;
    }
}

// The reference's output for one input of a float or quantized graph, from the answers the
// fixture "onnx_answers" writes (README.md here); null when the table has no such row.
inline json::Value reference_output(std::string_view bundle, std::string_view kind, bool quantized,
                                    const json::Value& input) {
    const json::Value rows =
        parse(quil::testing::read_file((fs::path(QUIL_TEST_MODELS_DIR) / "onnx-answers.json").string()));
    EXPECT_TRUE(rows.is_array()) << "onnx-answers.json";
    if (!rows.is_array()) return {};
    for (const json::Value& row : *rows.as_array()) {
        if (row.get("bundle") && *row.get("bundle") == json::Value(bundle) &&
            row.get("kind") && *row.get("kind") == json::Value(kind) &&
            row.get("quantized") && row.get("quantized")->as_bool() == quantized &&
            row.get("plain_decoder") && row.get("plain_decoder")->as_bool() == false &&
            row.get("max_input_chars") && row.get("max_input_chars")->as_u64() == 0u &&
            row.get("input") && *row.get("input") == input) {
            const json::Value* result = row.get("result");
            if (result && result->get("output")) return *result->get("output");
        }
    }
    return {};
}

}  // namespace quil::onnx::testing
