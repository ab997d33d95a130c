/*
 * Reads and writes a model's generation and sizing settings. The settings and sampling structs go
 * through key tables, while MaxNewTokens and DudoSizing have hand-written codecs, since one
 * changes its JSON form with its content and the other accepts two spellings of a key. The read
 * functions enter through json::read_next, which reaches these codecs for the nested members. Both
 * codecs assign their output only once the whole value has been read, so a failed read leaves it
 * untouched.
 */
#include "records/dudo_settings.hpp"

#include <array>

namespace quil::records {

using json::defaulted;
using json::Omit;

const json::Record<DudoSampling>& json_record(json::Tag<DudoSampling>) {
    static const json::Record<DudoSampling> record(
        "DudoSampling", {
                            defaulted<&DudoSampling::temperature>("temperature"),
                            defaulted<&DudoSampling::top_k>("topK"),
                            defaulted<&DudoSampling::top_p>("topP"),
                            defaulted<&DudoSampling::repeat_penalty>("repeatPenalty"),
                        });
    return record;
}

const json::Record<DudoModelSettings>& json_record(json::Tag<DudoModelSettings>) {
    using S = DudoModelSettings;
    static const json::Record<DudoModelSettings> record(
        "DudoModelSettings", {
                                 defaulted<&S::context_tokens>("contextTokens"),
                                 defaulted<&S::max_new_tokens>("maxNewTokens"),
                                 defaulted<&S::sampling>("sampling"),
                                 defaulted<&S::max_input_chars>("maxInputChars"),
                                 defaulted<&S::sizing>("sizing", Omit::WhenUnset),
                             });
    return record;
}

Result<DudoModelSettings> read_dudo_model_settings(json::Reader& reader) {
    return json::read_next<DudoModelSettings>(reader);
}

// The optional wrapper is what accepts null here: the MaxNewTokens codec by itself refuses it, as
// null is neither a number nor an object.
Result<std::optional<MaxNewTokens>> read_max_new_tokens(json::Reader& reader) {
    return json::read_next<std::optional<MaxNewTokens>>(reader);
}

Result<std::optional<DudoSampling>> read_dudo_sampling(json::Reader& reader) {
    return json::read_next<std::optional<DudoSampling>>(reader);
}

Result<std::optional<DudoSizing>> read_dudo_sizing(json::Reader& reader) {
    return json::read_next<std::optional<DudoSizing>>(reader);
}

void write_dudo_model_settings(std::string& out, const DudoModelSettings& settings) {
    json::Writer w(out, json::Layout::Compact);
    json::write_json(w, settings);
}

}  // namespace quil::records

