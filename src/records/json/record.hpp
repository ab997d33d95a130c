// Declarative record descriptions and the codecs that read and write every value kind.
//
// A record type T is described once, by a function found through argument-dependent lookup:
//
//     const json::Record<BlockedModel>& json_record(json::Tag<BlockedModel>) {
//         static const json::Record<BlockedModel> record("BlockedModel", {
//             json::defaulted<&BlockedModel::model_id>("modelId"),
//             json::defaulted<&BlockedModel::until>("until"),
//         });
//         return record;
//     }
//
// Fields are listed in declaration order, which is both the writing order and the order of the
// array form. A field is:
//   - field<&T::m>("key"): required; when the member is a std::optional the key may be absent
//     (unset) or null, but in the array form its element must be given (null for unset);
//   - defaulted<&T::m>("key"): absent key or missing trailing element keeps the member's value in
//     a default-constructed T (so the default comes from T's member initialisers);
// and takes an optional codec as second template argument (field<&T::ms, json::Usize>(...)).
// Omit::WhenUnset leaves an unset std::optional out when writing.
//
// Word enumerations are described the same way with json_words(Tag<E>) returning a Words<E>
// that lists the words in the enumerators' order (0, 1, 2, ...).
//
// Reading follows one set of rules for every record: "{" or "[" (else "invalid type: F, expected
// struct X"), exact key matching, unknown keys skipped whole (or refused with "unknown field"
// for a record made with Unknown::Refuse), "duplicate field `K`" when a known key comes twice,
// "missing field `K`" for the first absent required key in declaration order, "invalid length N,
// expected struct X with M elements" for a short array, "trailing characters" for a long one
// ("invalid length N, expected fewer elements in array" when read from a parsed value).
//
// Thread-safety: descriptions are immutable after construction; reading and writing only touch
// their arguments.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "records/json/error.hpp"
#include "records/json/reader.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace quil::json {

template <class T>
struct Tag {};

// How a value of type T is read and written. Specialise it for a custom form, or describe a
// record (json_record) or word enumeration (json_words) and the codec follows.
//   static bool read(Reader&, T&);       // false after the reader recorded a failure
//   static void write(Writer&, const T&);
//   static bool is_unset(const T&);      // optional: what Omit::WhenUnset tests
template <class T>
struct Codec;

template <class T>
concept DescribedRecord = requires {
    json_record(Tag<T>{});
};
template <class T>
concept DescribedWords = requires {
    json_words(Tag<T>{});
};

// ---- scalar codecs -----------------------------------------------------------------------------

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& out) { return r.read_bool(out); }
    static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::uint64_t> {
    static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
    static void write(Writer& w, std::uint64_t n) { w.u64(n); }
};

template <>
struct Codec<std::uint32_t> {
    static bool read(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
    static void write(Writer& w, std::uint32_t n) { w.u64(n); }
};

template <>
struct Codec<std::uint16_t> {
    static bool read(Reader& r, std::uint16_t& out) { return r.read_u16(out); }
    static void write(Writer& w, std::uint16_t n) { w.u64(n); }
};

template <>
struct Codec<std::uint8_t> {
    static bool read(Reader& r, std::uint8_t& out) { return r.read_u8(out); }
    static void write(Writer& w, std::uint8_t n) { w.u64(n); }
};

template <>
struct Codec<std::int64_t> {
    static bool read(Reader& r, std::int64_t& out) { return r.read_i64(out); }
    static void write(Writer& w, std::int64_t n) { w.i64(n); }
};

template <>
struct Codec<std::int32_t> {
    static bool read(Reader& r, std::int32_t& out) { return r.read_i32(out); }
    static void write(Writer& w, std::int32_t n) { w.i64(n); }
};

template <>
struct Codec<double> {
    static bool read(Reader& r, double& out) { return r.read_f64(out); }
    static void write(Writer& w, double d) { w.f64(d); }
};

template <>
struct Codec<float> {
    static bool read(Reader& r, float& out) { return r.read_f32(out); }
    static void write(Writer& w, float f) { w.f32(f); }
};

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& out) { return r.read_string(out); }
    static void write(Writer& w, const std::string& s) { w.string(s); }
};

