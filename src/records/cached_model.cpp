/*
 * Ties the model-file structs to their JSON keys and reads and writes them through those tables.
 * Each json_record overload returns one table that serves both directions, so a key changed here
 * changes reading and writing together. The whole-text functions handle the metadata record, while
 * the list functions continue on a reader that the caller holds.
 */
#include "records/cached_model.hpp"

#include "base/text.hpp"

namespace quil::records {

using json::defaulted;
using json::field;

// `type` is a plain string but still defaulted, so an entry without that key is accepted; `name`
// is the one required key.
const json::Record<RequiredFile>& json_record(json::Tag<RequiredFile>) {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold it.
    static const json::Record<RequiredFile> record("RequiredFile",
                                                   {
                                                       defaulted<&RequiredFile::type>("type"),
                                                       field<&RequiredFile::name>("name"),
                                                       defaulted<&RequiredFile::md5>("md5"),
                                                       defaulted<&RequiredFile::sha256>("sha256"),
                                                   });
    return record;
}

const json::Record<CachedFile>& json_record(json::Tag<CachedFile>) {
    static const json::Record<CachedFile> record("CachedFile",
                                                 {
                                                     field<&CachedFile::name>("name"),
                                                     defaulted<&CachedFile::md5>("md5"),
                                                 });
    return record;
}

const json::Record<CachedModelMeta>& json_record(json::Tag<CachedModelMeta>) {
    using M = CachedModelMeta;
    static const json::Record<CachedModelMeta> record(
        "CachedModelMeta", {
                               field<&M::model_id>("modelId"),
                               field<&M::model_version>("modelVersion"),
                               field<&M::task_type>("taskType"),
                               defaulted<&M::inference_framework>("inferenceFramework"),
                               defaulted<&M::inference_kind>("inferenceKind"),
                               defaulted<&M::quantized>("quantized"),
                               defaulted<&M::size_bytes>("sizeBytes"),
                               field<&M::files>("files"),
                               field<&M::verified_at>("verifiedAt"),
                           });
    return record;
}

Result<CachedModelMeta> read_cached_model_meta(std::string_view text) {
    return json::read_json<CachedModelMeta>(text);
}

// The repair runs over the finished text, so one pass covers names, versions and digests alike. A
// text that held bad bytes therefore reads back changed, not equal to the one in `meta`.
std::string write_cached_model_meta(const CachedModelMeta& meta) {
    return lossy_utf8(json::to_json_text(meta, json::Layout::Pretty));
}

Result<std::vector<CachedFile>> read_cached_file_list(json::Reader& reader) {
    return json::read_next<std::vector<CachedFile>>(reader);
}

Result<std::vector<RequiredFile>> read_required_file_list(json::Reader& reader) {
    return json::read_next<std::vector<RequiredFile>>(reader);
}

}  // namespace quil::records
