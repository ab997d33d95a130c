/*
 * Stores the parsed arguments of one command and hands them out by id and type. Two lists work
 * together: `declare` records which ids exist, with type and action, and `start` finds or adds the
 * entry that holds an id's values and their source. The typed getters check the declaration first,
 * so an unknown id or a wrong type ends the process, while a declared id without a value gives
 * nullopt, or false for a flag. A subcommand has an ArgMatches of its own, which makes a chain
 * that `scrub` follows to its end.
 */
#include "cli/arg_matches.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/locked_memory.hpp"

namespace quil::cli {

// Holds an ArgMatches by value, so it can be defined only once that class is complete. ArgMatches
// therefore reaches it through a pointer.
struct ArgMatches::Sub {
    std::string name;
    ArgMatches matches;
};

ArgMatches::ArgMatches() = default;
ArgMatches::ArgMatches(ArgMatches&&) noexcept = default;
ArgMatches& ArgMatches::operator=(ArgMatches&&) noexcept = default;

// Defined after Sub, because destroying what `m_sub` owns needs the full type.
ArgMatches::~ArgMatches() = default;

// The names are those of Rust types and appear in the message of `wrong_type`.
std::string_view value_type_name(ValueType type) {
    switch (type) {
        case ValueType::text:
            return "alloc::string::String";
        case ValueType::path:
            return "std::path::PathBuf";
        case ValueType::u64:
            return "u64";
        case ValueType::u32:
            return "u32";
        case ValueType::u16:
            return "u16";
        case ValueType::i32:
            return "i32";
        case ValueType::f64:
            return "f64";
        case ValueType::boolean:
            return "bool";
    }
    return "?";
}

namespace {

// For mistakes in the calling code, not in what a user typed, so it aborts instead of returning an
// error. The id is printed with its length because a string_view need not end in a null byte.
[[noreturn]] void access_defect(std::string_view id, const std::string& reason) {
    std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. %s\n",
                 static_cast<int>(id.size()), id.data(), reason.c_str());
    std::abort();
}

[[noreturn]] void unknown_id(std::string_view id) {
    access_defect(id,
                  "Unknown argument or group id.  Make sure you are using the argument id and not "
                  "the short or long flags");
}

[[noreturn]] void wrong_type(std::string_view id, ValueType wanted, ValueType actual) {
    access_defect(id, "Could not downcast to " + std::string(value_type_name(wanted)) +
                          ", need to downcast to " + std::string(value_type_name(actual)));
}

}  // namespace

void ArgMatches::declare(const Command& cmd) {
    for (const Arg& a : cmd.args())
        declare(a.id, a.type, a.action);
}

void ArgMatches::declare(std::string id, ValueType type, ArgAction action) {
    // Duplicates are not checked: when an id is declared twice, `declared` finds the first one.
    m_declared.push_back(Declared{std::move(id), type, action});
}

