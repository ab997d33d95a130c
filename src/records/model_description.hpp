// `ModelSpec`: one model the node is to load (its key in the engine host, its folder, task type,
// framework, files and options). It exists as JSON only inside the GPU trial's `TrialSpec`,
// which the trial parent writes compact and the `probe-model` child reads back.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/dudo_settings.hpp"
#include "records/json/record.hpp"

namespace quil::records {

struct ModelSpec {
    std::string key;
    std::filesystem::path dir;  // as the system gives it; not always UTF-8
    std::string task_type;
    std::optional<std::string> inference_framework;
    std::optional<std::string> inference_kind;
    std::optional<bool> quantized;
    std::vector<std::string> files;  // relative to `dir`
    std::optional<std::uint32_t> context_tokens;
    std::optional<DudoModelSettings> dudo;
    friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

const json::Record<ModelSpec>& json_record(json::Tag<ModelSpec>);

// One ModelSpec at the reader's position; what follows is the caller's to check.
[[nodiscard]] Result<ModelSpec> read_model_spec(json::Reader& reader);
// Appends the compact form. Fails, appending nothing, when `dir` is not UTF-8: "path contains
// invalid UTF-8 characters".
[[nodiscard]] VoidResult write_model_spec(std::string& out, const ModelSpec& model);

}  // namespace quil::records

namespace quil::records {

// What the GPU trial asks its child to run: the model and a sample task input (null is a value
// here, not an absence).
struct TrialSpec {
    ModelSpec spec;
    json::Value sample;
    friend bool operator==(const TrialSpec&, const TrialSpec&) = default;
};

const json::Record<TrialSpec>& json_record(json::Tag<TrialSpec>);

// The child's whole `--spec` text.
[[nodiscard]] Result<TrialSpec> read_trial_spec(std::string_view text);
// Compact; fails as write_model_spec does.
[[nodiscard]] Result<std::string> write_trial_spec(const TrialSpec& trial);

}  // namespace quil::records
