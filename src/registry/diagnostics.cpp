#include "registry/diagnostics.hpp"

namespace quil::registry {
namespace {

class NullDiagnostics final : public DiagnosticSink {
public:
    void event(LogLevel, std::string_view, std::string_view, std::span<const LogField>) override {}
};

}  // namespace

DiagnosticSink& null_diagnostics() {
    static NullDiagnostics* sink = new NullDiagnostics;
    return *sink;
}

}  // namespace quil::registry
