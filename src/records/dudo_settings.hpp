// The per-model generation and sizing figures that the registry sends with a model
// (`DudoModelSettings`), kept in the model's `ModelSpec` and handed to the GPU trial child.
// Every field is optional, so a partial or empty object is a valid setting.
//
// `MaxNewTokens` has two untagged forms that the JSON value itself tells apart: one number for
// every use case, or an object from use-case name to number. `DudoSizing` also reads each key
// under its snake_case alias, and always writes the camelCase key.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "records/json/record.hpp"

namespace quil::records {

// The most tokens one answer may generate: one limit, or one per use case. 0 means no limit.
struct MaxNewTokens {
    using PerUseCase = std::map<std::string, std::uint64_t>;
    std::variant<std::uint64_t, PerUseCase> limit;
    friend bool operator==(const MaxNewTokens&, const MaxNewTokens&) = default;
};

struct DudoSampling {
    std::optional<float> temperature;
    std::optional<std::uint32_t> top_k;
    std::optional<float> top_p;
    std::optional<float> repeat_penalty;
    friend bool operator==(const DudoSampling&, const DudoSampling&) = default;
};

// Figures in work units for sizing a task.
struct DudoSizing {
    std::optional<double> work_per_output_token;
    std::optional<std::uint64_t> short_max_work;
    std::optional<std::uint64_t> medium_max_work;
    friend bool operator==(const DudoSizing&, const DudoSizing&) = default;
};

struct DudoModelSettings {
    std::optional<std::uint32_t> context_tokens;
    std::optional<MaxNewTokens> max_new_tokens;
    std::optional<DudoSampling> sampling;
    std::optional<std::uint64_t> max_input_chars;
    std::optional<DudoSizing> sizing;
    friend bool operator==(const DudoModelSettings&, const DudoModelSettings&) = default;
};

const json::Record<DudoSampling>& json_record(json::Tag<DudoSampling>);
const json::Record<DudoModelSettings>& json_record(json::Tag<DudoModelSettings>);

// At the reader's position; null is refused ("invalid type: null, expected struct
// DudoModelSettings"). Fields that hold the settings optionally read null as none instead.
[[nodiscard]] Result<DudoModelSettings> read_dudo_model_settings(json::Reader& reader);
// The optional members: null gives none.
[[nodiscard]] Result<std::optional<MaxNewTokens>> read_max_new_tokens(json::Reader& reader);
[[nodiscard]] Result<std::optional<DudoSampling>> read_dudo_sampling(json::Reader& reader);
[[nodiscard]] Result<std::optional<DudoSizing>> read_dudo_sizing(json::Reader& reader);

// Appends the compact form; `sizing` only when set.
void write_dudo_model_settings(std::string& out, const DudoModelSettings& settings);

}  // namespace quil::records

namespace quil::json {
template <>
struct Codec<records::MaxNewTokens> {
    static bool read(Reader& r, records::MaxNewTokens& out);
    static void write(Writer& w, const records::MaxNewTokens& value);
};
template <>
struct Codec<records::DudoSizing> {
    static bool read(Reader& r, records::DudoSizing& out);
    static void write(Writer& w, const records::DudoSizing& value);
};
}  // namespace quil::json
