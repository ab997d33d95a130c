/*
 * Parses a property list, XML or binary, into a PlistRoot that says whether the root is a
 * dictionary and holds its entries in document order. The first eight bytes choose the form:
 * parse_xml walks the tree that pugixml builds, while BinaryPlist goes from the trailer to the
 * offset table and from there to the objects. Strings, integers and booleans keep their values;
 * nested containers and other types are only marked Kind::Other. Damage in one entry fails the
 * whole document, but a root of another type does not. The XML working buffer and the entries'
 * texts are zeroed on destruction.
 */
#include "config/property_list.hpp"

#include <cstring>
#include <pugixml.hpp>

#include "base/text.hpp"
#include "platform/locked_memory.hpp"

namespace quil {
namespace {

// Wide enough for every integer a property list or a TOML literal can hold.
__extension__ typedef unsigned __int128 Uint128;

// ---- XML ----

std::string element_text(const pugi::xml_node& node) {
    // Text and CDATA sections are separate child nodes, so an element that mixes them has to be
    // joined from several pieces.
    std::string out;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out += child.value();
        }
    }
    return out;
}

// Sign and magnitude are read apart and then sorted into a range. False means the text is no
// integer; a number that is merely too large succeeds with Range::Outside.
bool parse_xml_integer(std::string_view text, PlistInteger& out) {
    std::string_view s = trim_text(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    // Needs a character after the prefix: a bare "0x" stays decimal and fails at the 'x'. The sign
    // is already gone, so "-0x10" is accepted.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    Uint128 magnitude = 0;
    bool too_big = false;
    for (char c : s) {
        unsigned d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        // Once too big, the magnitude is left alone so that it cannot wrap, but the remaining
        // characters are still checked.
        if (!too_big) {
            magnitude = magnitude * base + d;
            // The limit here is 2^64 itself, one more than the unsigned range holds; that single
            // value is sorted out below.
            if (magnitude > static_cast<Uint128>(UINT64_MAX) + 1) too_big = true;
        }
    }
    if (too_big) {
        out = {PlistInteger::Range::Outside, 0};
    } else if (!negative) {
        out = magnitude <= UINT64_MAX ? PlistInteger{PlistInteger::Range::Unsigned,
                                                     static_cast<std::uint64_t>(magnitude)}
                                      : PlistInteger{PlistInteger::Range::Outside, 0};
    } else if (magnitude == 0) {
        // "-0" is plain zero, not a negative number.
        out = {PlistInteger::Range::Unsigned, 0};
    } else if (magnitude <= static_cast<Uint128>(INT64_MAX) + 1) {
        // A signed 64-bit number reaches down to -2^63, so -9223372036854775808 is Negative and
        // -9223372036854775809 is Outside. The value itself is not kept.
        out = {PlistInteger::Range::Negative, 0};
    } else {
        out = {PlistInteger::Range::Outside, 0};
    }
    return true;
}

// The parser passes bytes through as they are; a text that is not UTF-8 makes the file malformed,
// as it does in the binary form.
tl::unexpected<Error> not_utf8() {
    return fail(format_error("malformed property list: text is not valid UTF-8"));
}

Result<PlistRoot> parse_xml(std::string_view bytes) {
    // The file may hold the operator key. The parser's own copy of a document would be freed
    // without being zeroed, so it parses in place, in a copy that is zeroed once it is done.
    std::string buffer(bytes);
    // Declared between buffer and doc, so on each return it runs after doc is destroyed and while
    // buffer still exists.
    const struct Zeroed {
        std::string& bytes;
        ~Zeroed() { platform::secure_zero(bytes.data(), bytes.size()); }
    } zeroed{buffer};
    pugi::xml_document doc;
    // The tree's strings point into buffer from here on, so it must not be resized or reassigned
    // while doc is in use.
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(buffer.data(), buffer.size(), pugi::parse_default);
    if (!parsed) return fail(format_error("malformed property list: {}", parsed.description()));
    pugi::xml_node plist = doc.document_element();
    if (std::strcmp(plist.name(), "plist") != 0) {
        return fail(format_error("malformed property list: no plist element"));
    }
    const pugi::xml_node root =
        plist.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
    PlistRoot out;
    // A missing root element or one that is not a dict is no error; the caller sees is_dictionary
    // false.
    if (!root || std::strcmp(root.name(), "dict") != 0) return out;
    out.is_dictionary = true;

    bool pending_key = false;
    std::string key;
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        // Skips text and other nodes that may stand between the elements.
        if (n.type() != pugi::node_element) continue;
        const std::string_view name = n.name();
        // Keys and values must alternate. A second key in a row is taken as a value and refused
        // below as an unknown element.
        if (!pending_key) {
            if (name != "key") {
                return fail(format_error("malformed property list: value without a key"));
            }
            key = element_text(n);
            if (!is_valid_utf8(key)) return not_utf8();
            pending_key = true;
            continue;
        }
        PlistEntry entry;
        if (name == "string") {
            entry.kind = PlistEntry::Kind::String;
            entry.text = element_text(n);
            if (!is_valid_utf8(entry.text)) return not_utf8();
        } else if (name == "integer") {
            entry.kind = PlistEntry::Kind::Integer;
            if (!parse_xml_integer(element_text(n), entry.integer)) {
                return fail(format_error("malformed property list: bad integer"));
            }
        } else if (name == "true" || name == "false") {
            entry.kind = PlistEntry::Kind::Boolean;
            entry.boolean = name == "true";
        } else if (name == "real" || name == "date" || name == "data" || name == "array" ||
                   name == "dict") {
            // The key is kept without its content, so a lookup finds an entry of another kind
            // rather than none.
            entry.kind = PlistEntry::Kind::Other;
        } else {
            return fail(format_error("malformed property list: unknown element {}", name));
        }
        out.entries.emplace_back(std::move(key), std::move(entry));
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        key.clear();
        pending_key = false;
    }
    if (pending_key) return fail(format_error("malformed property list: key without a value"));
    return out;
}

