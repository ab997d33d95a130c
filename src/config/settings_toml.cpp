/*
 * Reads TOML text into a Settings layer and writes a layer back as TOML. parse_settings_toml
 * parses the text, has read_settings_toml match keys against the settings table and convert each
 * value by the type of its member, then wipes the document's secret values and attaches the text
 * to any error. Writing visits the keys that are set and picks a form for each value, with
 * toml_string_literal choosing the quoting. The first bad key or value ends the reading. Secrets
 * are masked in error messages but written out in full.
 */
#include "config/settings_toml.hpp"

#include <array>
#include <cmath>
#include <type_traits>

#include "config/number_text.hpp"
#include "config/setting_table.hpp"
#include "platform/locked_memory.hpp"

namespace quil {
namespace {

using toml::IntegerValue;
using toml::Span;
using toml::Value;

// What the reading of one value saw, worded as the reference reader describes a value.
std::string describe(const Value& v, bool secret) {
    // Masks only the content; the kind of the value stays visible, as in "integer `***`".
    const auto shown = [&](const std::string& text) { return secret ? std::string("***") : text; };
    switch (v.kind) {
        case Value::Kind::Integer: {
            const IntegerValue i = toml::classify_integer(v);
            std::string out = "integer `" + shown(i.decimal) + "`";
            if (i.range == IntegerValue::Range::Signed128) out += " as i128";
            if (i.range == IntegerValue::Range::Unsigned128) out += " as u128";
            return out;
        }
        case Value::Kind::Float:
            // Dereferences the result of float_value, so check_representable must have passed
            // first. The readers below keep that order.
            return "floating point `" + shown(float_text_with_point(*toml::float_value(v))) + "`";
        case Value::Kind::Boolean:
            return "boolean `" + shown(v.boolean ? "true" : "false") + "`";
        case Value::Kind::String:
            return "string " + (secret ? std::string("\"***\"") : toml::debug_quoted(v.text));
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Datetime:
        case Value::Kind::Table:
            break;
    }
    return "map";
}

Error type_error(const Value& v, std::string_view expectation, bool secret) {
    return toml::toml_error(
        fmt::format("invalid type: {}, expected {}", describe(v, secret), expectation), v.span);
}

// Numbers that no 64-bit or 128-bit form holds fail whatever the key expects.
VoidResult check_representable(const Value& v) {
    // Runs first in each reader, so an overflowing number is reported as such and not as a wrong
    // type.
    if (v.kind == Value::Kind::Integer &&
        toml::classify_integer(v).range == IntegerValue::Range::Overflow) {
        return fail(toml::toml_error("integer number overflowed", v.span));
    }
    if (v.kind == Value::Kind::Float && !toml::float_value(v)) {
        return fail(toml::toml_error("floating-point number overflowed", v.span));
    }
    return {};
}

// An empty string is a valid value here and sets the key.
Result<std::string> read_text(const Value& v, bool secret) {
    QUIL_TRY_VOID(check_representable(v));
    if (v.kind != Value::Kind::String) return fail(type_error(v, "a string", secret));
    return v.text;
}

Result<bool> read_bool(const Value& v) {
    QUIL_TRY_VOID(check_representable(v));
    if (v.kind != Value::Kind::Boolean) return fail(type_error(v, "a boolean", false));
    return v.boolean;
}

// The name, such as "u16", serves as the expectation in both kinds of error. For a u16 key, 70000
// is an integer of the right kind but above 65535, so it gives "invalid value: integer `70000`,
// expected u16", while a string gives "invalid type".
template <class T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
    QUIL_TRY_VOID(check_representable(v));
    if (v.kind != Value::Kind::Integer) return fail(type_error(v, name, false));
    const IntegerValue i = toml::classify_integer(v);
    const auto range_error = [&] {
        return fail(toml::toml_error(
            fmt::format("invalid value: integer `{}`, expected {}", i.decimal, name), v.span));
    };
    switch (i.range) {
        case IntegerValue::Range::Signed64:
            // The sign is tested before the cast, which would turn -1 into 18446744073709551615
            // and let it pass for a 64-bit key.
            if (i.signed_value < 0 ||
                static_cast<std::uint64_t>(i.signed_value) > std::numeric_limits<T>::max()) {
                return range_error();
            }
            return static_cast<T>(i.signed_value);
        case IntegerValue::Range::Unsigned64:
            if (i.unsigned_value > std::numeric_limits<T>::max()) return range_error();
            return static_cast<T>(i.unsigned_value);
        // Integers that need 128 bits end up here and are reported as a wrong type, not as out of
        // range; those beyond 128 bits have already failed.
        default:
            break;
    }
    return fail(type_error(v, name, false));
}

// Whole numbers are accepted, so a key may be written as 8 instead of 8.0. Integers beyond 2^53
// may be rounded by the conversion; those that need 128 bits are refused.
Result<double> read_float(const Value& v) {
    QUIL_TRY_VOID(check_representable(v));
    if (v.kind == Value::Kind::Float) return *toml::float_value(v);
    if (v.kind == Value::Kind::Integer) {
        const IntegerValue i = toml::classify_integer(v);
        if (i.range == IntegerValue::Range::Signed64) return static_cast<double>(i.signed_value);
        if (i.range == IntegerValue::Range::Unsigned64) {
            return static_cast<double>(i.unsigned_value);
        }
    }
    return fail(type_error(v, "f64", false));
}

// An empty array gives a list that is set but empty, which differs from an absent key. The first
// item that is not a string fails the whole list, and the error carries that item's position.
Result<std::vector<std::string>> read_list(const Value& v) {
    QUIL_TRY_VOID(check_representable(v));
    if (v.kind != Value::Kind::Array) return fail(type_error(v, "a sequence", false));
    std::vector<std::string> out;
    for (const Value& item : v.array->items) {
        QUIL_TRY(std::string text, read_text(item, false));
        out.push_back(std::move(text));
    }
    return out;
}

// The member's type alone selects the reader, at compile time. A member of a new type fails the
// static_assert in the last branch until a reader is added; it needs an append_value overload for
// writing as well.
template <class T>
VoidResult read_member(std::optional<T>& member, const Value& v, bool secret) {
    if constexpr (std::is_same_v<T, std::string>) {
        QUIL_TRY(member, read_text(v, secret));
    } else if constexpr (std::is_same_v<T, SecretText>) {
        QUIL_TRY(std::string text, read_text(v, secret));
        member = SecretText(text);
        // text is a plain string holding the secret, so it is wiped once the SecretText has been
        // built from it.
        platform::secure_zero(text.data(), text.size());
    } else if constexpr (std::is_same_v<T, bool>) {
        QUIL_TRY(member, read_bool(v));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        QUIL_TRY(member, read_unsigned<std::uint64_t>(v, "u64"));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        QUIL_TRY(member, read_unsigned<std::uint32_t>(v, "u32"));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        QUIL_TRY(member, read_unsigned<std::uint16_t>(v, "u16"));
    } else if constexpr (std::is_same_v<T, double>) {
        QUIL_TRY(member, read_float(v));
    } else {
        static_assert(std::is_same_v<T, std::vector<std::string>>);
        QUIL_TRY(member, read_list(v));
    }
    return {};
}

// ---- writing ----

bool is_control(unsigned char b) {
    // Tab and newline are left out because quoted forms can hold them, and toml_string_literal
    // tracks newlines separately. A carriage return does count. Bytes from 0x80 up do not, so
    // UTF-8 text passes.
    return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F;
}

// Writes the inside of a double-quoted string; the caller adds the delimiters. In the multi-line
// form only each third quote in a row is escaped, so four quotes come out as two plain ones, an
// escaped one and a plain one. Three bare quotes would end the string early.
void append_basic_escaped(std::string& out, std::string_view text, bool multi_line) {
    int quotes_in_row = 0;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == '"') {
            ++quotes_in_row;
            if (!multi_line || quotes_in_row == 3) {
                out += "\\\"";
                quotes_in_row = 0;
            } else {
                out += '"';
            }
            continue;
        }
        // Any other character breaks the run, so quotes that are apart are not added together.
        quotes_in_row = 0;
        switch (b) {
            case 0x08:
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                // The multi-line form keeps a real line break; the single-line form cannot hold
                // one and needs the escape.
                out += multi_line ? "\n" : "\\n";
                break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    out += fmt::format("\\u{:04X}", b);
                } else {
                    out += ch;
                }
        }
    }
}

