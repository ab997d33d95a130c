/*
 * Keeps the update record in the public folder in step with the version that runs: the record is
 * read, changed in memory and written back whole, with times taken from the clock passed in.
 */
#include "supervise/update_store.hpp"

#include <chrono>

#include "base/text.hpp"
#include "base/version.hpp"
#include "sealing/rfc3339.hpp"

namespace quil::supervise {

std::string now_rfc3339(const Clock& clock) {
    return utc_text(clock.system_now());
}

void replace_update_record(const std::string& public_folder, const records::UpdateInfo& info,
                           const platform::Accounts& accounts) {
    records::store_update_record(public_folder, records::write_update_record(info), accounts);
}

std::optional<long long> seconds_since(std::string_view rfc3339, const Clock& clock) {
    const auto when = sealing::parse_rfc3339(rfc3339);
    if (!when) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now() - *when).count();
}

void record_installed_version(const std::string& public_folder, std::optional<bool> auto_update,
                              const Clock& clock, const platform::Accounts& accounts) {
    records::UpdateInfo info = records::read_update_state(public_folder);
    if (auto_update) info.auto_update = *auto_update;
    // Only the version the record was installing may settle it: with `latest` "2.0" while "1.9"
    // runs, the record stays "installing" and keeps its start time.
    if (info.outcome == "installing" && info.latest == k_version) {
        info.outcome = "installed";
        info.detail = fmt::format("Installed {}", k_version);
        info.installed_at = now_rfc3339(clock);
        info.installing_since.reset();
        info.latest.reset();
    }
    // Without a setting, a `current` that is already filled stays as it is, even when the
    // installation was settled just above.
    if (auto_update || info.current.empty()) info.current = std::string(k_version);
    replace_update_record(public_folder, info, accounts);
}

}  // namespace quil::supervise
