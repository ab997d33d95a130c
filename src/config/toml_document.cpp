/*
 * Turns TOML text into a tree of tables and values, and a failure into a report that hides what
 * the caller may not show. parse_document() drives the work: tokens become syntax events, hidden
 * spans are found on the tokens, and Builder consumes the events in order. Problems go to one
 * shared error sink while building continues where it can, and the sink is looked at only at the
 * end. Builder keeps the table being filled apart from the root and attaches it when the next
 * header or the end arrives. Reopened tables leave gaps, which must be closed before the tree is
 * handed out. Numbers stay text until classify_integer() or float_value() reads them.
 */
#include "config/toml_document.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "config/number_text.hpp"
#include "config/toml_decode.hpp"
#include "config/toml_syntax.hpp"
#include "platform/locked_memory.hpp"

namespace quil::toml {
namespace {

// Wide enough for every integer a property list or a TOML literal can hold.
__extension__ typedef unsigned __int128 Uint128;

using detail::ErrorSink;
using detail::Event;
using detail::EventKind;
using detail::ParseError;

// Bounds how many tables one dotted key or header can nest, and with it the depth that recursive
// walks such as compact_tables() reach through keys.
constexpr std::size_t k_max_key_depth = 80;
// How many events the builder handles between two looks at the stop check.
constexpr std::size_t k_stop_poll_events = 4096;

// Counts characters of valid UTF-8; nothing when the bytes are not.
std::optional<std::size_t> utf8_chars(std::string_view s) {
    // The lead byte alone gives the sequence length; the bytes after it are checked only for the
    // continuation pattern 10xxxxxx. A sequence cut off by the end of the view makes the whole
    // count fail, and translate_position() then counts bytes.
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        if (b >= 0x80) {
            if ((b & 0xE0) == 0xC0) {
                len = 2;
            } else if ((b & 0xF0) == 0xE0) {
                len = 3;
            } else if ((b & 0xF8) == 0xF0) {
                len = 4;
            } else {
                return std::nullopt;
            }
            if (i + len > s.size()) return std::nullopt;
            for (std::size_t k = 1; k < len; ++k) {
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
            }
        }
        i += len;
        ++count;
    }
    return count;
}

// Line (from 0) and column (characters from 0) of a byte offset, as the reference reader counts
// them: an offset past the end continues the last line.
std::pair<std::size_t, std::size_t> translate_position(std::string_view input, std::size_t index) {
    // Without this return, size() - 1 below would wrap around on an empty document.
    if (input.empty()) return {0, index};
    const std::size_t safe = std::min(index, input.size() - 1);
    const std::size_t past = index - safe;
    std::size_t line_start = 0;
    for (std::size_t i = safe; i > 0; --i) {
        if (input[i - 1] == '\n') {
            line_start = i;
            break;
        }
    }
    std::size_t line = 0;
    for (std::size_t i = 0; i < line_start; ++i) {
        if (input[i] == '\n') ++line;
    }
    // The slice includes the byte at `safe`, so it is not empty and the count is at least 1 before
    // the subtraction. In "k = é!" the '!' is byte 6: the slice holds 7 bytes but 6 characters,
    // which gives column 5. A slice that ends inside a multi-byte character falls back to the byte
    // distance.
    const auto chars = utf8_chars(input.substr(line_start, safe - line_start + 1));
    const std::size_t column = chars ? *chars - 1 : safe - line_start;
    // For "a =" and index 3, `safe` is 2 and `past` is 1, so the column is 3, just after the last
    // character.
    return {line, column + past};
}

// The line as a report shows it: each character inside a hidden span, or inside what may be an
// operator key, becomes one '*', so the marker below still points at the right column.
std::string masked_line(std::string_view line, std::size_t line_offset,
                        const std::vector<Span>& hidden) {
    // One flag per byte of the line. Hidden spans are document offsets, so they are clamped to the
    // line and shifted by `line_offset`; a span that lies wholly on other lines gives an empty
    // loop.
    std::vector<bool> masked(line.size(), false);
    for (const Span& m : hidden) {
        for (std::size_t i = std::max(m.start, line_offset);
             i < std::min(m.end, line_offset + line.size()); ++i) {
            masked[i - line_offset] = true;
        }
    }
    // These ranges were found on the line itself, so unlike the hidden spans they need no shift.
    for (const auto& [from, to] : operator_key_ranges(line)) {
        for (std::size_t i = from; i < to; ++i)
            masked[i] = true;
    }
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!masked[i]) {
            out += line[i];
        } else if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            // Continuation bytes of a masked character are dropped and only its first byte yields
            // a star: a masked two-byte "é" becomes a single '*'.
            out += '*';
        }
    }
    return out;
}

// Line `n`, counted from 0, without its newline. The result is a view into `text`, and
// TomlError::text() relies on that when it subtracts the two data pointers to get the line's
// offset.
std::string_view nth_line(std::string_view text, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    const std::size_t nl = text.find('\n', start);
    return text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
}

// The type words used in error messages. The table case leaves the switch, so the final return
// also covers it.
const char* type_str(const Value& v) {
    switch (v.kind) {
        case Value::Kind::String:
            return "string";
        case Value::Kind::Integer:
            return "integer";
        case Value::Kind::Float:
            return "float";
        case Value::Kind::Boolean:
            return "boolean";
        case Value::Kind::Datetime:
            return "datetime";
        case Value::Kind::Array:
            return "array";
        case Value::Kind::Table:
            break;
    }
    return "table";
}