// TOML spells the special values nan, inf and -inf, so they are handled before the ordinary number
// text. The sign of a NaN is dropped.
void append_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
    } else {
        out += float_text_with_point(v);
    }
}

void append_value(std::string& out, const std::string& v) {
    out += toml_string_literal(v);
}
// The secret goes out unmasked, since the written text has to read back to the same value; the
// resulting string must be handled as a secret.
void append_value(std::string& out, const SecretText& v) {
    out += toml_string_literal(v.view());
}
void append_value(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void append_value(std::string& out, std::uint64_t v) {
    out += std::to_string(v);
}
void append_value(std::string& out, std::uint32_t v) {
    out += std::to_string(v);
}
void append_value(std::string& out, std::uint16_t v) {
    out += std::to_string(v);
}
void append_value(std::string& out, double v) {
    append_float(out, v);
}
// An empty list and a single item stay on one line. Longer lists put each item on its own line
// with a comma after the last one too, which TOML allows in arrays.
void append_value(std::string& out, const std::vector<std::string>& v) {
    if (v.empty()) {
        out += "[]";
    } else if (v.size() == 1) {
        out += "[" + toml_string_literal(v.front()) + "]";
    } else {
        out += "[\n";
        for (const std::string& item : v)
            out += "    " + toml_string_literal(item) + ",\n";
        out += "]";
    }
}

std::string unknown_key_message(std::string_view key) {
    std::string message = fmt::format("unknown field `{}`, expected one of ", key);
    for (std::size_t i = 0; i < k_settings_key_count; ++i) {
        if (i != 0) message += ", ";
        message += fmt::format("`{}`", k_settings_key_names[i]);
    }
    return message;
}

// An exact match, case included. The index found also addresses k_setting_infos, so both tables
// must keep the same order.
std::optional<std::size_t> key_index(std::string_view key) {
    for (std::size_t i = 0; i < k_settings_key_count; ++i) {
        if (k_settings_key_names[i] == key) return i;
    }
    return std::nullopt;
}

}  // namespace

