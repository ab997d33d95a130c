// The keys a settings layer sets, each with its value as text, so that a table of cases can
// say "this source sets exactly this key to this value" in one comparison.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <string>
#include <type_traits>

#include "config/setting_table.hpp"

namespace quil::testing {

template <class T>
std::string value_text(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, SecretText>) {
        return std::string(value.view());
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return fmt::format("[{}]", fmt::join(value, "|"));
    } else {
        return fmt::format("{}", value);
    }
}

inline std::map<std::string, std::string> set_keys(const Settings& layer) {
    std::map<std::string, std::string> set;
    for_each_settings_key(layer, [&](std::size_t, std::string_view name, const auto& member) {
        if (member) set.emplace(std::string(name), value_text(*member));
    });
    return set;
}

}  // namespace quil::testing