// The table sits behind a pointer, so the address that the descents pass along does not depend on
// where the Value itself is stored.
Value table_value(Table table, Span span) {
    Value v;
    v.kind = Value::Kind::Table;
    v.span = span;
    v.table = std::make_unique<Table>(std::move(table));
    return v;
}

// A header whose table is still being filled. `path` leads to the parent and `key` is the last
// part: [a.b.c] gives path a, b and key c. `key` stays empty when the header had no usable key,
// and finish_table() then drops the table's contents.
struct Header {
    std::vector<Key> path;
    std::optional<Key> key;
    Span span;
    bool is_array = false;
};

// Builds the tables from the events of the syntax pass, decoding keys and values on the way.
class Builder {
  public:
    // Only a view and references are kept, so the text, events, error sink and stop check must all
    // outlive the builder.
    Builder(std::string_view text, const std::vector<Event>& events, ErrorSink& errors,
            const StopCheck& stop)
        : m_text(text), m_events(events), m_errors(errors), m_stop(stop) {}

    // True when the stop check ended the building early.
    [[nodiscard]] bool stopped() const { return m_stopped; }

    // Handles events at document level; on_table(), on_key() and value() each consume the events
    // that belong to them. A key without a proper separator ends the building, and what was built
    // so far is returned.
    Table run() {
        while (const Event* e = next()) {
            // m_pos has already moved past `e`, so it is not 0 here. The check runs between
            // document-level events, not inside a value. The table returned after a stop is
            // partial, and callers must ask stopped() before using it.
            if (m_stop && m_pos % k_stop_poll_events == 0 && m_stop()) {
                m_stopped = true;
                return finish();
            }
            switch (e->kind) {
                case EventKind::StdTableOpen:
                case EventKind::ArrayTableOpen: {
                    // The previous table must be back in the root first: start_table() searches
                    // the root for an earlier definition of the new table and would otherwise miss
                    // one that was just filled.
                    finish_table();
                    Header header = on_table(*e);
                    start_table(std::move(header));
                    break;
                }
                case EventKind::SimpleKey: {
                    auto [path, key] = on_key(*e);
                    // on_key() gives no key when the path is too deep. Without a name the value
                    // has nowhere to go, so the building ends.
                    if (!key) return finish();
                    const Event* sep = next();
                    if (!sep) return finish();
                    if (sep->kind == EventKind::Whitespace) {
                        sep = next();
                        if (!sep) return finish();
                    }
                    if (sep->kind != EventKind::KeyValSep) return finish();
                    // value() looks at exactly one event, so a blank left in front of the value
                    // would be taken for it and give the placeholder.
                    if (const Event* f = first(); f && f->kind == EventKind::Whitespace) ++m_pos;
                    Value v = value();
                    capture_key_value(std::move(path), std::move(*key), std::move(v));
                    break;
                }
                default:
                    break;
            }
        }
        return finish();
    }

  private:
    // Consumes one event, while first() and get() only look ahead. All of them give null past the
    // end, which callers treat as the end of the document.
    const Event* next() { return m_pos < m_events.size() ? &m_events[m_pos++] : nullptr; }
    const Event* first() const { return m_pos < m_events.size() ? &m_events[m_pos] : nullptr; }
    const Event* get(std::size_t ahead) const {
        return m_pos + ahead < m_events.size() ? &m_events[m_pos + ahead] : nullptr;
    }

    // The span given here becomes the position of the final error if this report is the one the
    // sink returns as first.
    void report(std::string description, Span unexpected) {
        m_errors.report({std::move(description), std::nullopt, unexpected});
    }

    // Spans must lie within the text with start <= end; substr() throws on a start past the end.
    std::string_view raw(Span s) const { return m_text.substr(s.start, s.end - s.start); }

    // Attaches the table still open, then moves the root out, so the builder has nothing left to
    // give after this.
    Table finish() {
        finish_table();
        return std::move(m_root);
    }

    // Looks ahead without consuming, and sees a dot behind one blank as well, as in `a .b`.
    bool more_key() const {
        const Event* a = get(0);
        const Event* b = get(1);
        if (a && a->kind == EventKind::KeySep) return true;
        return a && a->kind == EventKind::Whitespace && b && b->kind == EventKind::KeySep;
    }

    // Splits a dotted key into its leading parts and the last one, consuming the events up to the
    // last part. For `a.b.c` at offset 0 the path is a, b and the key is c. Each part's span
    // starts at the beginning of the whole key, so the spans are 0..1, 0..3 and 0..5.
    std::pair<std::vector<Key>, std::optional<Key>> on_key(const Event& key_event) {
        std::vector<Key> path;
        std::optional<Key> key;
        std::optional<Event> current = key_event;
        const std::size_t start = key_event.span.start;
        auto close_key = [&] {
            if (!current) return;
            Key k;
            k.span = {start, current->span.end};
            k.text = detail::decode_key(raw(current->span), current->span.start, current->encoding,
                                        m_errors);
            // Emptied so that another separator without a new key in between does not add the same
            // part twice.
            current.reset();
            // The part held so far was not the last one after all, so it moves into the path and
            // the new part takes its place.
            if (key) path.push_back(std::move(*key));
            key = std::move(k);
        };
        if (more_key()) {
            while (const Event* e = next()) {
                if (e->kind == EventKind::SimpleKey) {
                    current = *e;
                    if (!more_key()) break;
                } else if (e->kind == EventKind::KeySep) {
                    close_key();
                }
            }
        }
        close_key();
        // `path` leaves out the last part, so a key of 80 parts has 79 entries here and passes,
        // while 81 parts give 80 and are refused. The report carries no span, so it is printed
        // without a position.
        if (path.size() >= k_max_key_depth) {
            m_errors.report({"recursion limit", std::nullopt, std::nullopt});
            return {{}, std::nullopt};
        }
        return {std::move(path), std::move(key)};
    }

