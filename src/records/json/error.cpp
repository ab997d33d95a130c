/*
 * Builds the wording of reading failures and wraps it into Error values. The found_ functions name
 * what was met, the _message functions put such a name or a key into a fixed sentence, and
 * read_error() packs the sentence with an optional position into a ReadError. The position is
 * joined to the sentence only when text() is called, so the bare message stays available. The
 * _error functions pass no position.
 */
#include "records/json/error.hpp"

#include <fmt/format.h>

#include "records/json/format.hpp"

namespace quil::json {

std::string ReadError::text() const {
    if (!has_position()) return m_message;
    return fmt::format("{} at line {} column {}", m_message, m_position.line, m_position.column);
}

Error read_error(std::string message, Position position) {
    return Error::from_source(std::make_unique<ReadError>(std::move(message), position));
}

std::string found_null() {
    return "null";
}
std::string found_bool(bool b) {
    return b ? "boolean `true`" : "boolean `false`";
}
std::string found_u64(std::uint64_t n) {
    return fmt::format("integer `{}`", n);
}
std::string found_i64(std::int64_t n) {
    return fmt::format("integer `{}`", n);
}
// f64_text() keeps a point or an exponent, so 3.0 is named `3.0` and cannot be mistaken for the
// integer `3`.
std::string found_f64(double d) {
    return fmt::format("floating point `{}`", f64_text(d));
}
std::string found_sequence() {
    return "sequence";
}
std::string found_map() {
    return "map";
}

// Each case must use the accessor of its own kind, because the result is dereferenced without a
// check.
std::string found_value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return found_null();
        case Kind::Bool:
            return found_bool(*v.as_bool());
        case Kind::PosInt:
            return found_u64(*v.as_u64());
        case Kind::NegInt:
            return found_i64(*v.as_i64());
        case Kind::Float:
            return found_f64(*v.as_f64());
        case Kind::String:
            return found_string(*v.as_string());
        case Kind::Array:
            return found_sequence();
        case Kind::Object:
            return found_map();
    }
    // Reached only for a kind that has no case. There is no default label, so a compiler can warn
    // when a new Kind is not handled.
    return {};
}

std::string found_string(std::string_view s) {
    // The text as a debugging form shows it: quotes and backslashes escaped, control
    // characters as \n, \t, \r, \0 or \u{XX}.
    std::string out = "string \"";
    for (const char ch : s) {
        // As a signed char, a byte from 0x80 up would be negative and pass the test for control
        // characters; unsigned, the bytes of a UTF-8 sequence are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

// Expects at least one name, since an empty list would give the bare "one of ". The callers in
// this file handle the empty list first.
std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

std::string unknown_variant_message(std::string_view word,
                                    std::span<const std::string_view> words) {
    if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
    return fmt::format("unknown variant `{}`, expected {}", word, one_of(words));
}

Error unknown_variant_error(std::string_view word, std::span<const std::string_view> words) {
    return read_error(unknown_variant_message(word, words));
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys) {
    if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, one_of(keys));
}

std::string invalid_length_message(std::size_t count, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", count, expected);
}

Error invalid_length_error(std::size_t count, std::string_view expected) {
    return read_error(invalid_length_message(count, expected));
}

// Serves as the expected part of a length message: one element for a record X of two fields gives
// "invalid length 1, expected struct X with 2 elements".
std::string record_length_text(std::string_view record_name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", record_name, fields, fields == 1 ? "" : "s");
}

std::string duplicate_field_message(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string missing_field_message(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

}  // namespace quil::json
