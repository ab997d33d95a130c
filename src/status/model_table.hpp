// The local API's table of loaded models and its two request counters. The status writer
// replaces the whole table each time it writes the status files; the API only reads copies, so
// no lock is ever held across a wait.
//
// Thread-safety: every member may be called from any thread (a reader-writer lock for the
// table, atomics for the counters).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "records/local_api.hpp"

namespace quil::status {

using LocalModelEntry = records::ModelTableEntry;

struct LocalApiCounters {
    std::atomic<std::uint64_t> local{0};     // answered with a result
    std::atomic<std::uint64_t> rejected{0};  // refused or failed
};

class LocalModelTable {
  public:
    void replace(std::vector<LocalModelEntry> entries);
    [[nodiscard]] std::vector<LocalModelEntry> read() const;

    LocalApiCounters counters;

  private:
    mutable std::shared_mutex m_mutex;
    std::vector<LocalModelEntry> m_entries;  // guarded by m_mutex
};

// A ready entry: by exact id when one is given (the task type is then not looked at), else the
// first whose task type matches without regard to ASCII case, else the first ready one.
[[nodiscard]] std::optional<LocalModelEntry> find_ready_model(
    const LocalModelTable& table, const std::optional<std::string>& model_id,
    const std::optional<std::string>& task_type);

}  // namespace quil::status
