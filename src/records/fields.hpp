// Member writers shared by the record writers: each adds one member (separator, indentation,
// key, value) to the object being written, in the writer's layout. None can fail; the caller
// decides whether a key is written at all.
//
// Thread-safety: stateless; each works on its caller's writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/accelerator.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/status_parts.hpp"

namespace quil::records {

void write_bool_field(json::Writer& w, std::string_view key, bool value);
void write_u32_field(json::Writer& w, std::string_view key, std::uint32_t value);
void write_u64_member(json::Writer& w, std::string_view key, std::uint64_t value);
// null when unset.
void write_optional_text_field(json::Writer& w, std::string_view key,
                               const std::optional<std::string>& value);
void write_optional_u64_field(json::Writer& w, std::string_view key,
                              std::optional<std::uint64_t> value);
// "contextTokens", null when unset.
void write_context_tokens_field(json::Writer& w, std::optional<std::uint32_t> value);
// An array of strings, each element on its own line in the indented layout; [] when empty.
void write_text_list_field_2(json::Writer& w, std::string_view key,
                             const std::vector<std::string>& values);
// "blockedModels", always written, [] when empty.
void write_blocked_models_field(json::Writer& w, const std::vector<BlockedModel>& models);
// "accelerator": {"ep": word} with "device" second for cuda and directml.
void write_accelerator_field(json::Writer& w, const Accelerator& accelerator);
// "variant": the word.
void write_runtime_variant_field(json::Writer& w, RuntimeVariant variant);
// The shortest round-trip float with a point or exponent; null when not finite.
void write_float_field(json::Writer& w, std::string_view key, double value);

// "dir": the path's text. Fails with "path contains invalid UTF-8 characters", and then the
// record that holds it must not be produced.
[[nodiscard]] VoidResult write_path_field(json::Writer& w, const std::filesystem::path& path);
// "heat": level 0 "normal", 1 "warm", anything higher "hot".
void write_heat_field(json::Writer& w, std::uint32_t level);
[[nodiscard]] std::string_view heat_word(std::uint32_t level);
// "slowdown": [[n,f],...], the float null when not finite. Callers leave the key out when the
// list is empty.
void write_slowdown_field(json::Writer& w,
                          const std::vector<std::pair<std::uint64_t, double>>& pairs);

// Reads null; any other value fails with "invalid type: F, expected unit".
[[nodiscard]] bool parse_json_null(json::Reader& reader);

}  // namespace quil::records
