// Property lists made by the tests: XML text and binary "bplist00" bytes written field by field,
// so the reader is checked against files built independently of it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quil::testing {

// The __extension__ prefix keeps pedantic builds from warning about the non-standard 128-bit
// types.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

struct PlistInt {
    // Two's complement value and the width the binary form stores it in (1, 2, 4, 8 or 16).
    Int128 value;
    // Must be a power of two, because the binary form stores the width as an exponent: 8 bytes
    // become exponent 3 and marker 0x13.
    int bytes = 8;
};
// The binary form writes two big-endian bytes per UTF-16 unit and counts units, so a character
// made of a surrogate pair counts as two.
struct PlistUtf16 {
    std::u16string text;
};
// The binary form keeps the exact bits, while the XML form goes through std::to_string and has six
// decimals: 0.85 becomes "0.850000".
struct PlistReal {
    double value;
};
using PlistValue = std::variant<std::string, PlistUtf16, PlistInt, bool, PlistReal>;
using PlistEntries = std::vector<std::pair<std::string, PlistValue>>;

// Works in one pass over the input, so the '&' of an inserted entity is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". A '>' may stand unescaped in element text.
inline std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else {
            out += c;
        }
    }
    return out;
}

// `integer_texts` lets a test write integer literals that no 128-bit value holds.
inline std::string xml_plist(
    const PlistEntries& entries,
    const std::vector<std::pair<std::string, std::string>>& integer_texts = {}) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    // Digits are made by hand because std::to_string has no 128-bit overload.
    auto int_text = [](Int128 v) {
        // Zero needs its own return, since the loop below would produce no digit for it.
        if (v == 0) return std::string("0");
        const bool negative = v < 0;
        // Negating after the cast to unsigned keeps the smallest 128-bit value defined; negating
        // it as a signed number would overflow.
        Uint128 m = negative ? -static_cast<Uint128>(v) : static_cast<Uint128>(v);
        std::string digits;
        while (m > 0) {
            // Remainders come lowest digit first, hence the insertion at the front: 425 grows as
            // "5", "25", "425".
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
            m /= 10;
        }
        return (negative ? "-" : "") + digits;
    };
    for (const auto& [key, value] : entries) {
        out += "\t<key>" + xml_escape(key) + "</key>\n\t";
        if (const auto* s = std::get_if<std::string>(&value)) {
            out += "<string>" + xml_escape(*s) + "</string>";
        } else if (const auto* i = std::get_if<PlistInt>(&value)) {
            out += "<integer>" + int_text(i->value) + "</integer>";
        } else if (const auto* b = std::get_if<bool>(&value)) {
            out += *b ? "<true/>" : "<false/>";
        } else if (const auto* r = std::get_if<PlistReal>(&value)) {
            out += "<real>" + std::to_string(r->value) + "</real>";
        }
        out += "\n";
    }
    // These follow the ordinary entries, and neither key nor text is escaped, so both must already
    // be valid XML text.
    for (const auto& [key, text] : integer_texts) {
        out += "\t<key>" + key + "</key>\n\t<integer>" + text + "</integer>\n";
    }
    out += "</dict>\n</plist>\n";
    return out;
}

// Builds the file as header, objects, offset table and a 32-byte trailer. An object's reference is
// its index in the list: the dictionary is 0, the n keys are 1 to n, and their values are n + 1 to
// 2n.
class BinaryPlistWriter {
  public:
    // A root dictionary of the entries; with `root_array` the root is an empty array instead.
    static std::string write(const PlistEntries& entries, bool root_array = false) {
        BinaryPlistWriter w;
        std::vector<std::string> objects;
        if (root_array) {
            // Type nibble 0xA is an array and the low nibble is its count, here zero.
            objects.push_back(std::string(1, '\xA0'));
        } else {
            const std::size_t n = entries.size();
            std::string dict;
            dict += count_marker(0xD, n);
            // All key references come before all value references; two entries give 1, 2, 3, 4.
            // Each is one byte, so at most 127 entries fit.
            for (std::size_t i = 0; i < n; ++i)
                dict += static_cast<char>(1 + i);
            for (std::size_t i = 0; i < n; ++i)
                dict += static_cast<char>(1 + n + i);
            objects.push_back(dict);
            // Keys and then values must be added in the order the references were numbered, or the
            // dictionary would point at the wrong objects.
            for (const auto& e : entries)
                objects.push_back(ascii(e.first));
            for (const auto& e : entries)
                objects.push_back(w.value(e.second));
        }
        std::string out = "bplist00";
        std::vector<std::uint16_t> offsets;
        for (const auto& o : objects) {
            // Taken before the object is appended, so the first offset is 8, just after the
            // header. Offsets have two bytes, so every object must start below 65536.
            offsets.push_back(static_cast<std::uint16_t>(out.size()));
            out += o;
        }
        // Read before the offsets are appended, because the trailer needs the position where the
        // table begins.
        const std::uint64_t table = out.size();
        for (std::uint16_t off : offsets) {
            out += static_cast<char>(off >> 8);
            out += static_cast<char>(off & 0xFF);
        }
        // The trailer is 6 filler bytes, 2 size bytes and three 8-byte numbers. The two sizes must
        // match the widths used above for offsets and references.
        out += std::string(6, '\0');
        out += static_cast<char>(2);  // offset size
        out += static_cast<char>(1);  // object reference size
        append_be(out, objects.size(), 8);
        append_be(out, 0, 8);  // top object
        append_be(out, table, 8);
        return out;
    }

  private:
    static void append_be(std::string& out, std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }

    // Counts below 15 share the marker byte. From 15 on the low nibble is 0xF and a two-byte
    // integer follows: type 5 with 20 characters gives 5F 11 00 14. Counts must stay within 65535.
    static std::string count_marker(unsigned type, std::size_t n) {
        std::string out;
        if (n < 15) {
            out += static_cast<char>((type << 4) | n);
        } else {
            out += static_cast<char>((type << 4) | 0xF);
            out += static_cast<char>(0x11);
            append_be(out, n, 2);
        }
        return out;
    }

    static std::string ascii(const std::string& s) { return count_marker(0x5, s.size()) + s; }

    std::string value(const PlistValue& v) {
        std::string out;
        if (const auto* s = std::get_if<std::string>(&v)) return ascii(*s);
        if (const auto* u = std::get_if<PlistUtf16>(&v)) {
            out = count_marker(0x6, u->text.size());
            for (char16_t c : u->text)
                append_be(out, c, 2);
            return out;
        }
        if (const auto* i = std::get_if<PlistInt>(&v)) {
            const int exp = std::countr_zero(static_cast<unsigned>(i->bytes));
            out += static_cast<char>(0x10 | exp);
            // The unsigned cast keeps the two's complement bits, so -1 in 8 bytes is written as
            // eight FF bytes. Bits above the chosen width are dropped, so the value must fit it.
            Uint128 bits = static_cast<Uint128>(i->value);
            for (int k = i->bytes - 1; k >= 0; --k) {
                out += static_cast<char>(static_cast<unsigned>(bits >> (8 * k)) & 0xFF);
            }
            return out;
        }
        if (const auto* b = std::get_if<bool>(&v)) return std::string(1, *b ? '\x09' : '\x08');
        const double d = std::get<PlistReal>(v).value;
        std::uint64_t bits = 0;
        // Copies the bit pattern of the double; a numeric cast would store a rounded integer
        // instead.
        std::memcpy(&bits, &d, sizeof bits);
        out += static_cast<char>(0x23);
        append_be(out, bits, 8);
        return out;
    }
};

}  // namespace quil::testing