// ---- binary ----

class BinaryPlist {
  public:
    // Holds only a view: the bytes must outlive this object.
    explicit BinaryPlist(std::string_view bytes) : m_bytes(bytes) {}

    Result<PlistRoot> parse() {
        constexpr std::size_t k_header = 8;
        constexpr std::size_t k_trailer = 32;
        // Must come first, because the subtraction below would wrap for input under 40 bytes.
        if (m_bytes.size() < k_header + k_trailer) return malformed();
        const std::size_t trailer = m_bytes.size() - k_trailer;
        m_offset_size = byte(trailer + 6);
        m_ref_size = byte(trailer + 7);
        const std::uint64_t count = be(trailer + 8, 8);
        const std::uint64_t top = be(trailer + 16, 8);
        const std::uint64_t table = be(trailer + 24, 8);
        if (m_offset_size < 1 || m_offset_size > 8 || m_ref_size < 1 || m_ref_size > 8) {
            return malformed();
        }
        if (count == 0 || top >= count || table < k_header || table > trailer) return malformed();
        // Dividing avoids a product that a huge count could wrap. With 10 bytes between table and
        // trailer and 2-byte offsets, at most 5 objects fit.
        if (count > (trailer - table) / m_offset_size) return malformed();
        m_count = count;
        m_table = static_cast<std::size_t>(table);
        // Objects end where the offset table begins; the object readers check their bounds against
        // this.
        m_objects_end = m_table;

        std::size_t root = 0;
        if (!object_offset(top, root)) return malformed();
        PlistRoot out;
        const unsigned marker = byte(root);
        if ((marker >> 4) != 0xD) return out;
        out.is_dictionary = true;
        std::size_t pos = root + 1;
        std::uint64_t n = 0;
        if (!length(marker, pos, n)) return malformed();
        // Each entry needs one key and one value reference, hence the 2. pos is at most
        // m_objects_end here, so the subtraction cannot wrap.
        if (n > (m_objects_end - pos) / (2 * m_ref_size)) return malformed();
        for (std::uint64_t i = 0; i < n; ++i) {
            // The key references come first, then the value references: with n = 3, 1-byte
            // references and pos 20, entry 1 has its key at 21 and its value at 24.
            const std::uint64_t key_ref = be(pos + i * m_ref_size, m_ref_size);
            const std::uint64_t value_ref = be(pos + (n + i) * m_ref_size, m_ref_size);
            std::size_t key_at = 0;
            std::size_t value_at = 0;
            if (!object_offset(key_ref, key_at) || !object_offset(value_ref, value_at)) {
                return malformed();
            }
            PlistEntry key;
            if (!scalar(key_at, key) || key.kind != PlistEntry::Kind::String) return malformed();
            PlistEntry value;
            if (!scalar(value_at, value)) return malformed();
            out.entries.emplace_back(std::move(key.text), std::move(value));
        }
        return out;
    }

  private:
    static tl::unexpected<Error> malformed() {
        return fail(format_error("malformed binary property list"));
    }

    unsigned byte(std::size_t at) const { return static_cast<unsigned char>(m_bytes[at]); }

