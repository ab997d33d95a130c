// A diagnostic sink that keeps every event, for tests that check what reached the log. Field
// values are kept as the log writes them (texts in double quotes).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "registry/diagnostics.hpp"

namespace quil::testing {

struct RecordedEvent {
    registry::LogLevel level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

class RecordingSink final : public registry::DiagnosticSink {
  public:
    void event(registry::LogLevel level, std::string_view target, std::string_view message,
               std::span<const registry::LogField> fields) override {
        RecordedEvent e{level, std::string(target), std::string(message), {}};
        for (const auto& f : fields)
            e.fields.emplace_back(f.name, f.value.text());
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

}  // namespace quil::testing