namespace quil::json {

namespace {

constexpr const char* k_untagged = "data did not match any variant of untagged enum MaxNewTokens";

// The three fields of DudoSizing: camelCase key first, the alias second.
constexpr std::array<std::array<std::string_view, 2>, 3> k_sizing_keys{{
    {"workPerOutputToken", "work_per_output_token"},
    {"shortMaxWork", "short_max_work"},
    {"mediumMaxWork", "medium_max_work"},
}};

// `index` is a row of k_sizing_keys, and in the array form also the element's position, so the
// cases must keep the order of that table. The default case stands for row 2; callers pass nothing
// above it.
bool read_sizing_field(Reader& r, std::size_t index, records::DudoSizing& out) {
    switch (index) {
        case 0:
            return Codec<std::optional<double>>::read(r, out.work_per_output_token);
        case 1:
            return Codec<std::optional<std::uint64_t>>::read(r, out.short_max_work);
        default:
            return Codec<std::optional<std::uint64_t>>::read(r, out.medium_max_work);
    }
}

}  // namespace

// 512 sets one limit for all use cases, and {"chat": 256} sets a map with one entry. An empty
// object is accepted as an empty map. One member that is not an unsigned number refuses the whole
// object, with the same message as a value of the wrong form.
bool Codec<records::MaxNewTokens>::read(Reader& r, records::MaxNewTokens& out) {
    // The whole value is taken first; only then is its form decided. Like every failure of a
    // value's own reader, the mismatch takes its position from the enclosing record.
    Value v;
    if (!r.read_value(v)) return false;
    if (const auto n = v.as_u64()) {
        out.limit = *n;
        return true;
    }
    if (const Object* object = v.as_object()) {
        records::MaxNewTokens::PerUseCase per_use_case;
        for (const Member& m : *object) {
            const auto n = m.value.as_u64();
            if (!n) return r.fail(k_untagged);
            per_use_case.insert_or_assign(m.key, *n);
        }
        out.limit = std::move(per_use_case);
        return true;
    }
    return r.fail(k_untagged);
}

// The form held by the variant decides the JSON form, so a value is written in the form it was
// read in. Use cases come out sorted by name, because the map does not keep their order in the
// input.
void Codec<records::MaxNewTokens>::write(Writer& w, const records::MaxNewTokens& value) {
    if (const auto* n = std::get_if<std::uint64_t>(&value.limit)) {
        w.u64(*n);
        return;
    }
    w.begin_object();
    for (const auto& [use_case, n] : std::get<records::MaxNewTokens::PerUseCase>(value.limit)) {
        w.field_u64(use_case, n);
    }
    w.end_object();
}

// Takes an object by key or an array by position: [1.5, 200] sets work_per_output_token to 1.5 and
// short_max_work to 200, and leaves medium_max_work unset. A failure after the record is opened
// leaves through abandon with the form that was opened; a failed closing call returns directly.
bool Codec<records::DudoSizing>::read(Reader& r, records::DudoSizing& out) {
    Form form = Form::Object;
    if (!r.begin_record(form, "struct DudoSizing")) return false;
    records::DudoSizing value;
    if (form == Form::Array) {
        for (std::size_t i = 0; i < k_sizing_keys.size(); ++i) {
            bool has = false;
            if (!r.next_element(has)) return r.abandon(form);
            if (!has) break;
            if (!read_sizing_field(r, i, value)) return r.abandon(form);
        }
        // For an already parsed value the surplus is counted so that the message can give the full
        // length: four elements leave one extra, reported as 3 + 1 = 4.
        if (r.origin() == Origin::ParsedValue) {
            std::size_t extra = 0;
            if (!r.count_remaining_elements(extra)) return r.abandon(form);
            if (extra > 0) {
                r.fail(invalid_length_message(k_sizing_keys.size() + extra,
                                              "fewer elements in array"));
                return r.abandon(form);
            }
        }
        if (!r.end_array()) return false;
        out = value;
        return true;
    }
    // One flag per field, not per spelling, so "shortMaxWork" followed by "short_max_work" in the
    // same object is a duplicate, even if the first value was null.
    std::array<bool, 3> seen{};
    for (;;) {
        bool has = false;
        std::string_view key;
        if (!r.next_key(key, has)) return r.abandon(form);
        if (!has) break;
        // The table size serves as "no match", being one past the last row. Such a key is skipped
        // together with its value, which keeps the reader in step for the next key.
        std::size_t index = k_sizing_keys.size();
        for (std::size_t i = 0; i < k_sizing_keys.size(); ++i) {
            if (key == k_sizing_keys[i][0] || key == k_sizing_keys[i][1]) index = i;
        }
        if (index == k_sizing_keys.size()) {
            if (!r.colon() || !r.skip_value()) return r.abandon(form);
            continue;
        }
        if (seen[index]) {
            // The message names the camelCase key even when the input used the alias.
            r.fail(duplicate_field_message(k_sizing_keys[index][0]));
            return r.abandon(form);
        }
        seen[index] = true;
        if (!r.colon() || !read_sizing_field(r, index, value)) return r.abandon(form);
    }
    if (!r.end_object()) return false;
    out = value;
    return true;
}

void Codec<records::DudoSizing>::write(Writer& w, const records::DudoSizing& value) {
    w.begin_object();
    w.field_optional_f64(k_sizing_keys[0][0], value.work_per_output_token);
    w.field_optional_u64(k_sizing_keys[1][0], value.short_max_work);
    w.field_optional_u64(k_sizing_keys[2][0], value.medium_max_work);
    w.end_object();
}

}  // namespace quil::json
