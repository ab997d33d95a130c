// Structured events for the diagnostic log, as the registry side emits them.
//
// The registry code does not own the diagnostic log; it reports through this interface and the
// service hands in a sink that writes quillon-dudo.log. Field values are plain texts; no caller
// ever passes a secret as a field.
//
// Thread-safety: implementations must accept events from any thread at once.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quil::registry {

enum class LogLevel { Error, Warn, Info, Debug };

struct LogField {
    std::string_view name;
    std::string value;
};

class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    virtual void event(LogLevel level, std::string_view target, std::string_view message,
                       std::span<const LogField> fields) = 0;
};

// A sink that drops everything; the default until the service connects its log.
DiagnosticSink& null_diagnostics();

inline constexpr std::string_view k_registry_target = "quillon_dudo::registry";
inline constexpr std::string_view k_tls_target = "quillon_dudo::net::tls";
inline constexpr std::string_view k_session_target = "quillon_dudo::session";

}  // namespace quil::registry
