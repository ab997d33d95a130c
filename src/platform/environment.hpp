// Reading environment variables, as raw bytes, through an interface so that tests can inject one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quil::platform {

class Environment {
  public:
    virtual ~Environment() = default;
    // The variable's raw value, unset when the variable does not exist.
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process's own environment (getenv at the moment of the call).
const Environment& process_environment();

}  // namespace quil::platform
