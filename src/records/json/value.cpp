/*
 * Holds JSON documents in memory: an insertion-ordered object and a tagged value that can contain
 * it. An object keeps its members in one vector, and once it is large enough, or was reserved to
 * be, a second vector of slots maps key hashes to positions in the first. Finding, inserting and
 * erasing start from index_of, so both vectors must agree whenever a public method returns. Values
 * are made by constructors and factories that choose the stored alternative, and are read by
 * accessors that return an empty optional or a null pointer on a mismatch. The free functions at
 * the end combine those factories with insert.
 */
#include "records/json/value.hpp"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace quil::json {

namespace {

// Below this many members a linear search beats hashing.
constexpr std::size_t k_index_threshold = 16;

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// From the kernel's random source; should it fail, from the clock and where this process's
// stack and code were placed, which still differ from one process to the next.
SipKey draw_process_key() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop continues from where the last
    // call stopped. A call interrupted by a signal is repeated; any other failure leaves got below
    // 16 and leads to the fallback.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    SipKey key;
    if (got == bytes.size()) {
        std::memcpy(&key.k0, bytes.data(), 8);
        std::memcpy(&key.k1, bytes.data() + 8, 8);
        return key;
    }
    const int on_stack = 0;
    key.k0 = static_cast<std::uint64_t>(
                 std::chrono::steady_clock::now().time_since_epoch().count()) ^
             reinterpret_cast<std::uintptr_t>(&on_stack);
    key.k1 = static_cast<std::uint64_t>(
                 std::chrono::system_clock::now().time_since_epoch().count()) ^
             reinterpret_cast<std::uintptr_t>(&draw_process_key);
    return key;
}

const SipKey& process_key() {
    // Drawn on first use and then fixed, with the initialisation guarded by the language against
    // concurrent callers. It must not change while the process runs, because existing slots were
    // placed under it.
    static const SipKey key = draw_process_key();
    return key;
}

// Builds the word from single bytes, so the result depends neither on the machine's byte order nor
// on alignment: bytes 01 02 followed by six zeros give 0x0201.
std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The four words of hash state. The steps of round() cannot be reordered, since each works on what
// earlier steps left behind.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// SipHash-1-3: one round per eight bytes, three to finish.
std::uint64_t siphash13(const SipKey& key, std::string_view text) {
    SipState s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1,
               0x6c7967656e657261ULL ^ key.k0, 0x7465646279746573ULL ^ key.k1};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // A text of 19 bytes has 16 in whole words; the remaining 3 go into the last word below.
    const std::size_t whole = text.size() - text.size() % 8;
    for (std::size_t i = 0; i < whole; i += 8)
        s.absorb(load_le64(p + i));
    // The top byte carries the length modulo 256 and the lower seven take the leftover bytes, so
    // "a" and "a" followed by a zero byte give different words. With three leftover bytes the
    // shifts are 16, 8 and 0.
    std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
    for (std::size_t i = text.size() % 8; i > 0; --i)
        last |= static_cast<std::uint64_t>(p[whole + i - 1]) << (8 * (i - 1));
    s.absorb(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t hash_key(std::string_view key) {
    return static_cast<std::size_t>(object_key_hash(key));
}

}  // namespace

std::uint64_t object_key_hash(std::string_view key) {
    return siphash13(process_key(), key);
}

// ---- Object ------------------------------------------------------------------------------------

Object::Object() = default;
// The special members are defined here, where Member is complete; in the header, Object comes
// before the definitions of Member and Value.
Object::Object(const Object& other) = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) = default;
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::size_t Object::size() const {
    return m_members.size();
}
bool Object::empty() const {
    return m_members.empty();
}
// Values may be changed through this iterator, but keys must stay as they are, because the slots
// were placed by their hashes.
Object::iterator Object::begin() {
    return m_members.begin();
}
Object::iterator Object::end() {
    return m_members.end();
}
Object::const_iterator Object::begin() const {
    return m_members.begin();
}
Object::const_iterator Object::end() const {
    return m_members.end();
}
// Throws std::out_of_range when index is not below size().
const Member& Object::at(std::size_t index) const {
    return m_members.at(index);
}

