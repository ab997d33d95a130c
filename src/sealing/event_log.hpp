// Where the sealing layer reports what happened: lines for the trace, and structured warnings and
// information for the diagnostic log. The service connects both to its logs; commands and tests
// pass their own or none.
//
// Thread-safety: implementations must accept calls from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quil::sealing {

using LogFields = std::vector<std::pair<std::string_view, std::string>>;

class EventLog {
  public:
    virtual ~EventLog() = default;
    virtual void trace(std::string_view line) = 0;
    virtual void warn(std::string_view message, const LogFields& fields = {}) = 0;
    virtual void info(std::string_view message, const LogFields& fields = {}) = 0;
};

// Drops everything.
[[nodiscard]] EventLog& null_event_log();

}  // namespace quil::sealing

namespace quil::sealing {

// The process's own logs: trace lines to the trace, warnings and information to the diagnostic
// log under `target` (for example "quillon_dudo::protected").
[[nodiscard]] std::unique_ptr<EventLog> process_event_log(std::string target);

}  // namespace quil::sealing
