// The status page's messages as the app reads them: exact words, "tasks:"/"aside:" with a small
// number, and "setup:" with a JSON object holding the key. Anything else is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tray/admin_actions.hpp"

namespace quil::app {

struct PageReady {};
struct PageOpenLogs {};
struct PageAction {
    AdminAction kind;
    std::uint8_t value = 0;
};
struct PageKeyChange {
    std::string key;  // as the page sent it, untrimmed; empty when the body held none
};
using PageCommand = std::variant<PageReady, PageOpenLogs, PageAction, PageKeyChange>;

// None for a message the app ignores.
[[nodiscard]] std::optional<PageCommand> parse_page_message(std::string_view text);

// An optional "+" and decimal digits only, at most 255; none otherwise.
[[nodiscard]] std::optional<std::uint8_t> parse_small_number(std::string_view text);

}  // namespace quil::app
