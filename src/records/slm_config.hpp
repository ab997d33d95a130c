// `SlmConfig`: the registry's description of one model the node is to serve, 18 fields. The
// registration answer carries a list of them under `slmConfig`; the node never writes one back.
// Only `modelId` is required; texts and the file list default to empty, the optional fields to
// none (null included). A free JSON value (`sample`, `usecases`) is kept whole; null leaves it
// absent.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "records/cached_model.hpp"
#include "records/dudo_settings.hpp"
#include "records/json/record.hpp"
#include "records/json/value.hpp"

namespace quil::records {

struct SlmConfig {
    std::string model_id;
    std::string model_version;
    std::string task_type;
    std::optional<std::string> inference_framework;
    std::optional<std::string> inference_kind;
    std::optional<std::string> model_type;
    std::string model_url;
    std::optional<std::string> model_repo_id;
    std::optional<bool> quantized;
    std::optional<std::string> quantization;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::uint64_t> size_bytes;
    std::vector<RequiredFile> required_files;
    std::optional<json::Value> sample;
    std::optional<json::Value> usecases;
    std::optional<std::uint64_t> max_input_tokens;
    std::optional<std::uint64_t> sample_latency_budget_ms;
    std::optional<DudoModelSettings> dudo;
    friend bool operator==(const SlmConfig&, const SlmConfig&) = default;
};

const json::Record<SlmConfig>& json_record(json::Tag<SlmConfig>);

// The whole `slmConfig` list at the reader's position, in the order given; on failure nothing
// of the list is kept. On success the reader stands behind the closing bracket.
[[nodiscard]] Result<std::vector<SlmConfig>> read_slm_config(json::Reader& reader);

}  // namespace quil::records
