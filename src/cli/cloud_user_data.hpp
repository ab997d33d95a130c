// The node's settings from a cloud instance's user data, for machines provisioned without a
// login: Azure, then Google Cloud, then AWS (behind its session token), one request at a time,
// no retries. Only text is taken; the caller parses and checks it, and nothing fetched is run.
//
// Thread-safety: stateless; blocks the calling thread for the requests.
#pragma once

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "registry/http_client.hpp"

namespace quil::cli {

// Where the metadata services answer. The defaults are the providers' published addresses;
// tests point both at servers of their own on this machine.
struct MetadataAddresses {
    std::string link_local = "http://169.254.169.254";     // Azure and AWS
    std::string google = "http://metadata.google.internal";  // Google Cloud's internal name
};

// A user data answer larger than this is not a settings file: it counts as an unreadable body.
inline constexpr std::uint64_t k_user_data_cap = 256 * 1024;

// Plain HTTP, 3 s for each whole request (on `clock`), no proxy of any kind, no user agent.
[[nodiscard]] Result<std::unique_ptr<registry::HttpClient>> make_metadata_client(
    const Clock& clock = system_clock());

// The first settings text a service gives, or "no metadata service answered" (or the error of
// the step that ended the search, see the table in the implementation).
[[nodiscard]] Result<std::string> read_cloud_user_data(
    const registry::HttpClient& client, const MetadataAddresses& addresses = MetadataAddresses{});

}  // namespace quil::cli
