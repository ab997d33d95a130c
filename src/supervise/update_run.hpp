// One pass of the self-update: the automatic-update settings, the once-in-20-hours rule, the
// manifest check, the package download with its size and digest checks, and the installation;
// every branch leaves its outcome in update.json. A build without an update key, and automatic
// updates that are off, end the pass at once without an error ("disabled", the detail saying
// which), so that the updater's timer job ends well.
//
// Thread-safety: one run at a time per machine (the marker refuses a second installation).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/paths.hpp"
#include "registry/http_client.hpp"
#include "supervise/package_install.hpp"
#include "supervise/update_manifest.hpp"

namespace quil::supervise {

inline constexpr auto k_package_download_limit = std::chrono::seconds(1800);
// A manifest without a size still bounds the download. The package with the runtimes it carries
// is under 100 MB (GPU builds of those runtimes would make it some hundreds); 2 GiB leaves room
// to grow several times over, while a server that never stops sending cannot fill the disk of
// the data folder, which the models and the service's state share.
inline constexpr std::uint64_t k_unsized_package_cap = 2ull << 30;

// The last segment of the address with only ASCII letters, digits, ".", "-" and "_" kept;
// "package" when nothing is left.
[[nodiscard]] std::string package_file_name(std::string_view url);

struct UpdateRunEnv {
    InstallEnv install;
    std::string update_key = std::string(k_update_public_key);
    std::uint64_t unsized_package_cap = k_unsized_package_cap;
};

// The one-line summary of the pass, or the error after it was recorded.
[[nodiscard]] Result<std::string> run_update(const registry::HttpClients& clients,
                                             const UpdateSettings& settings, const Paths& paths,
                                             std::string_view device_id, bool force,
                                             const UpdateRunEnv& env = UpdateRunEnv{});

}  // namespace quil::supervise
