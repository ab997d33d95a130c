/*
 * Turns the text a page sends into a typed PageCommand, or into nothing. Fixed words are compared
 * whole, while the prefixed forms pass what follows the colon to a number or JSON reader. Numbers
 * must also pass the value rules of admin_actions; whether the action may start now is left to the
 * caller.
 */
#include "tray/page_messages.hpp"

#include "records/json/reader.hpp"
#include "records/json/value.hpp"

namespace quil::app {

namespace {

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

}  // namespace

std::optional<std::uint8_t> parse_small_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never passes 2559 and cannot overflow however long
        // the text is: "300" goes 3, 30, 300 and stops, while "007" gives 7.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<PageCommand> parse_page_message(std::string_view text) {
    if (text == "ready") return PageReady{};
    if (text == "logs") return PageOpenLogs{};
    if (text == "start") return PageAction{AdminAction::Start, 0};
    if (text == "stop") return PageAction{AdminAction::Stop, 0};
    if (text == "reset") return PageAction{AdminAction::Reset, 0};
    if (text == "check") return PageAction{AdminAction::Check, 0};
    if (text == "updates:on") return PageAction{AdminAction::Updates, 1};
    if (text == "updates:off") return PageAction{AdminAction::Updates, 0};
    if (starts_with(text, "tasks:")) {
        const auto n = parse_small_number(text.substr(6));
        if (!n || !tasks_value_allowed(*n)) return std::nullopt;
        return PageAction{AdminAction::Tasks, *n};
    }
    if (starts_with(text, "aside:")) {
        const auto n = parse_small_number(text.substr(6));
        if (!n || !aside_value_allowed(*n)) return std::nullopt;
        return PageAction{AdminAction::Aside, *n};
    }
    if (starts_with(text, "setup:")) {
        PageKeyChange change;
        // Broken JSON or a body that is no object still gives a key change, with an empty key, so
        // the request reaches the key check instead of being dropped as unknown.
        auto parsed = json::parse_json_text(text.substr(6));
        if (parsed && parsed->is_object()) {
            if (const json::Value* key = parsed->get("key")) {
                if (const std::string* s = key->as_string()) change.key = *s;
            }
        }
        return change;
    }
    return std::nullopt;
}

}  // namespace quil::app