const ArgMatches::Declared* ArgMatches::declared(std::string_view id) const {
    for (const Declared& d : m_declared) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

// An entry from any other source gives false, just like a missing one.
bool ArgMatches::is_explicit(std::string_view id) const {
    const MatchedArg* m = find(id);
    return m != nullptr && m->source == ValueSource::command_line;
}

std::vector<std::string> ArgMatches::explicit_ids() const {
    std::vector<std::string> out;
    // The ids come in the order in which `start` first added them.
    for (const MatchedArg& m : m_args) {
        if (m.source == ValueSource::command_line) out.push_back(m.id);
    }
    return out;
}

MatchedArg* ArgMatches::find(std::string_view id) {
    for (MatchedArg& m : m_args) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

const MatchedArg* ArgMatches::find(std::string_view id) const {
    for (const MatchedArg& m : m_args) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

MatchedArg& ArgMatches::start(std::string id, ValueType type, ValueSource source) {
    // Starting an id again keeps its type and the values already there; only the source changes.
    if (MatchedArg* m = find(id)) {
        m->source = source;
        return *m;
    }
    m_args.push_back(MatchedArg{std::move(id), type, source, {}});
    return m_args.back();
}

bool ArgMatches::remove(std::string_view id) {
    for (auto it = m_args.begin(); it != m_args.end(); ++it) {
        if (it->id == id) {
            // One removal is enough, since `start` never adds an id twice. Returning at once also
            // avoids using the iterator that erase has made invalid.
            m_args.erase(it);
            return true;
        }
    }
    return false;
}

const Value* ArgMatches::single(std::string_view id, ValueType expected) const {
    const Declared* d = declared(id);
    if (d == nullptr) unknown_id(id);
    // A set_true argument is refused even when its type matches, because `get_flag` is the way to
    // read it.
    if (d->type != expected || d->action == ArgAction::set_true) wrong_type(id, expected, d->type);
    const MatchedArg* m = find(id);
    // Null means declared but without a value. Of several values only the first is given.
    if (m == nullptr || m->values.empty()) return nullptr;
    return &m->values.front();
}

// Accepts set_true arguments only. One that was not matched is false, so there is no absent state
// as in `get_bool`.
bool ArgMatches::get_flag(std::string_view id) const {
    const Declared* d = declared(id);
    if (d == nullptr) unknown_id(id);
    if (d->action != ArgAction::set_true) wrong_type(id, ValueType::boolean, d->type);
    const MatchedArg* m = find(id);
    return m != nullptr && !m->values.empty() && std::get<bool>(m->values.front());
}

std::optional<std::string> ArgMatches::get_text(std::string_view id) const {
    const Value* v = single(id, ValueType::text);
    if (v == nullptr) return std::nullopt;
    return std::get<std::string>(*v);
}

std::optional<std::filesystem::path> ArgMatches::get_path(std::string_view id) const {
    const Value* v = single(id, ValueType::path);
    if (v == nullptr) return std::nullopt;
    return std::filesystem::path(std::get<PathValue>(*v).bytes);
}

std::optional<std::uint64_t> ArgMatches::get_u64(std::string_view id) const {
    const Value* v = single(id, ValueType::u64);
    if (v == nullptr) return std::nullopt;
    // Held as an unsigned 64-bit value, unlike the narrower integers, because std::int64_t cannot
    // hold the upper half of the range.
    return std::get<std::uint64_t>(*v);
}

std::optional<std::uint32_t> ArgMatches::get_u32(std::string_view id) const {
    const Value* v = single(id, ValueType::u32);
    if (v == nullptr) return std::nullopt;
    // The narrower integers are all held as std::int64_t. The range must be checked before a value
    // is stored, since this cast would turn 4294967296 into 0.
    return static_cast<std::uint32_t>(std::get<std::int64_t>(*v));
}

std::optional<std::uint16_t> ArgMatches::get_u16(std::string_view id) const {
    const Value* v = single(id, ValueType::u16);
    if (v == nullptr) return std::nullopt;
    return static_cast<std::uint16_t>(std::get<std::int64_t>(*v));
}

std::optional<std::int32_t> ArgMatches::get_i32(std::string_view id) const {
    const Value* v = single(id, ValueType::i32);
    if (v == nullptr) return std::nullopt;
    return static_cast<std::int32_t>(std::get<std::int64_t>(*v));
}

std::optional<double> ArgMatches::get_f64(std::string_view id) const {
    const Value* v = single(id, ValueType::f64);
    if (v == nullptr) return std::nullopt;
    return std::get<double>(*v);
}

// For boolean arguments that are not set_true; nullopt keeps "not given" apart from false.
std::optional<bool> ArgMatches::get_bool(std::string_view id) const {
    const Value* v = single(id, ValueType::boolean);
    if (v == nullptr) return std::nullopt;
    return std::get<bool>(*v);
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
    // Replaces a subcommand set earlier, which also ends the pointers handed out for it.
    m_sub = std::make_unique<Sub>(Sub{std::move(name), std::move(matches)});
}

const std::string* ArgMatches::subcommand_name() const {
    return m_sub ? &m_sub->name : nullptr;
}

// The result belongs to this object and is null when no subcommand was set.
const ArgMatches* ArgMatches::subcommand_matches() const {
    return m_sub ? &m_sub->matches : nullptr;
}

// Overwrites text and path values in place. Entries and lengths stay, so the ids still count as
// given; numbers and booleans are left alone, and so are copies that `get_text` or `get_path`
// returned earlier.
void ArgMatches::scrub() {
    for (MatchedArg& m : m_args) {
        for (Value& v : m.values) {
            if (auto* s = std::get_if<std::string>(&v)) {
                platform::secure_zero(s->data(), s->size());
            } else if (auto* p = std::get_if<PathValue>(&v)) {
                platform::secure_zero(p->bytes.data(), p->bytes.size());
            }
        }
    }
    // Each level scrubs the next, so nested subcommands are reached too.
    if (m_sub) m_sub->matches.scrub();
}

}  // namespace quil::cli
