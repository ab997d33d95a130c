/*
 * Converts a task's JSON into a TextInput without ever reporting an error. Each member is checked
 * for its type on its own, so one unusable member keeps its default and does not affect the
 * others.
 */
#include <charconv>

#include "base/text.hpp"
#include "engine/engine.hpp"

namespace quil::engine {
namespace {

// An array keeps its order and duplicates but drops empty and non-string items; a lone non-empty
// string becomes a list of one.
std::vector<std::string> categories_of(const json::Value* value) {
    std::vector<std::string> out;
    if (value == nullptr) return out;
    if (const json::Value::Array* items = value->as_array()) {
        for (const json::Value& item : *items) {
            const std::string* text = item.as_string();
            if (text != nullptr && !text->empty()) out.push_back(*text);
        }
    } else if (const std::string* text = value->as_string(); text != nullptr && !text->empty()) {
        out.push_back(*text);
    }
    return out;
}

std::optional<std::uint64_t> top_k_of(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    std::optional<std::uint64_t> n;
    if (value->is_u64()) {
        n = value->as_u64();
    } else if (const std::string* text = value->as_string()) {
        std::string_view digits = *text;
        // std::from_chars accepts no plus sign, so one is removed first. "+5" gives 5, while "5x",
        // "-1" and a number too large for 64 bits give none.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        std::uint64_t parsed = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        n = parsed;
    }
    // Zero is treated as no limit given, whether it came as a number or as text.
    if (n == std::uint64_t{0}) return std::nullopt;
    return n;
}

}  // namespace

TextInput parse_text_input(const json::Value& input) {
    TextInput out;
    if (!input.is_object()) return out;
    if (const json::Value* text = input.get("text"); text && text->is_string())
        out.text = *text->as_string();
    if (const json::Value* usecase = input.get("usecase"); usecase && usecase->is_string())
        out.usecase = std::string(trim_text(*usecase->as_string()));
    // The second spelling is read only when the first is absent. A "categories" member of the
    // wrong type still hides "category", and top_k hides topK likewise.
    const json::Value* categories = input.get("categories");
    out.categories = categories_of(categories != nullptr ? categories : input.get("category"));
    const json::Value* top_k = input.get("top_k");
    out.top_k = top_k_of(top_k != nullptr ? top_k : input.get("topK"));
    if (const json::Value* multi = input.get("multi_label"); multi && multi->is_bool())
        out.multi_label = *multi->as_bool();
    return out;
}

}  // namespace quil::engine
