// Shared by the record tests: read a text as a record and give back either its compact form or
// the exact failure text, so that tables of cases compare one string per row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/json/json.hpp"

namespace quil::records::testing {

// The compact text of what `input` reads as, or "error: " and the failure with its position.
template <class T>
std::string read_as(std::string_view input) {
    auto r = json::read_json<T>(input);
    if (!r) return "error: " + r.error().chain_text();
    return json::to_json_text(*r, json::Layout::Compact);
}

// The same from an already parsed value (messages without position).
template <class T>
std::string read_from_value_as(std::string_view input) {
    auto v = json::parse_json_text(input);
    if (!v) return "parse error: " + v.error().chain_text();
    auto r = json::read_json_from_value<T>(*v);
    if (!r) return "error: " + r.error().chain_text();
    return json::to_json_text(*r, json::Layout::Compact);
}

// The message of a failure without its position, or "ok".
template <class T>
std::string message_of(const Result<T>& r) {
    if (r) return "ok";
    if (const auto* source = r.error().template source_as<json::ReadError>()) {
        return source->message();
    }
    return r.error().chain_text();
}

// Writing then reading gives the same value in both layouts.
template <class T>
void expect_round_trip(const T& value) {
    for (const auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
        const std::string text = json::to_json_text(value, layout);
        auto back = json::read_json<T>(text);
        ASSERT_TRUE(back) << text << "\n" << back.error().chain_text();
        EXPECT_TRUE(*back == value) << text;
    }
}

}  // namespace quil::records::testing
