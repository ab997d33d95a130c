// Fetching one model file from the model hub or the model's own https address: into a part file
// beside the destination, resumed with a byte range when the server proves it still serves the
// same version, made durable and moved over the destination only when whole.
//
// Thread-safety: download_model_file blocks its thread for the whole fetch; several may run at
// once for different destinations, each with its own progress record.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "models/model_files.hpp"
#include "records/cached_model.hpp"
#include "records/slm_config.hpp"
#include "registry/http_client.hpp"

namespace quil::registry {

inline constexpr auto k_download_attempt_limit = std::chrono::seconds(900);

struct ModelDownloadContext {
    const HttpClients& clients;
    models::DownloadProgress& progress;
    const models::ModelHub& hub = models::default_model_hub();
};

// The client an address goes through: `api` for a host of the registry's own domain, `transfer`
// for every other address (one that does not parse included).
[[nodiscard]] const HttpClient& client_for_address(const HttpClients& clients,
                                                   const std::string& address);

// Tries each address of the file in turn until one attempt succeeds. A failure is a network
// failure; its text is "no download URL for " and the model id, the refusal of the model's
// address or file name, the parent folder's system error, or the last address tried, ": " and
// that attempt's error with its causes. The part file of a failed attempt stays for the next
// call to resume (a full disk included); the destination is only ever replaced whole.
[[nodiscard]] VoidResult download_model_file(const ModelDownloadContext& context,
                                             const records::SlmConfig& model,
                                             const records::RequiredFile& file,
                                             const std::string& destination,
                                             std::stop_token stop = {});

}  // namespace quil::registry
