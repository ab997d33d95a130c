// What the fuzz targets share: a check that stops the run with a message the crash report keeps,
// an engine that answers with what it read of a task's input, and reading a committed file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "records/json/json.hpp"

namespace quil::fuzzing {

// Aborts with `what` when `condition` fails; libFuzzer keeps the input that did it.
inline void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// The input as text: the readers take bytes as they came off the wire or the disk.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Compact JSON that must read back as JSON: whatever the program writes for a peer.
inline void require_json_text(std::string_view text, const char* what) {
    require(json::parse_json_text(text).has_value(), what);
}

// A file of the source tree, whole; aborts when it cannot be read, since a target without its
// fixtures would fuzz nothing.
inline std::string source_file(const std::string& relative) {
    const std::string path = std::string(QUIL_FUZZ_SOURCE_DIR) + "/" + relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::abort();
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stands in for a model: the real engines need model files and take milliseconds a task. It
// answers with every part of the input that parse_text_input read, so the answer writers see
// whatever texts a task carried.
class EchoEngine final : public engine::Engine {
  public:
    engine::EngineResult<json::Value> run(const engine::TextInput& input) override {
        auto out = run_with_usage(input, nullptr);
        if (!out) return tl::unexpected(std::move(out.error()));
        return std::move(out->output);
    }
    engine::EngineResult<engine::EngineOutput> run_with_usage(
        const engine::TextInput& input, const engine::CancelFlag&) override {
        // Refusals as engines give them, steered by the text, so the error answers are reached.
        if (input.text == "nocat") {
            return tl::unexpected(engine::EngineError{
                "categories", engine::EngineErrorKind::CategoriesRequired});
        }
        if (input.text.starts_with("fail:")) {
            return tl::unexpected(engine::EngineError{input.text.substr(5)});
        }
        json::Object o;
        o.insert("text", json::Value(input.text));
        o.insert("usecase", json::Value(input.usecase));
        json::Value::Array categories;
        for (const auto& c : input.categories)
            categories.emplace_back(c);
        o.insert("categories", json::Value(std::move(categories)));
        o.insert("top_k", input.top_k ? json::Value::from_u64(*input.top_k) : json::Value());
        o.insert("multi_label", json::Value::boolean(input.multi_label));
        return engine::EngineOutput{json::Value(std::move(o)), 1, 1};
    }
};

}  // namespace quil::fuzzing
