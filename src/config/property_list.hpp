// A reader for the property lists that device management installs, in XML or binary form, kept to
// what the configuration needs: the root dictionary's strings, integers and booleans. Any other
// value is reported as Other without being looked into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quil {

struct PlistInteger {
    enum class Range {
        Unsigned,  // 0 .. 18446744073709551615, `value` holds it
        Negative,  // a negative number that fits a signed 64-bit integer
        Outside,   // beyond both
    };
    Range range = Range::Unsigned;
    std::uint64_t value = 0;
};

// A string entry may be the operator key: its text is zeroed when the entry is dropped, on every
// path (a file refused half-way through included).
struct PlistEntry {
    enum class Kind { String, Integer, Boolean, Other };
    Kind kind = Kind::Other;
    std::string text;
    PlistInteger integer;
    bool boolean = false;

    PlistEntry() = default;
    PlistEntry(const PlistEntry&) = default;
    PlistEntry(PlistEntry&&) noexcept = default;
    PlistEntry& operator=(const PlistEntry&) = default;
    PlistEntry& operator=(PlistEntry&&) noexcept = default;
    ~PlistEntry();
};

struct PlistRoot {
    bool is_dictionary = false;
    // The root dictionary's entries in file order; a later entry with the same key wins.
    std::vector<std::pair<std::string, PlistEntry>> entries;

    [[nodiscard]] const PlistEntry* find(std::string_view key) const;
};

// Binary when the bytes begin with "bplist00", XML otherwise. Fails on malformed or truncated
// input, never reads outside `bytes`.
[[nodiscard]] Result<PlistRoot> parse_property_list(std::string_view bytes);

}  // namespace quil
