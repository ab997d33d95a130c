// Reading failures and the fixed texts of their messages.
//
// A failure found in JSON text carries the line and column where the reader found it (both from
// 1, columns counted in bytes) and prints as "MESSAGE at line L column C". A failure found while
// converting an already parsed value carries no position and prints as the message alone.
//
// Thread-safety: pure functions and immutable values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "records/json/value.hpp"

namespace quil::json {

struct Position {
    std::size_t line = 0;  // 0: no position
    std::size_t column = 0;
};

// The source of every reading error value: `Error::source_as<ReadError>()` gives the message
// without its position suffix and the position itself.
class ReadError final : public SourceError {
  public:
    ReadError(std::string message, Position position)
        : m_message(std::move(message)), m_position(position) {}
    [[nodiscard]] std::string text() const override;
    [[nodiscard]] const std::string& message() const { return m_message; }
    [[nodiscard]] Position position() const { return m_position; }
    [[nodiscard]] bool has_position() const { return m_position.line != 0; }

  private:
    std::string m_message;
    Position m_position;
};

[[nodiscard]] Error read_error(std::string message, Position position = {});

// What a reader found where it expected something else, as the messages name it:
// "null", "boolean `true`", "integer `7`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
[[nodiscard]] std::string found_null();
[[nodiscard]] std::string found_bool(bool b);
[[nodiscard]] std::string found_u64(std::uint64_t n);
[[nodiscard]] std::string found_i64(std::int64_t n);
[[nodiscard]] std::string found_f64(double d);
[[nodiscard]] std::string found_string(std::string_view s);
[[nodiscard]] std::string found_sequence();
[[nodiscard]] std::string found_map();
// The same description for a value already parsed.
[[nodiscard]] std::string found_value(const Value& v);

// "invalid type: F, expected E" and "invalid value: F, expected E".
[[nodiscard]] std::string invalid_type_message(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value_message(std::string_view found, std::string_view expected);

// Names between backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(std::span<const std::string_view> names);

// "unknown variant `W`, expected ..." with the allowed words in their order.
[[nodiscard]] std::string unknown_variant_message(std::string_view word,
                                                  std::span<const std::string_view> words);
[[nodiscard]] Error unknown_variant_error(std::string_view word,
                                          std::span<const std::string_view> words);
// "unknown field `K`, expected ..." with the record's keys in declaration order.
[[nodiscard]] std::string unknown_field_message(std::string_view key,
                                                std::span<const std::string_view> keys);
// "invalid length N, expected E".
[[nodiscard]] std::string invalid_length_message(std::size_t count, std::string_view expected);
[[nodiscard]] Error invalid_length_error(std::size_t count, std::string_view expected);
// "struct X with M elements" ("element" when M is 1).
[[nodiscard]] std::string record_length_text(std::string_view record_name, std::size_t fields);
[[nodiscard]] std::string duplicate_field_message(std::string_view key);
[[nodiscard]] std::string missing_field_message(std::string_view key);

// The reader's own syntax texts.
namespace text {
inline constexpr const char* eof_list = "EOF while parsing a list";
inline constexpr const char* eof_object = "EOF while parsing an object";
inline constexpr const char* eof_string = "EOF while parsing a string";
inline constexpr const char* eof_value = "EOF while parsing a value";
inline constexpr const char* expected_colon = "expected `:`";
inline constexpr const char* expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr const char* expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr const char* expected_ident = "expected ident";
inline constexpr const char* expected_value = "expected value";
inline constexpr const char* invalid_escape = "invalid escape";
inline constexpr const char* invalid_number = "invalid number";
inline constexpr const char* number_out_of_range = "number out of range";
inline constexpr const char* invalid_code_point = "invalid unicode code point";
inline constexpr const char* control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* key_must_be_string = "key must be a string";
inline constexpr const char* lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr const char* trailing_comma = "trailing comma";
inline constexpr const char* trailing_characters = "trailing characters";
inline constexpr const char* end_of_hex_escape = "unexpected end of hex escape";
inline constexpr const char* recursion_limit = "recursion limit exceeded";
}  // namespace text

}  // namespace quil::json
