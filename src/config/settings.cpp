#include "config/settings.hpp"

#include "base/common.hpp"

namespace quil {

bool SecretText::operator==(const SecretText& other) const {
    return constant_time_equal(view(), other.view());
}

void overlay_settings_layer(Settings& accumulated, const Settings& higher) {
    for_each_settings_key(higher, [&](std::size_t index, std::string_view, const auto& value) {
        if (!value) return;
        with_settings_key(accumulated, index, [&](auto& target) {
            if constexpr (std::is_same_v<std::decay_t<decltype(target)>,
                                         std::decay_t<decltype(value)>>) {
                target = value;
            }
        });
    });
}

std::string_view environment_word(DeployEnvironment e) {
    switch (e) {
        case DeployEnvironment::Develop:
            return "develop";
        case DeployEnvironment::Staging:
            return "staging";
        case DeployEnvironment::Production:
            break;
    }
    return "production";
}

}  // namespace quil
