// An environment given as a map, for tests that must not touch the process's own.
#pragma once

#include <map>
#include <string>

#include "platform/environment.hpp"

namespace quil::testing {

class MapEnvironment final : public platform::Environment {
  public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
        : m_vars(vars) {}
    std::optional<std::string> get(std::string_view name) const override {
        const auto it = m_vars.find(std::string(name));
        if (it == m_vars.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string name, std::string value) { m_vars[std::move(name)] = std::move(value); }

  private:
    std::map<std::string, std::string> m_vars;
};

}  // namespace quil::testing
