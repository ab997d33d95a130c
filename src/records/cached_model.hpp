// A model's files: `RequiredFile` is the registry's word on one file a model needs;
// `CachedModelMeta` with its `CachedFile` list is the record kept beside a model's checked files
// (.ql-meta.json in the model's folder).
//
// Texts are taken as they stand: names and digests are data here. A registry-supplied file
// name can hold anything ("/", "..", an absolute path); whoever turns one into a path must
// check it.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/json/record.hpp"

namespace quil::records {

inline constexpr std::string_view k_cached_meta_file = ".ql-meta.json";

struct RequiredFile {
    std::string type;
    std::string name;
    std::optional<std::string> md5;
    std::optional<std::string> sha256;
    friend bool operator==(const RequiredFile&, const RequiredFile&) = default;
};

struct CachedFile {
    std::string name;
    std::optional<std::string> md5;
    friend bool operator==(const CachedFile&, const CachedFile&) = default;
};

struct CachedModelMeta {
    std::string model_id;
    std::string model_version;
    std::string task_type;
    std::optional<std::string> inference_framework;
    std::optional<std::string> inference_kind;
    std::optional<bool> quantized;
    std::optional<std::uint64_t> size_bytes;
    std::vector<CachedFile> files;
    std::string verified_at;
    friend bool operator==(const CachedModelMeta&, const CachedModelMeta&) = default;
};

const json::Record<RequiredFile>& json_record(json::Tag<RequiredFile>);
const json::Record<CachedFile>& json_record(json::Tag<CachedFile>);
const json::Record<CachedModelMeta>& json_record(json::Tag<CachedModelMeta>);

// The whole text of a .ql-meta.json file.
[[nodiscard]] Result<CachedModelMeta> read_cached_model_meta(std::string_view text);
// Indented, no line end after the closing brace; bytes of texts that are not UTF-8 are replaced
// by U+FFFD so that the record always reads back.
[[nodiscard]] std::string write_cached_model_meta(const CachedModelMeta& meta);
// Lists at the reader's position.
[[nodiscard]] Result<std::vector<CachedFile>> read_cached_file_list(json::Reader& reader);
[[nodiscard]] Result<std::vector<RequiredFile>> read_required_file_list(json::Reader& reader);

}  // namespace quil::records