    // Reads one value, consuming nested events for arrays and inline tables. On any other event,
    // or at the end, it returns the integer 0, so callers get a well-formed Value in each case.
    Value value() {
        if (const Event* e = next()) {
            switch (e->kind) {
                case EventKind::InlineTableOpen:
                    return on_inline_table(*e);
                case EventKind::ArrayOpen:
                    return on_array(*e);
                case EventKind::Scalar:
                    return on_scalar(*e);
                default:
                    break;
            }
        }
        Value v;
        v.kind = Value::Kind::Integer;
        v.text = "0";
        return v;
    }

    // Numbers are stored as text, with the radix for integers, and are not range-checked here;
    // classify_integer() and float_value() do that when the value is read.
    Value on_scalar(const Event& e) {
        detail::Decoded d = detail::decode_scalar(raw(e.span), e.span.start, e.encoding, m_errors);
        Value v;
        v.span = e.span;
        switch (d.kind) {
            case detail::ScalarKind::String:
                v.kind = Value::Kind::String;
                v.text = std::move(d.text);
                break;
            case detail::ScalarKind::Boolean:
                v.kind = Value::Kind::Boolean;
                v.boolean = d.boolean;
                break;
            case detail::ScalarKind::DateTime:
                v.kind = Value::Kind::Datetime;
                // The bad text is still stored and the building goes on; the recorded error is
                // what makes parse_document() fail.
                if (!detail::is_valid_datetime(d.text)) report("failed to parse datetime", e.span);
                v.text = std::move(d.text);
                break;
            case detail::ScalarKind::Float:
                v.kind = Value::Kind::Float;
                v.text = std::move(d.text);
                break;
            case detail::ScalarKind::Integer:
                v.kind = Value::Kind::Integer;
                v.text = std::move(d.text);
                v.radix = d.radix;
                break;
        }
        return v;
    }

    // The walk an array and an inline table share: every nested value or scalar goes to `take`,
    // each separator and the closing `close` to `finish`; a table header, a key separator or the
    // other kind's closing ends the walk where it stands, and `other` sees every remaining event
    // and answers whether the walk goes on. Answers the span of the last event read.
    template <typename Take, typename Finish, typename Other>
    Span walk_values(const Event& open, EventKind close, Take&& take, Finish&& finish,
                     Other&& other) {
        // Starts as the opening bracket's span, so the result is valid even when no event follows.
        Span close_span = open.span;
        while (const Event* e = next()) {
            close_span = e->span;
            switch (e->kind) {
                case EventKind::InlineTableOpen:
                    take(on_inline_table(*e));
                    break;
                case EventKind::ArrayOpen:
                    take(on_array(*e));
                    break;
                case EventKind::Scalar:
                    take(on_scalar(*e));
                    break;
                case EventKind::ValueSep:
                    finish();
                    break;
                case EventKind::ArrayClose:
                case EventKind::InlineTableClose:
                    // With the other kind's bracket, `finish` is not called and a value still
                    // pending is dropped.
                    if (e->kind == close) finish();
                    return close_span;
                case EventKind::StdTableOpen:
                case EventKind::ArrayTableOpen:
                case EventKind::StdTableClose:
                case EventKind::ArrayTableClose:
                case EventKind::KeySep:
                    // The event that ended the walk has already been read, so the caller continues
                    // with the one after it.
                    return close_span;
                default:
                    if (!other(*e)) return close_span;
                    break;
            }
        }
        return close_span;
    }

    // A value waits in `current` until a separator or the closing bracket stores it. For `[1, 2,]`
    // the commas store 1 and 2, and the bracket finds nothing waiting, so the trailing comma adds
    // no item.
    Value on_array(const Event& open) {
        Array result;
        std::optional<Value> current;
        const Span close_span = walk_values(
            open, EventKind::ArrayClose, [&](Value v) { current = std::move(v); },
            [&] {
                if (current) result.items.push_back(std::move(*current));
                // Moving out of an optional leaves it engaged; without the reset the next
                // separator would store the moved-from value again.
                current.reset();
            },
            // A key inside an array ends it.
            [](const Event& e) {
                return e.kind != EventKind::SimpleKey && e.kind != EventKind::KeyValSep;
            });
        Value v;
        v.kind = Value::Kind::Array;
        v.span = {open.span.start, close_span.end};
        v.array = std::make_unique<Array>(std::move(result));
        return v;
    }

