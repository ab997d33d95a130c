// An event log that keeps every line, for tests to look at.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sealing/event_log.hpp"

namespace quil::testing {

// Stores each trace, warn and info call as an Entry with its level, message and fields, in call
// order. The three overrides go through add, which copies the texts and appends under the mutex,
// so code under test may log from several threads. Readers get copies, which later logging or
// clear() does not change.
class RecordingLog final : public sealing::EventLog {
  public:
    struct Entry {
        std::string level;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;

        [[nodiscard]] std::string field(std::string_view name) const {
            for (const auto& [k, v] : fields) {
                if (k == name) return v;
            }
            // A marker rather than an empty string, so a test can tell a missing field from an
            // empty one.
            return "<absent>";
        }
    };

    void trace(std::string_view line) override { add("trace", line, {}); }
    void warn(std::string_view message, const sealing::LogFields& fields) override {
        add("warn", message, fields);
    }
    void info(std::string_view message, const sealing::LogFields& fields) override {
        add("info", message, fields);
    }

    [[nodiscard]] std::vector<Entry> entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    [[nodiscard]] std::vector<std::string> messages(std::string_view level) const {
        std::vector<std::string> out;
        // entries() locks and returns a copy; taking the mutex here as well would lock it twice in
        // one thread.
        for (const auto& e : entries()) {
            if (e.level == level) out.push_back(e.message);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

  private:
    void add(std::string level, std::string_view message, const sealing::LogFields& fields) {
        Entry e{std::move(level), std::string(message), {}};
        for (const auto& [k, v] : fields)
            e.fields.emplace_back(std::string(k), v);
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(e));
    }

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

}  // namespace quil::testing