// Any JSON value, held unchanged (null included).
template <>
struct Codec<Value> {
    static bool read(Reader& r, Value& out) { return r.read_value(out); }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

// An unsigned machine-size count, named "usize" in messages.
struct Usize {
    static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out, "usize"); }
    static void write(Writer& w, std::uint64_t n) { w.u64(n); }
};

// A 64-bit float whose unset value is not-a-number: null reads as NaN; NaN and the infinities are
// written as null.
struct NanForNull {
    static bool read(Reader& r, double& out) {
        bool was_null = false;
        if (!r.read_null(was_null)) return false;
        if (was_null) {
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        return r.read_f64(out);
    }
    static void write(Writer& w, double d) { w.f64(d); }
};

// ---- composite codecs --------------------------------------------------------------------------

template <class X>
struct Codec<std::optional<X>> {
    static constexpr bool k_absent_is_unset = true;
    static bool read(Reader& r, std::optional<X>& out) {
        bool was_null = false;
        if (!r.read_null(was_null)) return false;
        if (was_null) {
            out.reset();
            return true;
        }
        X value{};
        if (!Codec<X>::read(r, value)) return false;
        out = std::move(value);
        return true;
    }
    static void write(Writer& w, const std::optional<X>& v) {
        if (v) {
            Codec<X>::write(w, *v);
        } else {
            w.null();
        }
    }
    static bool is_unset(const std::optional<X>& v) { return !v.has_value(); }
};

// A list: a JSON array whose elements are X ("a sequence" in messages).
template <class X>
struct Codec<std::vector<X>> {
    static bool read(Reader& r, std::vector<X>& out) {
        if (!r.begin_array()) return false;
        std::vector<X> items;
        for (;;) {
            bool has = false;
            if (!r.next_element(has)) return r.abandon(Form::Array);
            if (!has) break;
            X item{};
            if (!Codec<X>::read(r, item)) return r.abandon(Form::Array);
            items.push_back(std::move(item));
        }
        if (!r.end_array()) return false;
        out = std::move(items);
        return true;
    }
    static void write(Writer& w, const std::vector<X>& items) {
        w.begin_array();
        for (const X& item : items)
            Codec<X>::write(w, item);
        w.end_array();
    }
    static bool is_unset(const std::vector<X>& items) { return items.empty(); }
};

// A map from text to X kept in insertion order ("a map" in messages); a key given again replaces
// the earlier value in its first place.
template <class X>
struct Map {
    std::vector<std::pair<std::string, X>> entries;

    // Adds the entry, or replaces the value of an existing key where it stands.
    void set(std::string key, X value) {
        for (auto& entry : entries) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        entries.emplace_back(std::move(key), std::move(value));
    }
    [[nodiscard]] const X* find(std::string_view key) const {
        for (const auto& entry : entries) {
            if (entry.first == key) return &entry.second;
        }
        return nullptr;
    }
    friend bool operator==(const Map&, const Map&) = default;
};

template <class X>
struct Codec<Map<X>> {
    static bool read(Reader& r, Map<X>& out) {
        if (!r.begin_object()) return false;
        Map<X> map;
        for (;;) {
            bool has = false;
            std::string_view key_view;
            if (!r.next_key(key_view, has)) return r.abandon(Form::Object);
            if (!has) break;
            std::string key(key_view);
            X value{};
            if (!r.colon() || !Codec<X>::read(r, value)) return r.abandon(Form::Object);
            map.set(std::move(key), std::move(value));
        }
        if (!r.end_object()) return false;
        out = std::move(map);
        return true;
    }
    static void write(Writer& w, const Map<X>& map) {
        w.begin_object();
        for (const auto& [key, value] : map.entries) {
            w.key(key);
            Codec<X>::write(w, value);
        }
        w.end_object();
    }
    static bool is_unset(const Map<X>& map) { return map.entries.empty(); }
};

// ---- records -----------------------------------------------------------------------------------

enum class Presence { Required, Defaulted };
enum class Omit { Never, WhenUnset };
enum class Unknown { Skip, Refuse };

namespace detail {

template <class P>
struct MemberTraits;
template <class T, class M>
struct MemberTraits<M T::*> {
    using Owner = T;
    using Type = M;
};

template <class C, class M>
constexpr bool absent_is_unset() {
    if constexpr (requires { C::k_absent_is_unset; }) {
        return C::k_absent_is_unset;
    } else {
        return false;
    }
}

// One field with its type erased, so that the reading loop exists once.
struct FieldSlot {
    std::string_view key;
    Presence presence;
    Omit omit;
    bool absent_is_unset;
    bool (*read)(Reader&, void*);
    void (*write)(Writer&, const void*);
    bool (*is_unset)(const void*);
};

struct RecordCore {
    std::string name;
    std::string expected;     // "struct X"
    std::string length_text;  // "struct X with M elements"
    std::vector<FieldSlot> fields;
    std::vector<std::string_view> keys;
    Unknown unknown = Unknown::Skip;