// Carries no position, for a key that does not come from a parsed document.
Error unknown_settings_key(std::string_view key) {
    return toml::toml_error(unknown_key_message(key), std::nullopt);
}

Result<std::size_t> match_settings_key(std::string_view key) {
    if (const auto index = key_index(key)) return *index;
    return fail(unknown_settings_key(key));
}

// Keys that do not occur stay unset in the layer, so a layer below can still supply them. Unknown
// keys are refused rather than skipped, with the position of the key itself.
Result<Settings> read_settings_toml(const toml::Document& document) {
    Settings layer;
    std::array<bool, k_settings_key_count> seen{};
    for (const auto& entry : document.root.entries()) {
        const toml::Key& key = entry.first;
        const Value& value = entry.second;
        const auto index = key_index(key.text);
        if (!index) return fail(toml::toml_error(unknown_key_message(key.text), key.span));
        if (seen[*index]) {
            return fail(toml::toml_error(fmt::format("duplicate field `{}`", key.text), Span{}));
        }
        seen[*index] = true;
        const bool secret = k_setting_infos[*index].secret;
        VoidResult r;
        // with_settings_key passes the member with its real type to the generic lambda, which
        // selects the matching read_member. The outcome leaves the lambda through r.
        with_settings_key(layer, *index,
                          [&](auto& member) { r = read_member(member, value, secret); });
        if (!r) return fail(std::move(r).error());
    }
    return layer;
}

