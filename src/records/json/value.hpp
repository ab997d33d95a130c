// The generic JSON value: null, boolean, number, string, array or object.
//
// A number keeps how it was written: a non-negative integer (unsigned 64-bit), a negative integer
// (signed 64-bit) or a float (64-bit, always finite). An object keeps its members in insertion
// order; inserting a key that is already present replaces the value in place, so the member keeps
// its first position. Lookups in large objects go through a hash index, so a 100,000-key
// vocabulary costs no linear search per lookup. The index hashes keys under a secret drawn once
// per process, so that nobody sending JSON can pick keys that all land in one run of the index.
//
// Thread-safety: a Value is a plain value type; distinct values may be used from distinct threads,
// one value is not safe to modify while another thread reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quil::json {

class Value;
struct Member;

// Insertion-ordered map from text to Value.
class Object {
  public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object();
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const;
    iterator begin();
    iterator end();
    [[nodiscard]] const_iterator begin() const;
    [[nodiscard]] const_iterator end() const;
    // Members by position, in insertion order.
    [[nodiscard]] const Member& at(std::size_t index) const;

    [[nodiscard]] Value* find(std::string_view key);
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Adds the member at the end, or replaces the value of an existing key where it stands.
    Value& insert(std::string key, Value value);
    // The value under `key`, inserting null at the end when absent.
    Value& operator[](std::string_view key);
    // Removes the member; the others keep their order. False when the key was absent.
    bool erase(std::string_view key);
    // Room for `count` members, lookup table included.
    void reserve(std::size_t count);
    void clear();

    // The index slots visited to find every member once, summed (a search without an index
    // counts the members it passes): the work of the object's lookups and of the inserts that
    // built it, measured without a clock.
    [[nodiscard]] std::size_t lookup_probes() const;

    // Same members with equal values, in any order (like a map's equality).
    friend bool operator==(const Object& a, const Object& b);

  private:
    [[nodiscard]] std::size_t index_of(std::string_view key) const;
    void rebuild_index(std::size_t expected_members);
    void index_add(std::size_t member);

    std::vector<Member> m_members;
    // Open-addressing slots holding member index + 1 (0 = empty); empty while the object is small.
    std::vector<std::uint32_t> m_slots;
};

enum class Kind : std::uint8_t { Null, Bool, PosInt, NegInt, Float, String, Array, Object };

class Value {
  public:
    using Array = std::vector<Value>;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): null literal
    Value(std::string text) : m_data(std::move(text)) {}         // NOLINT: a string value
    Value(std::string_view text) : m_data(std::string(text)) {}  // NOLINT
    Value(const char* text) : m_data(std::string(text)) {}       // NOLINT
    Value(Array items) : m_data(std::move(items)) {}             // NOLINT
    Value(Object members) : m_data(std::move(members)) {}        // NOLINT

    [[nodiscard]] static Value boolean(bool b);
    [[nodiscard]] static Value from_u64(std::uint64_t n);
    // A non-negative integer is stored as unsigned, as the reader would have stored it.
    [[nodiscard]] static Value from_i64(std::int64_t n);
    // A float that is not finite becomes null: JSON has no way to write it.
    [[nodiscard]] static Value from_f64(double d);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(m_data.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
    [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
    [[nodiscard]] bool is_number() const;
    [[nodiscard]] bool is_u64() const { return kind() == Kind::PosInt; }
    // An integer that fits a signed 64-bit one.
    [[nodiscard]] bool is_i64() const;
    [[nodiscard]] bool is_f64() const { return kind() == Kind::Float; }
    [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

    [[nodiscard]] std::optional<bool> as_bool() const;
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
    [[nodiscard]] std::optional<std::int64_t> as_i64() const;
    // Any number, integers converted.
    [[nodiscard]] std::optional<double> as_f64() const;
    [[nodiscard]] const std::string* as_string() const;
    [[nodiscard]] std::string* as_string();
    [[nodiscard]] const Array* as_array() const;
    [[nodiscard]] Array* as_array();
    [[nodiscard]] const Object* as_object() const;
    [[nodiscard]] Object* as_object();

    // Member lookup on an object; null pointer for a missing key or a value that is no object.
    [[nodiscard]] const Value* get(std::string_view key) const;

    // Numbers are equal only when of the same kind (1 and 1.0 differ), as the reader keeps them.
    friend bool operator==(const Value& a, const Value& b);

  private:
    struct PosInt {
        std::uint64_t n;
        friend bool operator==(PosInt, PosInt) = default;
    };
    struct NegInt {
        std::int64_t n;
        friend bool operator==(NegInt, NegInt) = default;
    };
    // The alternatives follow the order of Kind.
    std::variant<std::nullptr_t, bool, PosInt, NegInt, double, std::string, Array, Object> m_data;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member& a, const Member& b) = default;
};

// The hash under which an object's index files a key: SipHash-1-3 keyed by the process's secret.
[[nodiscard]] std::uint64_t object_key_hash(std::string_view key);

// A JSON string value holding a copy of the text; an array of such strings in the same order.
[[nodiscard]] Value json_text_value(std::string_view text);
[[nodiscard]] Value json_text_list(const std::vector<std::string>& texts);

}  // namespace quil::json

namespace quil::json {

// Inserts into an object built key by key (a repeated key keeps its first place). Each copies
// the key and the value; an absent optional is null, and so is a float that is not finite.
void json_insert_optional_text(Object& o, std::string_view key,
                               const std::optional<std::string>& value);
void json_insert_float(Object& o, std::string_view key, std::optional<double> value);
void json_insert_optional_number(Object& o, std::string_view key,
                                 std::optional<std::uint64_t> value);
void json_insert_text(Object& o, std::string_view key, std::string_view value);
void json_insert_text_copy(Object& o, std::string_view key, const std::string& value);
void json_insert_bool(Object& o, std::string_view key, bool value);
void json_insert_u32(Object& o, std::string_view key, std::uint32_t value);
void json_insert_u64(Object& o, std::string_view key, std::uint64_t value);

}  // namespace quil::json