    RecordCore(std::string_view record_name, std::vector<FieldSlot> slots, Unknown unknown_keys);
    bool read(Reader& r, void* object) const;
    void write(Writer& w, const void* object) const;
    // Index of the field with this key, or fields.size().
    [[nodiscard]] std::size_t find(std::string_view key) const;
};

}  // namespace detail

template <class T>
struct FieldDef {
    detail::FieldSlot slot;
};

template <auto Member, class C = Codec<typename detail::MemberTraits<decltype(Member)>::Type>>
FieldDef<typename detail::MemberTraits<decltype(Member)>::Owner> field(
    std::string_view key, Presence presence = Presence::Required, Omit omit = Omit::Never) {
    using T = typename detail::MemberTraits<decltype(Member)>::Owner;
    using M = typename detail::MemberTraits<decltype(Member)>::Type;
    detail::FieldSlot slot{};
    slot.key = key;
    slot.presence = presence;
    slot.omit = omit;
    slot.absent_is_unset = detail::absent_is_unset<C, M>();
    slot.read = [](Reader& r, void* object) -> bool {
        return C::read(r, static_cast<T*>(object)->*Member);
    };
    slot.write = [](Writer& w, const void* object) {
        C::write(w, static_cast<const T*>(object)->*Member);
    };
    slot.is_unset = [](const void* object) -> bool {
        if constexpr (requires(const M& m) { C::is_unset(m); }) {
            return C::is_unset(static_cast<const T*>(object)->*Member);
        } else {
            return false;
        }
    };
    return FieldDef<T>{slot};
}

template <auto Member, class C = Codec<typename detail::MemberTraits<decltype(Member)>::Type>>
FieldDef<typename detail::MemberTraits<decltype(Member)>::Owner> defaulted(
    std::string_view key, Omit omit = Omit::Never) {
    return field<Member, C>(key, Presence::Defaulted, omit);
}

template <class T>
class Record {
  public:
    Record(std::string_view name, std::initializer_list<FieldDef<T>> fields,
           Unknown unknown = Unknown::Skip)
        : m_core(name, slots_of(fields), unknown) {}

    // Reads into a fresh T, so defaulted fields start from T's own defaults.
    bool read(Reader& r, T& out) const {
        T fresh{};
        if (!m_core.read(r, &fresh)) return false;
        out = std::move(fresh);
        return true;
    }
    void write(Writer& w, const T& value) const { m_core.write(w, &value); }

    [[nodiscard]] const std::string& name() const { return m_core.name; }
    // "struct X", the name by which messages call the record.
    [[nodiscard]] const std::string& expected() const { return m_core.expected; }
    // "struct X with M elements".
    [[nodiscard]] const std::string& length_text() const { return m_core.length_text; }
    [[nodiscard]] std::span<const std::string_view> keys() const { return m_core.keys; }

  private:
    static std::vector<detail::FieldSlot> slots_of(std::initializer_list<FieldDef<T>> fields) {
        std::vector<detail::FieldSlot> slots;
        slots.reserve(fields.size());
        for (const FieldDef<T>& f : fields)
            slots.push_back(f.slot);
        return slots;
    }

