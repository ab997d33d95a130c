#include "sealing/event_log.hpp"

namespace quil::sealing {
namespace {

class NullEventLog final : public EventLog {
public:
    void trace(std::string_view) override {}
    void warn(std::string_view, const LogFields&) override {}
    void info(std::string_view, const LogFields&) override {}
};

}  // namespace

EventLog& null_event_log() {
    static NullEventLog* const log = new NullEventLog;
    return *log;
}

}  // namespace quil::sealing
