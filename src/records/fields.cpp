#include "records/fields.hpp"

#include "base/text.hpp"

namespace quil::records {

void write_bool_field(json::Writer& w, std::string_view key, bool value) {
    w.field_bool(key, value);
}

void write_u32_field(json::Writer& w, std::string_view key, std::uint32_t value) {
    w.field_u64(key, value);
}

void write_u64_member(json::Writer& w, std::string_view key, std::uint64_t value) {
    w.field_u64(key, value);
}

void write_optional_text_field(json::Writer& w, std::string_view key,
                               const std::optional<std::string>& value) {
    w.field_optional_string(key, value);
}

void write_optional_u64_field(json::Writer& w, std::string_view key,
                              std::optional<std::uint64_t> value) {
    w.field_optional_u64(key, value);
}

void write_context_tokens_field(json::Writer& w, std::optional<std::uint32_t> value) {
    w.field_optional_u64("contextTokens", value);
}

void write_text_list_field_2(json::Writer& w, std::string_view key,
                             const std::vector<std::string>& values) {
    w.field_string_list(key, values);
}

void write_blocked_models_field(json::Writer& w, const std::vector<BlockedModel>& models) {
    json::write_field(w, "blockedModels", models);
}

void write_accelerator_field(json::Writer& w, const Accelerator& accelerator) {
    json::write_field(w, "accelerator", accelerator);
}

void write_runtime_variant_field(json::Writer& w, RuntimeVariant variant) {
    json::write_field(w, "variant", variant);
}

void write_float_field(json::Writer& w, std::string_view key, double value) {
    w.field_f64(key, value);
}

VoidResult write_path_field(json::Writer& w, const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!is_valid_utf8(text))
        return fail(error_from_static("path contains invalid UTF-8 characters"));
    w.field_string("dir", text);
    return {};
}

std::string_view heat_word(std::uint32_t level) {
    switch (level) {
        case 0:
            return "normal";
        case 1:
            return "warm";
        default:
            return "hot";
    }
}

void write_heat_field(json::Writer& w, std::uint32_t level) {
    w.field_string("heat", heat_word(level));
}

void write_slowdown_field(json::Writer& w,
                          const std::vector<std::pair<std::uint64_t, double>>& pairs) {
    w.key("slowdown");
    w.begin_array();
    for (const auto& [n, f] : pairs) {
        w.begin_array();
        w.u64(n);
        w.f64(f);
        w.end_array();
    }
    w.end_array();
}

bool parse_json_null(json::Reader& reader) {
    return reader.read_unit();
}

}  // namespace quil::records
