// The two JSON layouts, written straight into one growing text.
//
// Compact: no white space at all. Pretty (indented): "{", each member or element on its own line
// indented by two blanks per level, key and value separated by ": ", the closing bracket on its
// own line at the parent's indentation; "{}" and "[]" when empty.
//
// Usage: open a container, then for an object call key() before each value; in an array each
// value is an element. Floats that are not finite are written as null. No write can fail.
//
// Thread-safety: a Writer is used by one thread; it appends to its caller's string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"

namespace quil::json {

enum class Layout { Compact, Pretty };

class Writer {
  public:
    Writer(std::string& out, Layout layout) : m_out(out), m_layout(layout) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    [[nodiscard]] Layout layout() const { return m_layout; }
    [[nodiscard]] std::string& out() { return m_out; }
    // Open containers; 0 at the outer level.
    [[nodiscard]] std::size_t level() const { return m_stack.size(); }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The member separator and indentation, the key as a JSON string and ": " (or ":").
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void u64(std::uint64_t n);
    void i64(std::int64_t n);
    // Shortest round-trip text with a point or an exponent; null when not finite.
    void f64(double d);
    void f32(float f);
    void string(std::string_view s);
    // A generic value: objects in their insertion order, nested containers in this layout.
    void value(const Value& v);

    // key() and the value.
    void field_null(std::string_view name);
    void field_bool(std::string_view name, bool b);
    void field_u64(std::string_view name, std::uint64_t n);
    void field_f64(std::string_view name, double d);
    void field_string(std::string_view name, std::string_view s);
    void field_value(std::string_view name, const Value& v);
    // null when unset.
    void field_optional_string(std::string_view name, const std::optional<std::string>& s);
    void field_optional_u64(std::string_view name, std::optional<std::uint64_t> n);
    void field_optional_f64(std::string_view name, std::optional<double> d);

  private:
    struct Frame {
        bool array;
        bool has_items;
    };
    void before_value();
    void separator(Frame& frame);
    void close(char bracket);

    std::string& m_out;
    Layout m_layout;
    std::vector<Frame> m_stack;
    bool m_after_key = false;
};

// At least the length of v's compact text: exact but for numbers, which count as long as the
// longest a number is written. A buffer reserved at this size takes the text without growing.
[[nodiscard]] std::size_t compact_length_bound(const Value& v);

// A whole value as text in the given layout.
[[nodiscard]] std::string to_text(const Value& v, Layout layout);
void append_value(std::string& out, const Value& v, Layout layout);

// "[" the integers in decimal separated by "," "]", no white space.
void write_json_int_list(const std::vector<std::int64_t>& values, std::string& out);

}  // namespace quil::json
