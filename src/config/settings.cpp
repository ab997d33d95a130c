/*
 * Compares secrets without a content-dependent time, merges one settings layer over another row by
 * row, and spells the deploy environments.
 */
#include "config/settings.hpp"

#include "base/common.hpp"
#include "config/setting_table.hpp"

namespace quil {

bool SecretText::operator==(const SecretText& other) const {
    return constant_time_equal(view(), other.view());
}

void overlay_settings_layer(Settings& accumulated, const Settings& higher) {
    for_each_setting_row([&](const auto& row) {
        // Tests whether the optional is set, not what it holds, so a higher `false`, 0 or empty
        // list still wins.
        if (const auto& value = higher.*row.member) accumulated.*row.member = value;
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