Result<Settings> parse_settings_toml(std::string_view text, const toml::StopCheck& stop) {
    toml::ReadOptions options;
    // A report may quote the value of a settings key that holds no secret; the value of a secret
    // key, or of a misspelt one (which may well be a secret), is masked.
    options.value_shown = [](std::string_view key) {
        const auto index = key_index(key);
        return index && !k_setting_infos[*index].secret;
    };
    options.stop_requested = stop;
    QUIL_TRY(toml::Document document, toml::parse_document(text, options));
    // Kept in a variable instead of returned at once on failure, so that the wipe below also runs
    // when the reading failed.
    auto layer = read_settings_toml(document);
    // The document's copies of the secret values are no longer needed.
    for (auto& [key, value] : document.root.entries()) {
        const auto index = key_index(key.text);
        if (index && k_setting_infos[*index].secret) {
            platform::secure_zero(value.text.data(), value.text.size());
        }
    }
    if (!layer) {
        // Errors from read_settings_toml know only a position, so the error is rebuilt with the
        // text it points into and the spans to hide. This relies on each failure there being made
        // by toml::toml_error; a new failure path must do the same, or source would be null. e has
        // to stay alive while source is used.
        const Error e = std::move(layer).error();
        const auto* source = e.source_as<toml::TomlError>();
        auto located = std::make_unique<toml::TomlError>(source->message(), source->span());
        located->set_document(std::string(text), document.hidden_spans);
        return fail(error_from_source(std::move(located)));
    }
    return layer;
}

// Picks the first form that can hold the text, simplest first: plain text gets double quotes, and
// say "hi" or a path with backslashes gets single quotes and needs no escapes. Text with both
// quote kinds goes into triple double quotes, and text with line breaks and backslashes into
// triple single quotes. What is left is escaped.
std::string toml_string_literal(std::string_view text) {
    bool dq = false;
    bool sq = false;
    bool bs = false;
    bool lb = false;
    bool ctrl = false;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        dq |= b == '"';
        sq |= b == '\'';
        bs |= b == '\\';
        lb |= b == '\n';
        ctrl |= is_control(b);
    }
    const bool triple_dq = text.find("\"\"\"") != std::string_view::npos;
    const bool triple_sq = text.find("'''") != std::string_view::npos;
    // TOML drops a line break directly after an opening triple quote. The extra one is what gets
    // dropped, so text that itself begins with a line break keeps it.
    const std::string lead = lb ? "\n" : "";
    std::string out;
    if (!dq && !bs && !lb && !ctrl) {
        out = "\"";
        append_basic_escaped(out, text, false);
        out += "\"";
    } else if (!sq && !lb && !ctrl) {
        // Single-quoted strings know no escapes, so this form is open only to text without a
        // single quote, line break or control character.
        out = "'" + std::string(text) + "'";
    } else if (!ctrl && !bs && !triple_dq) {
        out = "\"\"\"" + lead;
        append_basic_escaped(out, text, true);
        out += "\"\"\"";
    } else if (!ctrl && !triple_sq) {
        out = "'''" + lead + std::string(text) + "'''";
    } else if (lb) {
        // Reached by multi-line text that no simpler form can hold, such as text with a carriage
        // return; the escapes cover the difficult characters while the line breaks stay real.
        out = "\"\"\"" + lead;
        append_basic_escaped(out, text, true);
        out += "\"\"\"";
    } else {
        out = "\"";
        append_basic_escaped(out, text, false);
        out += "\"";
    }
    return out;
}

// Unset keys are left out entirely, so reading the result back leaves them unset too. An empty
// list that is set is still written, as [].
Result<std::string> write_settings_toml(const Settings& layer) {
    std::string out;
    for_each_settings_key(layer, [&](std::size_t, std::string_view name, const auto& value) {
        if (!value) return;
        out += name;
        out += " = ";
        append_value(out, *value);
        out += '\n';
    });
    return out;
}

}  // namespace quil
