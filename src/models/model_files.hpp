// A model's files on disk and on the model hub: where a file is fetched from, the part file a
// download writes into, the progress record the status reporters read, and the check of a file
// against its MD5 and SHA-256 digests in one pass.
//
// Thread-safety: DownloadProgress may be read and written from any thread; the rest is stateless.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/cached_model.hpp"
#include "records/slm_config.hpp"

namespace quil::models {

// The model hub: an https service serving a repository's files under its base, the repository
// id, "/resolve/main/" and the file name.
struct ModelHub {
    std::string base = "https://huggingface.co";
    std::string host = "huggingface.co";
};

[[nodiscard]] const ModelHub& default_model_hub();

// The file of the current download: bytes received, bytes expected (0 when unknown) and the
// model it belongs to.
class DownloadProgress {
  public:
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<std::uint64_t> total{0};

    void set_label(std::string label) {
        std::lock_guard lock(m_mutex);
        m_label = std::move(label);
    }
    [[nodiscard]] std::string label() const {
        std::lock_guard lock(m_mutex);
        return m_label;
    }

  private:
    mutable std::mutex m_mutex;
    std::string m_label;
};

// The addresses a required file is fetched from, in the order they are tried. Fails when the
// model's address is not one the node will fetch from (plain http or another scheme, user
// credentials in it) or when the file's name could name something other than one file below
// the model's address (a ".." or "." part, a NUL or other control character, a percent sign or
// backslash that a server could read as a separator). No address at all is an empty list.
[[nodiscard]] Result<std::vector<std::string>> download_addresses(
    const records::SlmConfig& model, std::string_view file_name,
    const ModelHub& hub = default_model_hub());

// Where a download writes before the file is complete: the destination's whole name followed by
// ".part", so that model.onnx and model.onnx_data never share one.
[[nodiscard]] std::string part_file_path(const std::string& destination);
// Beside the part file: the version (ETag or Last-Modified) of the file its bytes came from.
[[nodiscard]] std::string part_version_path(const std::string& destination);

// Reads the file once in 1 MiB pieces and computes both digests.
struct FileDigests {
    std::string md5;     // lower-case hexadecimal
    std::string sha256;  // lower-case hexadecimal
    std::uint64_t size = 0;
};
[[nodiscard]] Result<FileDigests> digest_file(const std::string& path);

// Whether the file matches every digest the entry gives (compared after trimming white space,
// ignoring ASCII case); with neither digest, whether the path exists. Never fails: a missing or
// unreadable file is a no.
[[nodiscard]] bool model_file_matches(const std::string& path, const records::RequiredFile& file);

// model_file_matches on a worker thread of its own, waited for; a worker that cannot run gives
// no.
[[nodiscard]] bool run_model_file_work(const std::string& path, const records::RequiredFile& file);

}  // namespace quil::models
