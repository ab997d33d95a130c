// The pull reader over one JSON document held in memory (file bytes or received text).
//
// Every reading step skips white space (blank, tab, line feed, carriage return) first. Each step
// returns true on success; on failure it returns false after recording exactly one failure in the
// reader (failed(), take_error()). Code that composes steps stops at the first false and returns
// false itself; nothing read so far is kept by the callers.
//
// Messages and positions follow the well-known serde_json reader: syntax failures carry the
// position where they were found; "invalid type", "invalid value", "missing field" and the other
// failures raised by a value's reader are placed at the reader's position when the enclosing
// value gives up (see fix_position()). A reader made for an already parsed value
// (Origin::ParsedValue) records no positions.
//
// Nesting: each array or object entered through begin_*() or read_value() counts one level, the
// outermost value being level 1; entering level 128 fails with "recursion limit exceeded".
// skip_value() keeps its own stack and has no limit.
//
// Thread-safety: a Reader is used by one thread at a time; it does not own its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/json/error.hpp"
#include "records/json/value.hpp"

namespace quil::json {

enum class Origin { Text, ParsedValue };
enum class Form { Object, Array };

inline constexpr std::size_t k_depth_limit = 128;

class Reader {
  public:
    explicit Reader(std::string_view input, Origin origin = Origin::Text);
    // Zeroes the buffer that held unescaped strings: they may be parts of an opened task.
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    [[nodiscard]] Origin origin() const { return m_origin; }

    // ---- failures
    [[nodiscard]] bool failed() const { return m_failure.has_value(); }
    // The recorded failure as an error value (ReadError source); the reader forgets it.
    [[nodiscard]] Error take_error();
    // Records a failure found by a value's own reader ("missing field `x`", ...). Its position is
    // set later by fix_position(). Always returns false.
    bool fail(std::string message);
    // Records a failure at the current position at once. Always returns false.
    bool fail_here(std::string message);
    // Records a failure at the next byte after white space (the byte a peek would give) at once.
    // Always returns false.
    bool fail_at_peek(const char* message);
    // Gives a failure that has no position yet the current position.
    void fix_position();

    // ---- the document
    // The next byte after white space without taking it, or -1 at the end of the input.
    [[nodiscard]] int peek_token();
    // Only white space may follow: else "trailing characters".
    [[nodiscard]] bool finish();
    [[nodiscard]] Position position() const;
    [[nodiscard]] Position peek_position() const;
    [[nodiscard]] std::size_t offset() const { return m_index; }

    // ---- single values; `expected` names the kind in messages
    [[nodiscard]] bool read_bool(bool& out, std::string_view expected = "a boolean");
    [[nodiscard]] bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
    [[nodiscard]] bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
    [[nodiscard]] bool read_u16(std::uint16_t& out, std::string_view expected = "u16");
    [[nodiscard]] bool read_u8(std::uint8_t& out, std::string_view expected = "u8");
    [[nodiscard]] bool read_i64(std::int64_t& out, std::string_view expected = "i64");
    [[nodiscard]] bool read_i32(std::int32_t& out, std::string_view expected = "i32");
    // Any number; integers are converted.
    [[nodiscard]] bool read_f64(double& out, std::string_view expected = "f64");
    [[nodiscard]] bool read_f32(float& out, std::string_view expected = "f32");
    [[nodiscard]] bool read_string(std::string& out, std::string_view expected = "a string");
    // The string without a copy; valid until the next step of this reader.
    [[nodiscard]] bool read_str(std::string_view& out, std::string_view expected = "a string");
    // Takes the four letters null when they come next (was_null), else takes nothing.
    [[nodiscard]] bool read_null(bool& was_null);
    // null, else "invalid type: F, expected unit" (or the given name).
    [[nodiscard]] bool read_unit(std::string_view expected = "unit");
    // Any value, built.
    [[nodiscard]] bool read_value(Value& out);
    // Any well-formed value, not built, at any depth.
    [[nodiscard]] bool skip_value();
    // After a value was found to be of the wrong kind without taking it: takes it and records
    // "invalid type: F, expected E" (or the syntax error met while taking it).
    bool fail_invalid_type(std::string_view expected);

    // ---- containers
    // A record: "{" (Form::Object) or "[" (Form::Array); anything else is of the wrong kind.
    [[nodiscard]] bool begin_record(Form& form, std::string_view expected);
    [[nodiscard]] bool begin_array(std::string_view expected = "a sequence");
    [[nodiscard]] bool begin_object(std::string_view expected = "a map");
    // The next key of the open object (has_key false at its closing brace, which is not taken).
    [[nodiscard]] bool next_key(std::string_view& key, bool& has_key);
    // The ":" between a key and its value.
    [[nodiscard]] bool colon();
    // Whether the open array has another element (false at its closing bracket, not taken).
    [[nodiscard]] bool next_element(bool& has_element);
    // Closes the open container: "]" or "}" must come next ("trailing characters" or "trailing
    // comma" for more elements or members).
    [[nodiscard]] bool end_array();
    [[nodiscard]] bool end_object();
    // Closes a one-member object that named an enumeration word ({"word": null}): "}" must come
    // next, else "expected value" (or "EOF while parsing an object") at the last byte taken.
    [[nodiscard]] bool end_word_object();
    // Gives up the open container after a failure: takes its closing bracket when it comes next,
    // leaves the level and fixes the failure's position. Always returns false.
    bool abandon(Form form);
    // Skips and counts the remaining elements of the open array (for a parsed value's
    // "expected fewer elements in array").
    [[nodiscard]] bool count_remaining_elements(std::size_t& count);

  private:
    struct Number;
    bool syntax_error(const char* message);
    bool syntax_peek_error(const char* message);
    bool eof_value_error();
    [[nodiscard]] Position position_of(std::size_t index) const;
    void skip_ws();
    bool enter(Form form);
    void leave();

    bool parse_ident(const char* rest);
    bool parse_integer(bool positive, Number& out);
    bool parse_number_tail(bool positive, std::uint64_t significand, std::size_t start,
                           Number& out);
    bool parse_float(bool positive, std::size_t start, Number& out);
    bool parse_str(std::string_view& out);
    bool parse_escape();
    bool decode_hex_escape(std::uint32_t& out);
    bool ignore_str();
    bool ignore_escape();
    bool ignore_integer();
    bool read_number_value(Number& out, std::string_view expected);
    bool read_value_inner(Value& out);
    bool end_seq();
    bool end_map();

    const char* m_data;
    std::size_t m_size;
    std::size_t m_index = 0;
    Origin m_origin;
    // One entry per open container: whether no element or member was met yet.
    std::vector<char> m_first;
    std::string m_scratch;
    // Elements and members of the containers being built by read_value(), innermost last: each
    // container is allocated once, at its final size, when it closes.
    std::vector<Value> m_values;
    std::vector<Member> m_members;
    struct Failure {
        std::string message;
        Position position;
    };
    std::optional<Failure> m_failure;
};

// One whole document as a generic value; only white space may follow it.
[[nodiscard]] Result<Value> parse_json_bytes(std::string_view bytes);
[[nodiscard]] Result<Value> parse_json_text(std::string_view text);

}  // namespace quil::json