// Returns the member's position, or m_members.size() when the key is absent, which callers test
// for. Without slots it compares keys in order; with slots it probes linearly from the key's hash.
std::size_t Object::index_of(std::string_view key) const {
    if (m_slots.empty()) {
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (m_members[i].key == key) return i;
        }
        return m_members.size();
    }
    const std::size_t mask = m_slots.size() - 1;
    // The mask wraps the probe: with 32 slots, slot 31 is followed by slot 0. The loop ends
    // because the table is at most half full and so has an empty slot.
    for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = m_slots[slot];
        // An empty slot proves absence, since index_add would have filed the key there. This holds
        // only as long as no single slot is ever emptied.
        if (entry == 0) return m_members.size();
        if (m_members[entry - 1].key == key) return entry - 1;
    }
}

// Needs a table with a free slot and a member that is not yet filed; it does not look for
// duplicates.
void Object::index_add(std::size_t member) {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t slot = hash_key(m_members[member].key) & mask;
    while (m_slots[slot] != 0)
        slot = (slot + 1) & mask;
    m_slots[slot] = static_cast<std::uint32_t>(member + 1);
}

// Sizes the table for expected_members, which may exceed the present count when called from
// reserve, then files the members already there. Below the threshold it drops the table, and
// index_of searches linearly.
void Object::rebuild_index(std::size_t expected_members) {
    if (expected_members < k_index_threshold) {
        m_slots.clear();
        return;
    }
    // Doubling from 32 keeps the capacity a power of two, which the masks rely on. For 16 members
    // it stays 32; for 17 it must reach 34 and becomes 64.
    std::size_t capacity = 32;
    while (capacity < expected_members * 2)
        capacity *= 2;
    m_slots.assign(capacity, 0);
    for (std::size_t i = 0; i < m_members.size(); ++i)
        index_add(i);
}

std::size_t Object::lookup_probes() const {
    // Four members cost 1 + 2 + 3 + 4 = 10 comparisons, which is 4 * 5 / 2.
    if (m_slots.empty()) {
        // A linear search compares with every member before the one it finds.
        return m_members.size() * (m_members.size() + 1) / 2;
    }
    const std::size_t mask = m_slots.size() - 1;
    std::size_t probes = 0;
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        for (std::size_t slot = hash_key(m_members[i].key) & mask;; slot = (slot + 1) & mask) {
            ++probes;
            if (m_slots[slot] == i + 1) break;
        }
    }
    return probes;
}

// The pointer leads into m_members, so an insert that makes the vector grow, or an erase, can
// invalidate it.
Value* Object::find(std::string_view key) {
    const std::size_t i = index_of(key);
    return i < m_members.size() ? &m_members[i].value : nullptr;
}

const Value* Object::find(std::string_view key) const {
    const std::size_t i = index_of(key);
    return i < m_members.size() ? &m_members[i].value : nullptr;
}

Value& Object::insert(std::string key, Value value) {
    // The lookup must come before key is moved into the new member.
    const std::size_t i = index_of(key);
    if (i < m_members.size()) {
        m_members[i].value = std::move(value);
        return m_members[i].value;
    }
    m_members.push_back(Member{std::move(key), std::move(value)});
    const std::size_t added = m_members.size() - 1;
    if (!m_slots.empty()) {
        // Keep the table at most half full.
        if (m_slots.size() < m_members.size() * 2) {
            // Rebuilding files the new member too, so index_add must not run as well. At 32 slots
            // the 17th member leads here, as 34 exceeds 32.
            rebuild_index(m_members.size());
        } else {
            index_add(added);
        }
    } else if (m_members.size() >= k_index_threshold) {
        rebuild_index(m_members.size());
    }
    return m_members[added].value;
}