    // Big-endian unsigned of `size` bytes; the caller has checked the bounds.
    std::uint64_t be(std::size_t at, std::size_t size) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i)
            v = (v << 8) | byte(at + i);
        return v;
    }

    // Resolves an object number through the offset table. On success the offset lies past the
    // 8-byte header and before m_objects_end, so the marker byte there can be read without another
    // check.
    bool object_offset(std::uint64_t ref, std::size_t& out) const {
        if (ref >= m_count) return false;
        const std::uint64_t at =
            be(m_table + static_cast<std::size_t>(ref) * m_offset_size, m_offset_size);
        if (at < 8 || at >= m_objects_end) return false;
        out = static_cast<std::size_t>(at);
        return true;
    }

    // The element count of a marker whose low nibble is a count, or 0xF followed by an integer.
    bool length(unsigned marker, std::size_t& pos, std::uint64_t& out) const {
        if ((marker & 0x0F) != 0x0F) {
            out = marker & 0x0F;
            return true;
        }
        // The count is an integer object of 1, 2, 4 or 8 bytes, and pos is moved past it: after
        // marker 0x5F, the bytes 0x10 0x14 give a count of 20 and advance pos by 2.
        if (pos >= m_objects_end) return false;
        const unsigned int_marker = byte(pos);
        if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return false;
        const std::size_t size = std::size_t{1} << (int_marker & 0x0F);
        if (size > m_objects_end - pos - 1) return false;
        out = be(pos + 1, size);
        pos += 1 + size;
        return true;
    }

    // Reads one object without following references, so a dictionary that refers to itself cannot
    // cause endless recursion. False means malformed, whereas a type not handled here succeeds as
    // Kind::Other.
    bool scalar(std::size_t at, PlistEntry& out) const {
        const unsigned marker = byte(at);
        const unsigned type = marker >> 4;
        std::size_t pos = at + 1;
        if (marker == 0x08 || marker == 0x09) {
            out.kind = PlistEntry::Kind::Boolean;
            out.boolean = marker == 0x09;
            return true;
        }
        if (type == 0x1) {
            const unsigned exp = marker & 0x0F;
            if (exp > 4) return false;
            const std::size_t size = std::size_t{1} << exp;
            if (size > m_objects_end - pos) return false;
            out.kind = PlistEntry::Kind::Integer;
            // Integers of 1, 2 and 4 bytes are unsigned, so a single 0xFF is 255; the 8-byte form
            // is signed and its top bit marks a negative number.
            if (size <= 4) {
                out.integer = {PlistInteger::Range::Unsigned, be(pos, size)};
            } else if (size == 8) {
                const std::uint64_t v = be(pos, 8);
                out.integer = (v >> 63) ? PlistInteger{PlistInteger::Range::Negative, 0}
                                        : PlistInteger{PlistInteger::Range::Unsigned, v};
            } else {
                const std::uint64_t high = be(pos, 8);
                const std::uint64_t low = be(pos + 8, 8);
                // The 16-byte form carries values from 2^63 up to 2^64 - 1 with a zero high half.
                // A high half of all ones with the low half's top bit set is a negative number
                // that fits 64 bits.
                if (high == 0) {
                    out.integer = {PlistInteger::Range::Unsigned, low};
                } else if (high == UINT64_MAX && (low >> 63)) {
                    out.integer = {PlistInteger::Range::Negative, 0};
                } else {
                    out.integer = {PlistInteger::Range::Outside, 0};
                }
            }
            return true;
        }
        if (type == 0x5 || type == 0x6) {
            std::uint64_t n = 0;
            if (!length(marker, pos, n)) return false;
            // The count is in characters, and type 0x6 uses two bytes for each; dividing the space
            // left avoids wrapping n * 2.
            const std::uint64_t unit = type == 0x5 ? 1 : 2;
            if (n > (m_objects_end - pos) / unit) return false;
            out.kind = PlistEntry::Kind::String;
            if (type == 0x5) {
                out.text.assign(m_bytes.substr(pos, static_cast<std::size_t>(n)));
                // Type 0x5 is ASCII, so a byte of 0x80 or more makes the list malformed; what
                // passes is also valid UTF-8.
                for (char c : out.text) {
                    if (static_cast<unsigned char>(c) >= 0x80) return false;
                }
                return true;
            }
            return utf16_to_utf8(pos, static_cast<std::size_t>(n), out.text);
        }
        out.kind = PlistEntry::Kind::Other;
        return true;
    }

    bool utf16_to_utf8(std::size_t pos, std::size_t units, std::string& out) const {
        for (std::size_t i = 0; i < units; ++i) {
            char32_t c = static_cast<char32_t>(be(pos + 2 * i, 2));
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (i + 1 >= units) return false;
                const auto low = static_cast<char32_t>(be(pos + 2 * (i + 1), 2));
                if (low < 0xDC00 || low > 0xDFFF) return false;
                // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra increment skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                // A low surrogate with no high one before it stands for no character and has no
                // valid UTF-8 form.
                return false;
            }
            append_utf8(out, c);
        }
        return true;
    }

    std::string_view m_bytes;
    // This and the fields below are set by parse() after its checks on the trailer; the reading
    // helpers rely on them.
    std::size_t m_offset_size = 0;
    std::size_t m_ref_size = 0;
    std::uint64_t m_count = 0;
    std::size_t m_table = 0;
    std::size_t m_objects_end = 0;
};

}  // namespace

PlistEntry::~PlistEntry() {
    // The whole buffer: a short text moved away leaves its bytes behind in the inline buffer.
    platform::secure_zero(text.data(), text.capacity());
}

const PlistEntry* PlistRoot::find(std::string_view key) const {
    // Searched from the back, so the last of several entries with the same key wins. The pointer
    // returned refers into entries and lasts only while that is unchanged.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

Result<PlistRoot> parse_property_list(std::string_view bytes) {
    // substr shortens itself for input under eight bytes, which therefore goes to the XML parser.
    if (bytes.substr(0, 8) == "bplist00") return BinaryPlist(bytes).parse();
    return parse_xml(bytes);
}

}  // namespace quil
