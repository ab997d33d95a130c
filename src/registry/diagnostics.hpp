// Where the registry side's structured events go: the process's diagnostic log by default, or a
// sink a test hands in to see them.
//
// Field values never carry a secret.
//
// Thread-safety: sinks must accept events from any thread at once.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "trace/diagnostic_log.hpp"

namespace quil::registry {

using LogLevel = diag::Level;
using LogField = diag::Field;

class DiagnosticSink {
  public:
    virtual ~DiagnosticSink() = default;
    virtual void event(LogLevel level, std::string_view target, std::string_view message,
                       std::span<const LogField> fields) = 0;
};

// The process's diagnostic log (quillon-dudo.log once the service has started it).
DiagnosticSink& process_diagnostics();

void report(DiagnosticSink& sink, LogLevel level, std::string_view target, std::string_view message,
            std::initializer_list<LogField> fields);

inline constexpr std::string_view k_registry_target = "quillon_dudo::registry";
inline constexpr std::string_view k_tls_target = "quillon_dudo::net::tls";
inline constexpr std::string_view k_session_target = "quillon_dudo::session";

}  // namespace quil::registry
