// Fetching one model file from the model hub or the model's own https address: into a part file
// beside the destination, resumed with a byte range, made durable and moved over the destination
// only when whole.
//
// A resume asks the server, through If-Range, to prove that it still serves the version the part
// came from. A server that names no version (no strong ETag, no Last-Modified) is still resumed
// when the file has a digest: the caller checks the whole file against it and, for a resumed
// transfer, fetches it once more from the start before giving up. A file without a digest is
// never spliced on trust.
//
// The model folders belong to the service account, and the download may run as root: every file
// is reached relative to the destination's folder, opened one component at a time without
// following a link planted on the way; the part file is continued only when it is a regular
// file with one name, and otherwise replaced by one created exclusively, never written through.
//
// Thread-safety: download_model_file blocks its thread for the whole fetch; several may run at
// once for different destinations, each with its own progress record.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "models/model_files.hpp"
#include "platform/accounts.hpp"
#include "records/cached_model.hpp"
#include "records/slm_config.hpp"
#include "registry/http_client.hpp"

namespace quil::registry {

inline constexpr auto k_download_attempt_limit = std::chrono::seconds(900);

struct ModelDownloadContext {
    const HttpClients& clients;
    models::DownloadProgress& progress;
    const models::ModelHub& hub = models::default_model_hub();
    // Decides whether links inside the destination's folders are refused (as root they are).
    const platform::Accounts& accounts = platform::system_accounts();
};

struct DownloadedFile {
    // Bytes of an earlier attempt were kept and the rest appended to them.
    bool resumed = false;
};

// The client an address goes through: `api` for a host of the registry's own domain, `transfer`
// for every other address (one that does not parse included).
[[nodiscard]] const HttpClient& client_for_address(const HttpClients& clients,
                                                   const std::string& address);

// Tries each address of the file in turn until one attempt succeeds. A failure is a network
// failure; its text is "no download URL for " and the model id, the refusal of the model's
// address or file name, the parent folder's system error, or the last address tried, ": " and
// that attempt's error with its causes (a full disk or any other write failure included, with
// the system's words). The part file of a failed attempt stays for the next call to resume; the
// destination is only ever replaced whole.
[[nodiscard]] Result<DownloadedFile> download_model_file(const ModelDownloadContext& context,
                                             const records::SlmConfig& model,
                                             const records::RequiredFile& file,
                                             const std::string& destination,
                                             std::stop_token stop = {});

}  // namespace quil::registry
