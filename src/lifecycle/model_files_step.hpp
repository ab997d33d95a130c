// The model files step: every file the registry lists for a model, checked on disk in the
// model's own folder, fetched from the hub when missing or damaged, checked again (a resumed
// download that does not match is fetched once more from the start), and the folder's
// .ql-meta.json written to say when it was last found intact. Also the two names
// made from a model's identity (its key and its folder name) and the progress reporter.
//
// Two identities whose folder names would be equal after the character filter (org/a and
// org_a) must not share a folder: the second one to arrive gets the name followed by "~" and
// a 16-digit hash of its key. "~" never survives the filter, so such a name cannot be any
// model's plain folder name, and folders of identities without a collision keep their names.
//
// Thread-safety: check_model_files blocks its thread; several may run for different models.
// report_file_progress runs on a thread of its own until its stop token is requested.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/model_files.hpp"
#include "records/cached_model.hpp"
#include "records/slm_config.hpp"
#include "registry/http_client.hpp"

namespace quil::lifecycle {

[[nodiscard]] std::string model_key(std::string_view model_id, std::string_view model_version);
[[nodiscard]] std::string model_dir_name(std::string_view model_id, std::string_view model_version);
// The name a colliding identity gets instead.
[[nodiscard]] std::string distinct_dir_name(std::string_view model_id,
                                            std::string_view model_version);
// The folder under `models_folder` this model uses: its distinct folder when one exists, else
// its plain folder unless that folder's .ql-meta.json belongs to another identity.
[[nodiscard]] std::string model_folder_for(const std::string& models_folder,
                                           std::string_view model_id,
                                           std::string_view model_version);
// Removes a model's folder with everything in it, never following a link nor leaving the
// folder's device; what cannot be removed is left, and the first failure is the answer.
[[nodiscard]] VoidResult remove_model_folder(const std::string& folder);

enum class FileErrorKind { Md5Mismatch, FilesMissing, Network, PathTraversal };
[[nodiscard]] std::string_view file_error_word(FileErrorKind kind);

struct FileError {
    FileErrorKind kind = FileErrorKind::Network;
    std::string text;
};

struct FilesStepContext {
    std::string models_folder;
    const registry::HttpClients& clients;
    models::DownloadProgress& progress;
    const models::ModelHub& hub = models::default_model_hub();
    const Clock& clock = system_clock();
    std::stop_token stop{};
};

[[nodiscard]] tl::expected<records::CachedModelMeta, FileError> check_model_files(
    const records::SlmConfig& model, const FilesStepContext& context);

// A trace line every 10 s until `stop` is requested.
void report_file_progress(const std::string& key, const models::DownloadProgress& progress,
                          std::stop_token stop, const Clock& clock = system_clock());

}  // namespace quil::lifecycle
