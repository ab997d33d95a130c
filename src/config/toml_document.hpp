// A TOML document reader whose failures read exactly like the reports of the Rust `toml` crate:
// "TOML parse error at line L, column C", the offending line, a marker under the offending part,
// and the message.
//
// Reading runs in the same stages as that reader, because the stages decide which of several
// faults is reported: the whole text is cut into tokens and checked for syntax first (with
// comments and line breaks), then keys and values are decoded and the tables built (escapes,
// numbers, dates, repeated keys), and only then does a caller read its record from the tables.
// The first fault found wins.
//
// Thread-safety: stateless functions over values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quil::toml {

// Byte offsets into the document, end excluded.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const Span&) const = default;
};

// A reading failure. Its text() is the full report: with the document and a position, the three
// context lines and the message; otherwise the message alone. Every form ends with a line feed.
class TomlError final : public SourceError {
  public:
    TomlError(std::string message, std::optional<Span> span)
        : m_message(std::move(message)), m_span(span) {}
    TomlError(const TomlError&) = delete;
    TomlError& operator=(const TomlError&) = delete;
    // The document may hold secrets: its copy is zeroed before it is freed.
    ~TomlError() override;

    [[nodiscard]] std::string text() const override;

    [[nodiscard]] const std::string& message() const { return m_message; }
    [[nodiscard]] std::optional<Span> span() const { return m_span; }
    [[nodiscard]] bool has_document() const { return m_raw.has_value(); }

    void set_span(std::optional<Span> span) { m_span = span; }
    // Attaches the document so the report can show the offending line. Bytes inside `masked`
    // (values of secret keys) are shown as '*' there.
    void set_document(std::string raw, std::vector<Span> masked = {}) {
        m_raw = std::move(raw);
        m_masked = std::move(masked);
    }

    // Line and column (both from 1) of the span's start, counted as the report counts them.
    [[nodiscard]] std::pair<std::size_t, std::size_t> line_column() const;

  private:
    std::string m_message;
    std::optional<Span> m_span;
    std::optional<std::string> m_raw;
    std::vector<Span> m_masked;
};

// An error value carrying a TomlError.
[[nodiscard]] Error toml_error(std::string message, std::optional<Span> span);

struct Table;
struct Array;

struct Value {
    enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };
    Kind kind = Kind::Integer;
    Span span;
    // String: the decoded text. Integer: the digits with their sign, underscores removed, in
    // `radix`. Float: the decoded literal ("1.5", "-inf", "nan"). Datetime: the literal.
    std::string text;
    unsigned radix = 10;
    bool boolean = false;
    std::unique_ptr<Array> array;
    std::unique_ptr<Table> table;

    Value() = default;
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;
    // The text may be a secret's, wherever in the document it stands: zeroed when dropped.
    ~Value();
};

struct Key {
    std::string text;
    Span span;
};

// Entries in insertion order; a removed entry shifts the later ones.
struct Table {
    std::vector<std::pair<Key, Value>> entries;
    bool implicit = false;
    bool dotted = false;
    bool is_inline = false;

    [[nodiscard]] Value* find(std::string_view key);
    [[nodiscard]] const Value* find(std::string_view key) const;
};

struct Array {
    std::vector<Value> items;
    bool of_tables = false;
};

struct Document {
    Table root;
    // Value spans of the keys operator_key and local_api_token anywhere at the top level, so
    // that reports never show a secret.
    std::vector<Span> secret_spans;
};

// Reads a whole document. The error, if any, is a TomlError with the document attached.
[[nodiscard]] Result<Document> parse_document(std::string_view text);

// How an integer literal relates to the 64- and 128-bit ranges, with its value in decimal.
struct IntegerValue {
    enum class Range { Signed64, Unsigned64, Signed128, Unsigned128, Overflow };
    Range range = Range::Overflow;
    std::int64_t signed_value = 0;     // Signed64
    std::uint64_t unsigned_value = 0;  // Unsigned64
    std::string decimal;               // every range but Overflow
};

[[nodiscard]] IntegerValue classify_integer(const Value& v);

// The float of a Float value, or nothing when the literal lies beyond the double range.
[[nodiscard]] std::optional<double> float_value(const Value& v);

// The text as the reference reader prints a string in messages: between double quotes, with
// quotes, backslashes and control characters escaped.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace quil::toml