Value& Object::operator[](std::string_view key) {
    if (Value* v = find(key)) return *v;
    return insert(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
    const std::size_t i = index_of(key);
    if (i >= m_members.size()) return false;
    m_members.erase(m_members.begin() + static_cast<std::ptrdiff_t>(i));
    // Members behind the erased one have moved down by one, so their slots hold outdated
    // positions. Rebuilding makes each successful erase cost time in proportion to the object's
    // size, and drops the table when fewer than 16 members remain.
    rebuild_index(m_members.size());
    return true;
}

void Object::reserve(std::size_t count) {
    m_members.reserve(count);
    // Only ever enlarges the table; a smaller count leaves it as it is.
    if (count >= k_index_threshold && m_slots.size() < count * 2) rebuild_index(count);
}

void Object::clear() {
    m_members.clear();
    m_slots.clear();
}

bool operator==(const Object& a, const Object& b) {
    if (a.size() != b.size()) return false;
    // One direction is enough: keys are unique and the counts match, so finding each member of a
    // in b leaves none over in b.
    for (const Member& m : a.m_members) {
        const Value* other = b.find(m.key);
        if (other == nullptr || !(*other == m.value)) return false;
    }
    return true;
}

// ---- Value -------------------------------------------------------------------------------------

Value Value::boolean(bool b) {
    Value v;
    v.m_data = b;
    return v;
}

Value Value::from_u64(std::uint64_t n) {
    Value v;
    v.m_data = PosInt{n};
    return v;
}

Value Value::from_i64(std::int64_t n) {
    Value v;
    // Zero counts as non-negative, so from_i64(0) equals from_u64(0); stored as different kinds
    // they would compare unequal.
    if (n >= 0) {
        v.m_data = PosInt{static_cast<std::uint64_t>(n)};
    } else {
        v.m_data = NegInt{n};
    }
    return v;
}

Value Value::from_f64(double d) {
    Value v;
    // Otherwise v keeps the null it was constructed with.
    if (std::isfinite(d)) v.m_data = d;
    return v;
}

bool Value::is_number() const {
    const Kind k = kind();
    return k == Kind::PosInt || k == Kind::NegInt || k == Kind::Float;
}

bool Value::is_i64() const {
    return as_i64().has_value();
}

std::optional<bool> Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&m_data)) return *b;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    if (const PosInt* p = std::get_if<PosInt>(&m_data)) return p->n;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (const PosInt* p = std::get_if<PosInt>(&m_data)) {
        // 9223372036854775807 still converts; one more yields an empty optional instead of
        // wrapping to a negative number.
        if (p->n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(p->n);
        }
        return std::nullopt;
    }
    if (const NegInt* n = std::get_if<NegInt>(&m_data)) return n->n;
    return std::nullopt;
}

std::optional<double> Value::as_f64() const {
    switch (kind()) {
        case Kind::PosInt:
            // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(std::get<PosInt>(m_data).n);
        case Kind::NegInt:
            return static_cast<double>(std::get<NegInt>(m_data).n);
        case Kind::Float:
            return std::get<double>(m_data);
        default:
            return std::nullopt;
    }
}

const std::string* Value::as_string() const {
    return std::get_if<std::string>(&m_data);
}
std::string* Value::as_string() {
    return std::get_if<std::string>(&m_data);
}
const Value::Array* Value::as_array() const {
    return std::get_if<Array>(&m_data);
}
Value::Array* Value::as_array() {
    return std::get_if<Array>(&m_data);
}
const Object* Value::as_object() const {
    return std::get_if<Object>(&m_data);
}
Object* Value::as_object() {
    return std::get_if<Object>(&m_data);
}

const Value* Value::get(std::string_view key) const {
    const Object* o = as_object();
    return o != nullptr ? o->find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
    // The variant compares the alternative first and the content second; arrays and objects come
    // back to this operator for their elements.
    return a.m_data == b.m_data;
}

Value json_text_value(std::string_view text) {
    return Value(std::string(text));
}

Value json_text_list(const std::vector<std::string>& texts) {
    Value::Array items;
    items.reserve(texts.size());
    for (const std::string& t : texts)
        items.emplace_back(t);
    return Value(std::move(items));
}

}  // namespace quil::json

namespace quil::json {

void json_insert_optional_text(Object& o, std::string_view key,
                               const std::optional<std::string>& value) {
    // An unset text still adds the key, with null, and so stays distinct from an empty text, which
    // becomes an empty string.
    o.insert(std::string(key), value ? Value(*value) : Value());
}

void json_insert_float(Object& o, std::string_view key, std::optional<double> value) {
    // An absent number and one that is not finite both end up as null and cannot be told apart
    // afterwards.
    o.insert(std::string(key), value ? Value::from_f64(*value) : Value());
}

void json_insert_optional_number(Object& o, std::string_view key,
                                 std::optional<std::uint64_t> value) {
    o.insert(std::string(key), value ? Value::from_u64(*value) : Value());
}

void json_insert_text(Object& o, std::string_view key, std::string_view value) {
    o.insert(std::string(key), Value(value));
}

void json_insert_text_copy(Object& o, std::string_view key, const std::string& value) {
    o.insert(std::string(key), Value(value));
}

void json_insert_bool(Object& o, std::string_view key, bool value) {
    o.insert(std::string(key), Value::boolean(value));
}

void json_insert_u32(Object& o, std::string_view key, std::uint32_t value) {
    // Widened to 64 bits, so a value stored here equals the same number stored by json_insert_u64.
    o.insert(std::string(key), Value::from_u64(value));
}

void json_insert_u64(Object& o, std::string_view key, std::uint64_t value) {
    o.insert(std::string(key), Value::from_u64(value));
}

}  // namespace quil::json