    // Descent for dotted keys inside an inline table.
    Table* descend_inline(Table* table, const std::vector<Key>& path) {
        // A missing part is created as a table marked implicit and dotted. That mark lets `{ a.b =
        // 1, a.c = 2 }` extend `a`, whereas a table written out as a value may not be extended.
        // Null means the problem has been reported and the pair must be dropped.
        for (const Key& key : path) {
            Value* existing = table->find(key.text);
            if (!existing) {
                Table fresh;
                fresh.implicit = true;
                fresh.dotted = true;
                fresh.is_inline = true;
                table = table->insert(key, table_value(std::move(fresh), key.span)).table.get();
                continue;
            }
            if (existing->kind == Value::Kind::Table) {
                if (!existing->table->implicit) {
                    report("duplicate key", key.span);
                    return nullptr;
                }
                table = existing->table.get();
                continue;
            }
            report(fmt::format("cannot extend value of type {} with a dotted key",
                               type_str(*existing)),
                   key.span);
            return nullptr;
        }
        return table;
    }

    Value on_inline_table(const Event& open) {
        Table result;
        // This mark makes descend() refuse to add to the table later through a header or a dotted
        // key.
        result.is_inline = true;
        std::optional<std::pair<std::vector<Key>, Key>> current_key;
        std::optional<Value> current_value;
        // Stores the pending pair at a separator or at the closing brace. Both halves are cleared
        // first, so a trailing separator finds nothing, and a key without a value is dropped.
        auto finish_value = [&] {
            auto key = std::move(current_key);
            auto value = std::move(current_value);
            current_key.reset();
            current_value.reset();
            if (!key || !value) return;
            const std::vector<Key>& path = key->first;
            Table* table = descend_inline(&result, path);
            if (!table) return;
            // The two sides must differ. A plain key has an empty path and goes into this inline
            // table, which is not dotted; a dotted key must land in a table made by dotted keys.
            // For `a.b = 1` the path is a, `dotted` is true and empty() is false, so it passes.
            if (table->dotted == path.empty()) {
                report("duplicate key", key->second.span);
                return;
            }
            if (table->find(key->second.text)) {
                report("duplicate key", key->second.span);
                return;
            }
            table->insert(std::move(key->second), std::move(*value));
        };
        const Span close_span = walk_values(
            open, EventKind::InlineTableClose, [&](Value v) { current_value = std::move(v); },
            finish_value,
            [&](const Event& e) {
                if (e.kind == EventKind::SimpleKey) {
                    // Cleared before the new key is read: if on_key() refuses it, the next value
                    // must not be paired with the key before.
                    current_key.reset();
                    auto [path, key] = on_key(e);
                    if (key) current_key.emplace(std::move(path), std::move(*key));
                }
                return true;
            });
        return table_value(std::move(result), {open.span.start, close_span.end});
    }

    // Reads events up to the closing bracket, or to the end if there is none. The span grows from
    // the opening to the closing bracket and becomes the span of the table's value.
    Header on_table(const Event& open) {
        Header h;
        h.is_array = open.kind == EventKind::ArrayTableOpen;
        h.span = open.span;
        while (const Event* e = next()) {
            if (e->kind == EventKind::ArrayTableClose || e->kind == EventKind::StdTableClose) {
                h.span = {h.span.start, e->span.end};
                break;
            }
            if (e->kind == EventKind::SimpleKey) {
                auto [path, key] = on_key(*e);
                h.path = std::move(path);
                h.key = std::move(key);
            }
        }
        return h;
    }

    // Descent for dotted keys and table headers in the document.
    Table* descend(Table* table, const std::vector<Key>& path, bool dotted) {
        // Walks from `table` along `path`, creating implicit tables for missing parts. `dotted`
        // tells a key inside a table from a header, since a header may pass through tables that
        // are already defined and a dotted key may not. Null means the problem has been reported.
        for (const Key& key : path) {
            Value* existing = table->find(key.text);
            if (!existing) {
                Table fresh;
                fresh.implicit = true;
                fresh.dotted = dotted;
                table = table->insert(key, table_value(std::move(fresh), key.span)).table.get();
                continue;
            }
            if (existing->kind == Value::Kind::Array) {
                if (!existing->array->of_tables) {
                    report("cannot extend value of type array with a dotted key", key.span);
                    return nullptr;
                }
                // A path through an array of tables goes to its newest element: after two [[a]]
                // headers, [a.b] belongs to the second. finish_table() adds the first item in the
                // same call that creates such an array, so there is a last one.
                Value& last = existing->array->items.back();
                if (last.kind != Value::Kind::Table) {
                    report(fmt::format("cannot extend value of type {} with a dotted key",
                                       type_str(last)),
                           key.span);
                    return nullptr;
                }
                table = last.table.get();
                continue;
            }
            if (existing->kind == Value::Kind::Table) {
                Table* child = existing->table.get();
                if (child->is_inline) {
                    report("cannot extend value of type inline table with a dotted key", key.span);
                    return nullptr;
                }
                // The mark closes the table to later headers. After [a.b.c], then [a] with `b.x =
                // 1`, table b was implicit and becomes dotted, so a following [a.b] is reported by
                // start_table() as a duplicate.
                if (dotted && child->implicit) child->dotted = true;
                if (dotted && !child->implicit) {
                    report("duplicate key", key.span);
                    return nullptr;
                }
                table = child;
                continue;
            }
            report(fmt::format("cannot extend value of type {} with a dotted key",
                               type_str(*existing)),
                   key.span);
            return nullptr;
        }
        return table;
    }

