// The once-per-process purge of model folders that no assignment and no pin refers to and that
// nothing has touched for longer than the owner's grace period. A folder is only ever removed
// when its .ql-meta.json names an identity whose folder name is the folder's own name, so a
// folder renamed or filled by hand is left alone. Links are never followed.
//
// Thread-safety: runs on the connected phase's task; touches only the models folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "records/slm_config.hpp"

namespace quil::lifecycle {

inline constexpr std::size_t k_purge_limit = 16;

struct PurgeSettings {
    std::optional<double> stale_model_grace_days;
    std::vector<std::string> pinned_models;
};

struct PurgedModel {
    std::string key;
    std::uint64_t bytes = 0;
};

// The removed folders, in order; each is logged and sent as "model.cache_purged" through
// `record_purge` (key, bytes).
std::vector<PurgedModel> purge_stale_models(
    const std::string& models_folder, const std::vector<records::SlmConfig>& models,
    const PurgeSettings& settings, const Clock& clock = system_clock(),
    const std::function<void(const PurgedModel&)>& record_purge = {});

}  // namespace quil::lifecycle
