// The single value checks of the configuration: words to enumerations, names, the operator key's
// shape, the owner's lines, and the clock time and weekday words of schedules. Pure functions;
// each returns its result or an error value whose message is fixed.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "config/setting_table.hpp"
#include "config/settings.hpp"

namespace quil {

// Trimmed and ASCII lower-cased before comparison: dev/develop/development, stage/staging,
// prod/production.
[[nodiscard]] Result<DeployEnvironment> check_environment(std::string_view text);
// Empty (after trimming) or auto, cpu, cuda/nvidia, directml/dml/directx, coreml/metal.
[[nodiscard]] Result<AcceleratorChoice> check_accelerator(std::string_view text);
// After trimming and lower-casing every '_' becomes '-': always, idle/idle-only,
// schedule/scheduled.
[[nodiscard]] Result<ResourcePolicyKind> check_resource_policy(std::string_view text);
// 1..128 bytes of ASCII letters, digits, '.', '_' and '-'; the value is not trimmed.
[[nodiscard]] VoidResult check_name_charset(std::string_view name, std::string_view value);
// 1..128 bytes of ASCII letters, digits, '-' and '_'.
[[nodiscard]] VoidResult check_project_id(std::string_view id);
// 8..512 bytes, no Unicode white space and no control character.
[[nodiscard]] VoidResult check_operator_key_shape(std::string_view key);
// The six fraction keys of a layer: 0 becomes unset, (0, bound] is taken, anything else fails.
[[nodiscard]] Result<OwnerLines> check_owner_line_fractions(const Settings& layer);
// The check that the settings table names for the key at `index`, on the layer's value when the
// key is set; a key without a check, or unset, passes.
[[nodiscard]] VoidResult check_setting(const Settings& layer, std::size_t index);
// check_setting for every key, in the command line's order: the checks `configure` runs on the
// values it is about to store.
[[nodiscard]] VoidResult check_settings_in_option_order(const Settings& layer);
// "HH:MM" to the minute of the day, 0 to 1440 (24:00 is the end of the day).
[[nodiscard]] Result<std::uint32_t> parse_schedule_time(std::string_view text);
// A weekday word to 0 (Monday) .. 6 (Sunday).
[[nodiscard]] Result<std::uint8_t> parse_weekday(std::string_view text);

}  // namespace quil