    // Keys are placed relative to the table now open, not to the root. On any conflict the value
    // is dropped and the earlier one stays.
    void capture_key_value(std::vector<Key> path, Key key, Value value) {
        const bool dotted = !path.empty();
        Table* parent = descend(&m_current, path, dotted);
        if (!parent) return;
        // descend() has checked plain tables, but a path can also end in an element of an array of
        // tables. With [[a.b]], then [a] and `b.x = 1`, it returns that element, which is not
        // implicit, and the key is refused here.
        if (dotted && !parent->implicit) {
            report("duplicate key", key.span);
            return;
        }
        if (parent->find(key.text)) {
            report("duplicate key", key.span);
            return;
        }
        parent->insert(std::move(key), std::move(value));
    }

    // Attaches the open table where its header says. With no header it holds the keys written
    // before the first one and becomes the root; this happens once, since start_table() always
    // sets a header.
    void finish_table() {
        Table prev = std::move(m_current);
        // Gives the next table fresh entries and flags rather than whatever the move left behind.
        m_current = Table{};
        std::optional<Header> header = std::move(m_header);
        m_header.reset();
        if (!header) {
            m_root = std::move(prev);
            return;
        }
        if (!header->key) return;
        Value prev_value = table_value(std::move(prev), header->span);
        Table* parent = descend(&m_root, header->path, false);
        if (!parent) return;
        Key& key = *header->key;
        if (header->is_array) {
            Value* entry = parent->find(key.text);
            if (!entry) {
                Value array;
                array.kind = Value::Kind::Array;
                array.span = header->span;
                array.array = std::make_unique<Array>();
                array.array->of_tables = true;
                // The key is copied, not moved, because its span is still needed for the report
                // below.
                entry = &parent->insert(key, std::move(array));
            }
            // The name is already taken by something other than an array of tables, such as a
            // table or an array written as a value.
            if (entry->kind != Value::Kind::Array || !entry->array->of_tables) {
                report("duplicate key", key.span);
                return;
            }
            entry->array->items.push_back(std::move(prev_value));
        } else if (Value* existing = parent->find(key.text)) {
            *existing = std::move(prev_value);
        } else {
            parent->insert(std::move(key), std::move(prev_value));
        }
    }

    // Opens the table a header names. After [a.b], a header [a] finds `a` as an implicit table,
    // takes it out of its parent and goes on filling it, so b is kept. Array headers skip this and
    // start with the empty table finish_table() left.
    void start_table(Header header) {
        if (!header.is_array) {
            Table* parent = descend(&m_root, header.path, false);
            if (parent && header.key) {
                if (std::optional<Value> old = parent->take(header.key->text)) {
                    if (old->kind == Value::Kind::Table && old->table->implicit &&
                        !old->table->dotted) {
                        m_current = std::move(*old->table);
                    } else {
                        report("duplicate key", header.key->span);
                        // The error is already recorded; going on with the old contents lets the
                        // remaining events be processed as usual.
                        if (old->kind == Value::Kind::Table) m_current = std::move(*old->table);
                    }
                }
            }
        }
        // The table now has a header of its own, so a second identical header finds it no longer
        // implicit and reports a duplicate.
        m_current.implicit = false;
        m_current.dotted = false;
        m_header = std::move(header);
    }

    std::string_view m_text;
    const std::vector<Event>& m_events;
    // Index of the next unread event; it only moves forward.
    std::size_t m_pos = 0;
    ErrorSink& m_errors;
    const StopCheck& m_stop;
    bool m_stopped = false;
    Table m_root;
    // The table being filled. It is not part of m_root until finish_table() puts it there.
    Table m_current;
    // Says where m_current belongs; empty until the first header has been read.
    std::optional<Header> m_header;
};