    detail::RecordCore m_core;
};

template <DescribedRecord T>
struct Codec<T> {
    static bool read(Reader& r, T& out) { return json_record(Tag<T>{}).read(r, out); }
    static void write(Writer& w, const T& v) { json_record(Tag<T>{}).write(w, v); }
};

// ---- word enumerations -------------------------------------------------------------------------

namespace detail {
// The word's index, or failure: a JSON string naming the word, or {"word": null}.
bool read_word_index(Reader& r, std::span<const std::string_view> words, std::size_t& index);
// Only the JSON string form; `expected` names the kind when something else comes.
bool read_word_string_index(Reader& r, std::span<const std::string_view> words, std::size_t& index,
                            std::string_view expected);
}  // namespace detail

template <class E>
class Words {
  public:
    // The words of the enumerators 0, 1, 2, ... in that order.
    Words(std::string_view name, std::initializer_list<std::string_view> words)
        : m_name(name), m_words(words) {}

    // The string form or the {"word": null} form.
    bool read(Reader& r, E& out) const {
        std::size_t index = 0;
        if (!detail::read_word_index(r, m_words, index)) return false;
        out = static_cast<E>(index);
        return true;
    }
    // The string form only ("invalid type: F, expected variant identifier" otherwise).
    bool read_string_form(Reader& r, E& out) const {
        std::size_t index = 0;
        if (!detail::read_word_string_index(r, m_words, index, "variant identifier")) {
            return false;
        }
        out = static_cast<E>(index);
        return true;
    }
    void write(Writer& w, E value) const { w.string(word(value)); }
    [[nodiscard]] std::string_view word(E value) const {
        return m_words.at(static_cast<std::size_t>(value));
    }
    [[nodiscard]] std::span<const std::string_view> words() const { return m_words; }
    [[nodiscard]] const std::string& name() const { return m_name; }

  private:
    std::string m_name;
    std::vector<std::string_view> m_words;
};

template <DescribedWords E>
struct Codec<E> {
    static bool read(Reader& r, E& out) { return json_words(Tag<E>{}).read(r, out); }
    static void write(Writer& w, E v) { json_words(Tag<E>{}).write(w, v); }
};

// ---- whole documents ---------------------------------------------------------------------------

// One T from a whole document (file bytes, a child's output or a received text); only white
// space may follow it. Nothing partly read is returned.
template <class T>
[[nodiscard]] Result<T> read_json(std::string_view input) {
    Reader r(input);
    T out{};
    if (!Codec<T>::read(r, out) || !r.finish()) return quil::fail(r.take_error());
    return out;
}

// One T at the reader's position, by the same rules, as a Result.
template <class T>
[[nodiscard]] Result<T> read_next(Reader& r) {
    T out{};
    if (!Codec<T>::read(r, out)) return quil::fail(r.take_error());
    return out;
}

// One T from an already parsed value: the same rules and messages, without positions.
template <class T>
[[nodiscard]] Result<T> read_json_from_value(const Value& value) {
    const std::string text = to_text(value, Layout::Compact);
    Reader r(text, Origin::ParsedValue);
    T out{};
    if (!Codec<T>::read(r, out) || !r.finish()) return quil::fail(r.take_error());
    return out;
}

template <class T>
void write_json(Writer& w, const T& value) {
    Codec<T>::write(w, value);
}

template <class T>
[[nodiscard]] std::string to_json_text(const T& value, Layout layout) {
    std::string out;
    Writer w(out, layout);
    Codec<T>::write(w, value);
    return out;
}

// The next element of the open array read as T (the element readers of array forms):
// `has` is false at the closing bracket, which is left for end_array().
template <class T>
[[nodiscard]] bool next_element_as(Reader& r, T& out, bool& has) {
    if (!r.next_element(has)) return false;
    return !has || Codec<T>::read(r, out);
}

// key() and the value through its codec.
template <class T>
void write_field(Writer& w, std::string_view key, const T& value) {
    w.key(key);
    Codec<T>::write(w, value);
}

}  // namespace quil::json
