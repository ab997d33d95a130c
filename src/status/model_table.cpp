/*
 * Swaps the table whole under the writer lock and hands out copies under the reader lock, so a
 * lookup works on one consistent snapshot even while a replacement is going on.
 */
#include "status/model_table.hpp"

#include <mutex>

#include "base/text.hpp"

namespace quil::status {

void LocalModelTable::replace(std::vector<LocalModelEntry> entries) {
    std::unique_lock lock(m_mutex);
    m_entries = std::move(entries);
}

std::vector<LocalModelEntry> LocalModelTable::read() const {
    std::shared_lock lock(m_mutex);
    return m_entries;
}

std::optional<LocalModelEntry> find_ready_model(const LocalModelTable& table,
                                                const std::optional<std::string>& model_id,
                                                const std::optional<std::string>& task_type) {
    for (auto& entry : table.read()) {
        if (!entry.ready) continue;
        // An id that matches nothing ready ends in no result; the task type is not tried instead.
        if (model_id) {
            if (entry.model_id == *model_id) return entry;
        } else if (task_type) {
            if (lowered(entry.task_type) == lowered(*task_type)) return entry;
        } else {
            return entry;
        }
    }
    return std::nullopt;
}

}  // namespace quil::status