// Compares character ranges directly, so the result does not depend on the locale and non-ASCII
// letters are refused.
bool is_bare_key(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The text of a token that can be a key on its own: a bare key, or a one-line quoted key without
// escapes.
std::optional<std::string_view> key_text(std::string_view text, const detail::Token& t) {
    using detail::TokenKind;
    const std::string_view raw = text.substr(t.span.start, t.span.end - t.span.start);
    if (t.kind == TokenKind::Atom) {
        if (is_bare_key(raw)) return raw;
        return std::nullopt;
    }
    const char quote = t.kind == TokenKind::BasicString     ? '"'
                       : t.kind == TokenKind::LiteralString ? '\''
                                                            : '\0';
    // The size test matters for a lone quote character: it equals its own last character, and
    // size() - 2 would wrap around.
    if (quote == '\0' || raw.size() < 2 || raw.back() != quote) return std::nullopt;
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    // The text is compared undecoded, so a key with escapes could pass for a different name than
    // the one it decodes to.
    if (quote == '"' && inner.find('\\') != std::string_view::npos) return std::nullopt;
    return inner;
}

// What a report may not show, found on the tokens so that even a document that does not parse
// never shows it. Line by line:
// - `key = value` with a key the caller may show: the line is shown, unless more keys follow on
//   it (an inline table);
// - `key = value` with any other key (dotted keys included): the value is hidden, through the
//   end of a multi-line string, array or inline table;
// - any other line is shown up to its first token that cannot appear in a table header, a
//   comment or a list of plain values, and hidden from there (a key followed by ':' or by text
//   that is not TOML at all).
std::vector<Span> find_hidden_spans(std::string_view text, const std::vector<detail::Token>& tokens,
                                    const std::function<bool(std::string_view)>& value_shown) {
    using detail::TokenKind;
    std::vector<Span> spans;
    // Answers Eof past the last token, which lets the small scans below stop without bounds checks
    // of their own.
    const auto kind = [&](std::size_t i) {
        return i < tokens.size() ? tokens[i].kind : TokenKind::Eof;
    };
    const auto skip_blanks = [&](std::size_t i) {
        while (kind(i) == TokenKind::Whitespace)
            ++i;
        return i;
    };
    const auto line_end = [&](std::size_t i) {
        while (kind(i) != TokenKind::Newline && kind(i) != TokenKind::Eof)
            ++i;
        return i;
    };
    // Takes a half-open range of tokens and stores the bytes from the first to the last of them;
    // an empty range adds nothing.
    const auto hide = [&](std::size_t from, std::size_t to) {
        if (from < to) spans.push_back({tokens[from].span.start, tokens[to - 1].span.end});
    };
    std::size_t i = 0;
    while (i < tokens.size()) {
        i = skip_blanks(i);
        if (kind(i) == TokenKind::Newline) {
            ++i;
            continue;
        }
        if (kind(i) == TokenKind::Eof) break;
        // A key path: key, then '.' key, blanks allowed around the dots.
        std::size_t j = i;
        std::size_t parts = 0;
        std::optional<std::string_view> first_key;
        // Reads tokens[j] directly, also after a trailing dot, so it relies on the token list
        // being closed by an Eof token.
        while (const auto key = key_text(text, tokens[j])) {
            if (parts++ == 0) first_key = key;
            const std::size_t after = skip_blanks(j + 1);
            if (kind(after) != TokenKind::Dot) {
                j = after;
                break;
            }
            // `parts` counts dots as well as keys: `a` gives 1, `a.` gives 2 and `a.b` gives 3.
            // Only a single undotted key has the 1 that the check below asks for.
            ++parts;  // a dot makes the key another one, even with nothing after it
            j = skip_blanks(after + 1);
        }
        if (parts > 0 && kind(j) == TokenKind::Equals) {
            const std::size_t value = skip_blanks(j + 1);
            // Without a `value_shown` callback no key counts as showable, so the value of every
            // key is hidden.
            if (parts == 1 && value_shown && value_shown(*first_key)) {
                // Unless keys of its own follow (an inline table, a second pair on the line).
                const std::size_t end = line_end(value);
                for (std::size_t k = value; k < end; ++k) {
                    if (tokens[k].kind == TokenKind::Equals) {
                        hide(value, end);
                        break;
                    }
                }
                // Only this line was judged. If the shown value goes on over further lines, each
                // of them is examined anew as a line of its own.
                i = end;
                continue;
            }
            // The value runs to the line end at which its brackets are closed.
            std::size_t k = value;
            // A newline ends the value only outside brackets. For `k = [`, `1`, `]` on three
            // lines, the depth is 1 at the first two newlines and 0 at the third, so all three
            // lines are covered. Testing for <= 0 also ends the value after an unmatched closing
            // bracket.
            int depth = 0;
            for (; k < tokens.size(); ++k) {
                const TokenKind t = tokens[k].kind;
                if (t == TokenKind::Eof || (t == TokenKind::Newline && depth <= 0)) break;
                if (t == TokenKind::LeftSquareBracket || t == TokenKind::LeftCurlyBracket) ++depth;
                if (t == TokenKind::RightSquareBracket || t == TokenKind::RightCurlyBracket)
                    --depth;
            }
            hide(value, k);
            i = k;
            continue;
        }
        // Not a key-value line: shown while it looks like a header, a comment or plain values.
        const std::size_t end = line_end(i);
        std::size_t k = i;
        for (; k < end; ++k) {
            const TokenKind t = tokens[k].kind;
            const bool plain = t == TokenKind::Whitespace || t == TokenKind::Comment ||
                               t == TokenKind::LeftSquareBracket ||
                               t == TokenKind::RightSquareBracket || t == TokenKind::Dot ||
                               t == TokenKind::Comma || key_text(text, tokens[k]).has_value();
            if (!plain) break;
        }
        // `k` is the first token that does not fit, or `end` when all of them do, and then nothing
        // is hidden.
        hide(k, end);
        i = end;
    }
    return spans;
}

// Closes the gaps in a table and every table inside it. Nesting is bounded by the reader's depth
// limits.
void compact_tables(Table& table) {
    // Must come before the loop: a gap still holds an entry whose value was moved away, and the
    // loop would follow its table pointer.
    table.compact();
    for (auto& entry : table.entries()) {
        Value& v = entry.second;
        if (v.kind == Value::Kind::Table) compact_tables(*v.table);
        if (v.kind != Value::Kind::Array) continue;
        // Arrays inside arrays are not entered. Gaps come only from tables that headers can reach,
        // and tables in nested arrays are inline ones.
        for (Value& item : v.array->items) {
            if (item.kind == Value::Kind::Table) compact_tables(*item.table);
        }
    }
}

}  // namespace

