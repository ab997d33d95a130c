/*
 * Reads process environment variables through getenv, keeping a variable set to empty apart from
 * an unset one.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace quil::platform {
namespace {

class ProcessEnvironment final : public Environment {
  public:
    std::optional<std::string> get(std::string_view name) const override {
        const std::string n(name);
        const char* v = std::getenv(n.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    }
};

}  // namespace

const Environment& process_environment() {
    // Never deleted, so the reference stays usable while other statics are destroyed.
    static const ProcessEnvironment* env = new ProcessEnvironment;
    return *env;
}

}  // namespace quil::platform
