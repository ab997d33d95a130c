/*
 * Passes structured events to the process's diagnostic log or to a sink the caller supplies.
 * Callers go through report, which recognises the process sink by its address and logs the field
 * list directly; for another sink it wraps the same list in a span and calls event.
 */
#include "registry/diagnostics.hpp"

namespace quil::registry {
namespace {

class ProcessDiagnostics final : public DiagnosticSink {
  public:
    void event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields) override {
        // The process log takes its fields as a list written at the call; the registry's events
        // carry at most five.
        const auto f = [&](std::size_t i) { return fields[i]; };
        // A span cannot be turned into an initializer_list at run time, so each field count has
        // its own braced call.
        switch (fields.size()) {
            case 0:
                diag::event(level, target, message);
                break;
            case 1:
                diag::event(level, target, message, {f(0)});
                break;
            case 2:
                diag::event(level, target, message, {f(0), f(1)});
                break;
            case 3:
                diag::event(level, target, message, {f(0), f(1), f(2)});
                break;
            case 4:
                diag::event(level, target, message, {f(0), f(1), f(2), f(3)});
                break;
            default:
                diag::event(level, target, message, {f(0), f(1), f(2), f(3), f(4)});
                break;
        }
    }
};

}  // namespace

DiagnosticSink& process_diagnostics() {
    // Allocated on first use and never deleted, so code that reports during static destruction
    // still finds a live sink.
    static ProcessDiagnostics* sink = new ProcessDiagnostics;
    return *sink;
}

void report(DiagnosticSink& sink, LogLevel level, std::string_view target, std::string_view message,
            std::initializer_list<LogField> fields) {
    if (&sink == &process_diagnostics()) {
        diag::event(level, target, message, fields);
        return;
    }
    sink.event(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

}  // namespace quil::registry