TomlError::~TomlError() {
    // The error owns a full copy of the document, including the values its report hides, so the
    // bytes are cleared before the memory is released.
    if (m_raw) platform::secure_zero(m_raw->data(), m_raw->size());
}

std::pair<std::size_t, std::size_t> TomlError::line_column() const {
    // Real positions start at 1, so 0, 0 tells the caller that there is none.
    if (!m_raw || !m_span) return {0, 0};
    const auto [line, column] = translate_position(*m_raw, m_span->start);
    return {line + 1, column + 1};
}

// Prints the position, the masked source line and a marker, then the message. Without a document
// or a span only the message is printed.
std::string TomlError::text() const {
    std::string out;
    if (m_raw && m_span) {
        const std::string_view raw = *m_raw;
        const auto [line, column] = translate_position(raw, m_span->start);
        const std::size_t line_num = line + 1;
        const std::size_t gutter = std::to_string(line_num).size();
        const std::string_view content = nth_line(raw, line);
        const std::size_t line_offset = static_cast<std::size_t>(content.data() - raw.data());
        // The marker length is the span's byte length, cut at the end of the line so that a span
        // over several lines marks only the first. A span of 3 gives "^^^"; an empty one still
        // gives a single '^', because the first is written unconditionally.
        std::size_t highlight = m_span->end > m_span->start ? m_span->end - m_span->start : 0;
        highlight = std::min(highlight, content.size() > column ? content.size() - column : 0);

        out += fmt::format("TOML parse error at line {}, column {}\n", line_num, column + 1);
        out.append(gutter + 1, ' ');
        out += "|\n";
        out += fmt::format("{} | {}\n", line_num, masked_line(content, line_offset, m_masked));
        out.append(gutter + 1, ' ');
        out += '|';
        // One blank for the space after the bar, plus one for each character before the position.
        out.append(column + 1, ' ');
        out += '^';
        for (std::size_t i = 1; i < highlight; ++i)
            out += '^';
        out += '\n';
    }
    out += mask_operator_keys(m_message);
    out += '\n';
    return out;
}

// Makes an error without a document, so its text is the message alone even if a span is given;
// parse_document() attaches the document itself when it has one.
Error toml_error(std::string message, std::optional<Span> span) {
    return error_from_source(std::make_unique<TomlError>(std::move(message), span));
}

// Nested arrays and tables need nothing here, since each value inside them runs this destructor
// too.
Value::~Value() {
    // The whole buffer: a short text moved away leaves its bytes behind in the inline buffer.
    platform::secure_zero(text.data(), text.capacity());
}

// m_index maps a key to its position in m_entries. A taken key is no longer found, though its
// entry stays until compact(). Do not keep the pointer across an insert() or compact(), which can
// move entries.
Value* Table::find(std::string_view key) {
    const auto it = m_index.find(key);
    return it == m_index.end() ? nullptr : &m_entries[it->second].second;
}

const Value* Table::find(std::string_view key) const {
    const auto it = m_index.find(key);
    return it == m_index.end() ? nullptr : &m_entries[it->second].second;
}

// The key must not be present yet: emplace() keeps an existing index entry, and the new value
// could then not be found. The index is filled first because the next line moves the key away.
Value& Table::insert(Key key, Value value) {
    m_index.emplace(key.text, m_entries.size());
    m_entries.emplace_back(std::move(key), std::move(value));
    return m_entries.back().second;
}

// The key is free again at once. When b is taken from a, b, c and inserted again, the entries are
// a, gap, c, b, and compact() leaves a, c, b.
std::optional<Value> Table::take(std::string_view key) {
    const auto it = m_index.find(key);
    if (it == m_index.end()) return std::nullopt;
    const std::size_t at = it->second;
    m_index.erase(it);
    std::optional<Value> value(std::move(m_entries[at].second));
    // Erasing here would shift every later entry, once per header: the gap is closed later, in
    // one pass.
    m_gaps.push_back(at);
    return value;
}

// Moves the entries after the first gap down in one pass and corrects their index. With a, gap, c,
// d: c goes to 1, d to 2, and the tail is erased from 3. Entries before the first gap keep their
// places.
void Table::compact() {
    if (m_gaps.empty()) return;
    // take() records gaps in the order of the calls, while the pass below compares only against
    // the next one and needs them ascending.
    std::sort(m_gaps.begin(), m_gaps.end());
    std::size_t out = m_gaps.front();
    std::size_t gap = 0;
    for (std::size_t in = out; in < m_entries.size(); ++in) {
        if (gap < m_gaps.size() && m_gaps[gap] == in) {
            ++gap;
            continue;
        }
        // The test avoids moving an entry onto itself.
        if (out != in) m_entries[out] = std::move(m_entries[in]);
        // Gaps were skipped above, so this does not touch a key that was taken and inserted again;
        // that key's index follows its newer entry.
        m_index.find(m_entries[out].first.text)->second = out;
        ++out;
    }
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(out), m_entries.end());
    m_gaps.clear();
}

