// What the ONNX engine tests share: the runtime loaded once per test process, the generated
// bundles, the model records that describe them, and private copies to change.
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

}  // namespace quil::onnx::testing
