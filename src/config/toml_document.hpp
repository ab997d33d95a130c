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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // Attaches the document so the report can show the offending line. Characters inside
    // `masked` (values that may be secrets, see Document::hidden_spans) are shown as '*' there,
    // and so is anything that looks like an operator key.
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

class Table;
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

// Entries in document order, with an index by key so that building a table of many keys costs
// time in proportion to their number. An entry taken out leaves a gap until compact() closes
// it; the tables that parse_document gives have no gaps.
class Table {
  public:
    bool implicit = false;
    bool dotted = false;
    bool is_inline = false;

    [[nodiscard]] Value* find(std::string_view key);
    [[nodiscard]] const Value* find(std::string_view key) const;
    // Appends an entry whose key the table does not hold yet; gives its value.
    Value& insert(Key key, Value value);
    // Removes the entry and gives its value, or nothing when the key is absent. Later entries
    // keep their order.
    std::optional<Value> take(std::string_view key);
    // Closes the gaps that take() left.
    void compact();

    // Values may be changed through these; keys must not.
    [[nodiscard]] std::span<const std::pair<Key, Value>> entries() const { return m_entries; }
    [[nodiscard]] std::span<std::pair<Key, Value>> entries() { return m_entries; }

  private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::vector<std::pair<Key, Value>> m_entries;
    // Slots of taken entries, closed by compact().
    std::vector<std::size_t> m_gaps;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> m_index;
};

struct Array {
    std::vector<Value> items;
    bool of_tables = false;
};

struct Document {
    Table root;
    // What a report must not show: the values of every `key = value` line whose key the reader
    // was not told it may show (a secret's, or a misspelt key's that may be one), and every line
    // that is not TOML at all (another file read by mistake).
    std::vector<Span> hidden_spans;
};

// Polled while a long read runs; true ends it.
using StopCheck = std::function<bool()>;

struct ReadOptions {
    // The top-level keys whose values a report may show. Without it no value is shown.
    std::function<bool(std::string_view key)> value_shown;
    // Looked at now and then while a long document is read; without it the read is never
    // stopped.
    StopCheck stop_requested;
};

// A read that `stop_requested` ended fails with this message and no position.
inline constexpr std::string_view k_read_stopped = "reading stopped";

// Reads a whole document. The error, if any, is a TomlError with the document attached.
[[nodiscard]] Result<Document> parse_document(std::string_view text,
                                              const ReadOptions& options = {});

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