Result<Document> parse_document(std::string_view text, const ReadOptions& options) {
    const StopCheck& stop = options.stop_requested;
    const auto stopped = [] { return fail(toml_error(std::string(k_read_stopped), std::nullopt)); };
    // Only a long read looks at the stop check; a short one is over soon anyway.
    const auto stop_now = [&](std::size_t work) {
        // `work` is the number of tokens or events just produced; below the threshold the callback
        // is not called at all.
        return stop && work >= k_stop_poll_events && stop();
    };
    const std::vector<detail::Token> tokens = detail::lex(text);
    if (stop_now(tokens.size())) return stopped();
    ErrorSink errors;
    const std::vector<Event> events = detail::parse_events(text, tokens, errors);
    if (stop_now(events.size())) return stopped();
    Document doc;
    // Found before the building, from tokens alone, and kept in the result on success too, so a
    // later report on this document can use the same spans.
    doc.hidden_spans = find_hidden_spans(text, tokens, options.value_shown);
    Builder builder(text, events, errors, stop);
    doc.root = builder.run();
    // Checked before the errors, since a stopped build leaves a partial tree that must not be
    // returned.
    if (builder.stopped()) return stopped();
    compact_tables(doc.root);
    // A single recorded error rejects the document, even though the tree was built to the end.
    if (const auto& e = errors.first()) {
        auto error = std::make_unique<TomlError>(e->message(), e->unexpected);
        // The error gets its own copy of the text, so it can be printed after the caller's buffer
        // is gone.
        error->set_document(std::string(text), doc.hidden_spans);
        return fail(error_from_source(std::move(error)));
    }
    return doc;
}

// Finds the narrowest range that holds the value and writes it in decimal. The text may have a
// sign but no radix prefix or underscores: "ff" with radix 16 gives "255", while an 'x' or '_'
// ends the reading. When the text cannot be read or does not fit, the result is returned as it was
// constructed.
IntegerValue classify_integer(const Value& v) {
    IntegerValue out;
    std::string_view s = v.text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return out;
    // Magnitudes up to 2^128 - 1 are kept; one digit more is an overflow.
    Uint128 magnitude = 0;
    const auto radix = static_cast<Uint128>(v.radix);
    const Uint128 max = ~static_cast<Uint128>(0);
    for (char c : s) {
        unsigned d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return out;
        }
        // Letters were accepted as hex digits above, so this is what refuses an 'a' in a decimal
        // number or an '8' in an octal one.
        if (d >= v.radix) return out;
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With a
        // maximum of 255 and radix 10, 25 followed by 5 passes, since 250 / 10 is 25, but 25
        // followed by 6 fails, since 249 / 10 is 24.
        if (magnitude > (max - d) / radix) return out;
        magnitude = magnitude * radix + d;
    }
    auto decimal = [](Uint128 m) {
        if (m == 0) return std::string("0");
        std::string digits;
        while (m > 0) {
            // The lowest digit comes off first, so each one goes in front: 120 grows as "0", "20",
            // "120".
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
            m /= 10;
        }
        return digits;
    };
    const Uint128 i64_limit = static_cast<Uint128>(INT64_MAX);
    // All bits but the top one, that is 2^127 - 1, the largest signed 128-bit value.
    const Uint128 i128_limit = max >> 1;
    if (negative) {
        // The negative side reaches one further than the positive. That last magnitude, 2^63, is
        // mapped to INT64_MIN directly because its negation cannot be computed in 64 bits.
        if (magnitude <= i64_limit + 1) {
            out.range = IntegerValue::Range::Signed64;
            out.signed_value = magnitude == 0               ? 0
                               : magnitude == i64_limit + 1 ? INT64_MIN
                                                            : -static_cast<std::int64_t>(magnitude);
        } else if (magnitude <= i128_limit + 1) {
            out.range = IntegerValue::Range::Signed128;
        } else {
            return out;
        }
        // Negative zero is written as "0", without the sign.
        out.decimal = (magnitude == 0 ? "" : "-") + decimal(magnitude);
        return out;
    }
    // The tests go from narrow to wide, so the first match is the smallest range:
    // 9223372036854775807 is Signed64, and one more is Unsigned64.
    if (magnitude <= i64_limit) {
        out.range = IntegerValue::Range::Signed64;
        out.signed_value = static_cast<std::int64_t>(magnitude);
    } else if (magnitude <= UINT64_MAX) {
        out.range = IntegerValue::Range::Unsigned64;
        out.unsigned_value = static_cast<std::uint64_t>(magnitude);
    } else if (magnitude <= i128_limit) {
        out.range = IntegerValue::Range::Signed128;
    } else {
        out.range = IntegerValue::Range::Unsigned128;
    }
    out.decimal = decimal(magnitude);
    return out;
}

std::optional<double> float_value(const Value& v) {
    const auto f = parse_float_text(v.text);
    if (!f) return std::nullopt;
    // Infinity is accepted only where the text spells it out. A number too large for a double,
    // such as 1e400, gives nothing if it was parsed to infinity.
    if (std::isinf(*f) && v.text.find("inf") == std::string::npos) return std::nullopt;
    return f;
}

// Puts the text in double quotes with control characters, quotes and backslashes escaped, so it
// stays on one line. Each `continue` in the switch goes on to the next byte; only bytes without a
// short escape reach the code after it.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        switch (b) {
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", b);
            continue;
        }
        // C1 controls (U+0080..U+009F) are written escaped as well.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            if (b1 >= 0x80 && b1 <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", b1);
                ++i;
                continue;
            }
        }
        // Everything else is copied byte by byte, so other multi-byte characters come through
        // unchanged.
        out += static_cast<char>(b);
    }
    out += '"';
    return out;
}

}  // namespace quil::toml
