/*
 * Reads and writes the description of a model and the trial request that wraps it. Reading goes
 * through the record tables for both types. Writing a trial instead builds the outer object by
 * hand, so that the model part passes through write_model_spec and its check of the folder path.
 * PathText converts between that path and a JSON string.
 */
#include "records/model_description.hpp"

#include "base/text.hpp"

namespace quil::records {

namespace {

constexpr const char* k_path_not_utf8 = "path contains invalid UTF-8 characters";

// A folder path: a JSON string, named "path string" in messages.
struct PathText {
    // `text` is only a view of what was read; the path makes its own copy. On failure `out` keeps
    // its former value.
    static bool read(json::Reader& r, std::filesystem::path& out) {
        std::string_view text;
        if (!r.read_str(text, "path string")) return false;
        out = std::filesystem::path(text);
        return true;
    }
    // Passes on the path's raw bytes without checking them; write_model_spec does that before it
    // starts a writer.
    static void write(json::Writer& w, const std::filesystem::path& path) {
        w.string(path.native());
    }
};

}  // namespace

using json::defaulted;
using json::field;

const json::Record<ModelSpec>& json_record(json::Tag<ModelSpec>) {
    // `dir` names PathText as its codec. `context_tokens` and `dudo` may be missing and then read
    // as unset.
    static const json::Record<ModelSpec> record(
        "ModelSpec", {
                         field<&ModelSpec::key>("key"),
                         field<&ModelSpec::dir, PathText>("dir"),
                         field<&ModelSpec::task_type>("task_type"),
                         field<&ModelSpec::inference_framework>("inference_framework"),
                         field<&ModelSpec::inference_kind>("inference_kind"),
                         field<&ModelSpec::quantized>("quantized"),
                         field<&ModelSpec::files>("files"),
                         defaulted<&ModelSpec::context_tokens>("context_tokens"),
                         defaulted<&ModelSpec::dudo>("dudo"),
                     });
    return record;
}

Result<ModelSpec> read_model_spec(json::Reader& reader) {
    return json::read_next<ModelSpec>(reader);
}

VoidResult write_model_spec(std::string& out, const ModelSpec& model) {
    // File names on POSIX systems may be any bytes, but JSON text must be UTF-8. The check stands
    // before the writer so that a failure leaves `out` as it was.
    if (!is_valid_utf8(model.dir.native())) return fail(error_from_static(k_path_not_utf8));
    json::Writer w(out, json::Layout::Compact);
    json::write_json(w, model);
    return {};
}

}  // namespace quil::records

namespace quil::records {

const json::Record<TrialSpec>& json_record(json::Tag<TrialSpec>) {
    // These keys serve reading; write_trial_spec spells the same two out by hand, so a change here
    // must be made there too.
    static const json::Record<TrialSpec> record("TrialSpec",
                                                {
                                                    json::field<&TrialSpec::spec>("spec"),
                                                    json::field<&TrialSpec::sample>("sample"),
                                                });
    return record;
}

Result<TrialSpec> read_trial_spec(std::string_view text) {
    return json::read_json<TrialSpec>(text);
}

Result<std::string> write_trial_spec(const TrialSpec& trial) {
    std::string out = "{\"spec\":";
    // A failure returns here, and the text begun in `out` is dropped with it. On success the
    // pieces join to {"spec":{...},"sample":null} for a null sample.
    QUIL_TRY_VOID(write_model_spec(out, trial.spec));
    out += ",\"sample\":";
    json::append_value(out, trial.sample, json::Layout::Compact);
    out += '}';
    return out;
}

}  // namespace quil::records
