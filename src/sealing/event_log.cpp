/*
 * Implements the two event sinks of the sealing layer: one drops each call, the other forwards to
 * the process's logs. Trace lines go straight to the trace, while warnings and information share
 * one path that first asks the diagnostic log whether their level is on for the target.
 */
#include "sealing/event_log.hpp"

#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil::sealing {
namespace {

class NullEventLog final : public EventLog {
  public:
    void trace(std::string_view) override {}
    void warn(std::string_view, const LogFields&) override {}
    void info(std::string_view, const LogFields&) override {}
};

class ProcessEventLog final : public EventLog {
  public:
    explicit ProcessEventLog(std::string target) : m_target(std::move(target)) {}
    void trace(std::string_view line) override { trace_line(std::string(line)); }
    void warn(std::string_view message, const LogFields& fields) override {
        event(diag::Level::Warn, message, fields);
    }
    void info(std::string_view message, const LogFields& fields) override {
        event(diag::Level::Info, message, fields);
    }

  private:
    void event(diag::Level level, std::string_view message, const LogFields& fields) {
        // Checked before the fields are built, so a level that is switched off costs no string
        // copies.
        if (!diag::enabled(level, m_target)) return;
        auto f = [&](std::size_t i) {
            return diag::Field{std::string(fields[i].first), fields[i].second};
        };
        // The process log takes its fields as a list written out; no event here has more than
        // three.
        switch (fields.size()) {
            case 0:
                diag::event(level, m_target, message);
                break;
            case 1:
                diag::event(level, m_target, message, {f(0)});
                break;
            case 2:
                diag::event(level, m_target, message, {f(0), f(1)});
                break;
            // Reads exactly three fields; an event with a fourth needs a case of its own, or that
            // field is dropped.
            default:
                diag::event(level, m_target, message, {f(0), f(1), f(2)});
                break;
        }
    }

    std::string m_target;
};

}  // namespace

std::unique_ptr<EventLog> process_event_log(std::string target) {
    return std::make_unique<ProcessEventLog>(std::move(target));
}

EventLog& null_event_log() {
    // Allocated once and never deleted, so the reference stays valid even while other static
    // objects are being destroyed at exit.
    static NullEventLog* const log = new NullEventLog;
    return *log;
}

}  // namespace quil::sealing
