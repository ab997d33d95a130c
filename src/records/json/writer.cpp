/*
 * Turns single calls, or a whole Value, into JSON text appended to the caller's string. Each open
 * container has a frame on m_stack recording whether it is an array and whether it has items yet;
 * the stack's depth gives the indentation. Separators are written ahead of an item: key() does
 * this in objects, before_value() in arrays, and m_after_key tells a value that its key has
 * already done it. Calls must nest properly, since key() and the end methods need an open
 * container. compact_length_bound follows the compact layout to compute a size without writing.
 */
#include "records/json/writer.hpp"

#include <cmath>

#include "records/json/format.hpp"

namespace quil::json {

void Writer::separator(Frame& frame) {
    if (m_layout == Layout::Pretty) {
        m_out += frame.has_items ? ",\n" : "\n";
        // The container being filled is already on the stack, so an item inside two open
        // containers is indented by four blanks.
        m_out.append(m_stack.size() * 2, ' ');
    } else if (frame.has_items) {
        m_out += ',';
    }
    frame.has_items = true;
}

void Writer::before_value() {
    if (m_after_key) {
        // Cleared at once, so that one key covers one value.
        m_after_key = false;
        return;
    }
    // At the outer level nothing is written, so two values in a row would stand side by side
    // without a separator.
    if (!m_stack.empty() && m_stack.back().array) separator(m_stack.back());
}

void Writer::key(std::string_view name) {
    separator(m_stack.back());
    append_quoted(m_out, name);
    m_out += m_layout == Layout::Pretty ? ": " : ":";
    m_after_key = true;
}

void Writer::begin_object() {
    // Must run before the push: the separator belongs to the parent's frame, not to the new one.
    before_value();
    m_out += '{';
    m_stack.push_back(Frame{false, false});
}

void Writer::begin_array() {
    before_value();
    m_out += '[';
    m_stack.push_back(Frame{true, false});
}

void Writer::close(char bracket) {
    const bool had_items = m_stack.back().has_items;
    // Popped before indenting, so the bracket lines up with the line on which the container began.
    // An empty container skips the line break and gives "{}" or "[]".
    m_stack.pop_back();
    if (m_layout == Layout::Pretty && had_items) {
        m_out += '\n';
        m_out.append(m_stack.size() * 2, ' ');
    }
    m_out += bracket;
}

void Writer::end_object() {
    close('}');
}
void Writer::end_array() {
    close(']');
}

void Writer::null() {
    before_value();
    m_out += "null";
}

void Writer::boolean(bool b) {
    before_value();
    m_out += b ? "true" : "false";
}

void Writer::u64(std::uint64_t n) {
    before_value();
    append_u64(m_out, n);
}

void Writer::i64(std::int64_t n) {
    before_value();
    append_i64(m_out, n);
}

void Writer::f64(double d) {
    before_value();
    if (std::isfinite(d)) {
        append_f64(m_out, d);
    } else {
        // The comma or key is already written by now, so something must follow it to keep the text
        // valid.
        m_out += "null";
    }
}

void Writer::f32(float f) {
    before_value();
    if (std::isfinite(f)) {
        // Not widened and passed to f64: 0.1f as a double is about 0.10000000149, and its shortest
        // text would show those extra digits.
        append_f32(m_out, f);
    } else {
        m_out += "null";
    }
}

void Writer::string(std::string_view s) {
    before_value();
    append_quoted(m_out, s);
}

void Writer::value(const Value& v) {
    // Each branch uses the accessor that matches the kind, so the optionals and pointers
    // dereferenced here are never empty. Containers recurse, one call per nesting level.
    switch (v.kind()) {
        case Kind::Null:
            null();
            break;
        case Kind::Bool:
            boolean(*v.as_bool());
            break;
        case Kind::PosInt:
            u64(*v.as_u64());
            break;
        case Kind::NegInt:
            i64(*v.as_i64());
            break;
        case Kind::Float:
            f64(*v.as_f64());
            break;
        case Kind::String:
            string(*v.as_string());
            break;
        case Kind::Array:
            begin_array();
            for (const Value& item : *v.as_array())
                value(item);
            end_array();
            break;
        case Kind::Object:
            begin_object();
            for (const Member& m : *v.as_object()) {
                key(m.key);
                value(m.value);
            }
            end_object();
            break;
    }
}

void Writer::field_null(std::string_view name) {
    key(name);
    null();
}

void Writer::field_bool(std::string_view name, bool b) {
    key(name);
    boolean(b);
}

void Writer::field_u64(std::string_view name, std::uint64_t n) {
    key(name);
    u64(n);
}

void Writer::field_f64(std::string_view name, double d) {
    key(name);
    f64(d);
}

void Writer::field_string(std::string_view name, std::string_view s) {
    key(name);
    string(s);
}

void Writer::field_value(std::string_view name, const Value& v) {
    key(name);
    value(v);
}

void Writer::field_optional_string(std::string_view name, const std::optional<std::string>& s) {
    key(name);
    // The key is already out, so an unset text must still write null; the member is never left
    // out.
    if (s) {
        string(*s);
    } else {
        null();
    }
}

void Writer::field_optional_u64(std::string_view name, std::optional<std::uint64_t> n) {
    key(name);
    if (n) {
        u64(*n);
    } else {
        null();
    }
}

void Writer::field_optional_f64(std::string_view name, std::optional<double> d) {
    key(name);
    if (d) {
        f64(*d);
    } else {
        null();
    }
}

// Adds up the lengths of all nested values. The order of visiting does not matter, as only the sum
// counts. For [1,true] it gives 2 brackets + 1 comma + 24 + 4 = 31, while the text itself takes 8.
std::size_t compact_length_bound(const Value& v) {
    // "-1.2345678901234567e-308" and "-9223372036854775808" are the longest numbers written.
    constexpr std::size_t k_number = 24;
    // An explicit stack: a value can be nested as deep as its reader allows.
    std::vector<const Value*> pending{&v};
    std::size_t n = 0;
    while (!pending.empty()) {
        const Value* x = pending.back();
        pending.pop_back();
        switch (x->kind()) {
            case Kind::Null:
                n += 4;
                break;
            case Kind::Bool:
                n += *x->as_bool() ? 4 : 5;
                break;
            case Kind::PosInt:
            case Kind::NegInt:
            case Kind::Float:
                n += k_number;
                break;
            case Kind::String:
                n += quoted_length(*x->as_string());
                break;
            case Kind::Array: {
                const auto& items = *x->as_array();
                // Brackets and one comma fewer than the elements.
                n += 2 + (items.empty() ? 0 : items.size() - 1);
                for (const Value& item : items)
                    pending.push_back(&item);
                break;
            }
            case Kind::Object: {
                const auto& members = *x->as_object();
                n += 2 + (members.empty() ? 0 : members.size() - 1);
                for (const Member& m : members) {
                    // The extra one is the colon after the key.
                    n += quoted_length(m.key) + 1;
                    pending.push_back(&m.value);
                }
                break;
            }
        }
    }
    return n;
}

std::string to_text(const Value& v, Layout layout) {
    std::string out;
    append_value(out, v, layout);
    return out;
}

void append_value(std::string& out, const Value& v, Layout layout) {
    // The writer starts with an empty stack, so the value is laid out as an outermost one whatever
    // out already holds.
    Writer w(out, layout);
    w.value(v);
}

void write_json_int_list(const std::vector<std::int64_t>& values, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The comma goes before each number but the first: 1 and -2 give [1,-2], and an empty list
        // gives [].
        if (i > 0) out += ',';
        append_i64(out, values[i]);
    }
    out += ']';
}

}  // namespace quil::json
