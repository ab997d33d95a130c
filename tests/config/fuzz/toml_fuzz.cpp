// libFuzzer target over the config.toml reader: no input reads outside its bytes, and no report
// ever quotes what looks like an operator key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "config/settings_toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto layer = quil::parse_settings_toml(input);
    if (layer) return 0;
    const std::string report = layer.error().chain_text();
    if (!quil::operator_key_ranges(report).empty()) std::abort();
    return 0;
}
