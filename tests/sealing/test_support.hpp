// Small helpers shared by the sealing tests.
#pragma once

#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quil::testing {

// Builds owned byte vectors from hex digits, text or a range, and picks the source folder for
// tests that read files from it.
inline std::vector<unsigned char> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<unsigned char> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Two digits make one byte, high digit first: "1f" becomes 31.
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::vector<unsigned char> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

template <class Range>
std::vector<unsigned char> to_vector(const Range& r) {
    return std::vector<unsigned char>(r.begin(), r.end());
}

// The source checkout, as CTest passes it to every test.
inline std::string source_dir() {
    // A variable that is set wins, even an empty one; the compiled-in path serves when it is
    // unset.
    const char* dir = std::getenv("QUIL_SOURCE_DIR");
    return dir != nullptr ? dir : QUIL_TEST_SOURCE_DIR;
}

}  // namespace quil::testing
