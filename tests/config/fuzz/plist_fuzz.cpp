// libFuzzer target over the property list reader (binary and XML forms): no input reads outside
// its bytes, and every text it hands back is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "config/property_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto root = quil::parse_property_list(input);
    if (!root) return 0;
    for (const auto& [key, entry] : root->entries) {
        if (!quil::is_valid_utf8(key) || !quil::is_valid_utf8(entry.text)) std::abort();
    }
    return 0;
}
