#include "setup/requirements.hpp"

#include <charconv>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"

namespace quil::app {

std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text) {
    text = trim_text(text);
    std::vector<std::uint32_t> parts;
    while (true) {
        const auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(n);
        if (parts.size() > 3) return std::nullopt;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

std::optional<std::string> read_minimum_macos(std::string_view plist, std::string_view arch) {
    constexpr std::string_view key = "<key>LSMinimumSystemVersionByArchitecture</key>";
    auto at = plist.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = plist.substr(at + key.size());
    const auto dict_end = rest.find("</dict>");
    if (dict_end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, dict_end);
    const std::string arch_key = "<key>" + std::string(arch) + "</key>";
    at = rest.find(arch_key);
    if (at == std::string_view::npos) return std::nullopt;
    rest = trim_start(rest.substr(at + arch_key.size()));
    if (!starts_with(rest, "<string>")) return std::nullopt;
    rest.remove_prefix(8);
    const std::string value(trim_text(rest.substr(0, rest.find("</string>"))));
    if (!parse_version(value)) return std::nullopt;
    return value;
}

std::optional<MinimumVersions> compare_with_minimum(std::string_view plist,
                                                    const std::string& have) {
    auto arm = read_minimum_macos(plist, "arm64");
    auto intel = read_minimum_macos(plist, "x86_64");
    if (!arm || !intel) return std::nullopt;
#if defined(__aarch64__)
    const std::string& own = *arm;
#else
    const std::string& own = *intel;
#endif
    auto a = parse_version(have);
    auto b = parse_version(own);
    if (!a || !b) return std::nullopt;
    a->resize(3, 0);
    b->resize(3, 0);
    if (*a < *b) return MinimumVersions{std::string(trim_text(have)), *arm, *intel};
    return std::nullopt;
}

std::optional<MinimumVersions> check_system_requirements() {
    const std::string exe = platform::executable_path();
    const auto slash = exe.rfind('/');
    if (exe.empty() || slash == std::string::npos || slash == 0) return std::nullopt;
    const std::string folder = exe.substr(0, slash);
    const auto up = folder.rfind('/');
    if (up == std::string::npos) return std::nullopt;
    auto plist = read_file_bytes(folder.substr(0, up) + "/Info.plist", 1 << 20);
    if (!plist || !is_valid_utf8(*plist)) return std::nullopt;
    const std::string have = platform::system_info().os_product_version().value_or("");
    return compare_with_minimum(*plist, have);
}

std::string requirement_log_line(const MinimumVersions& v) {
    return "minimum system requirements not met: this computer runs system version " + v.have +
           "; Quillon Dudo needs " + v.arm64 + " (arm64) or " + v.x86_64 +
           " (x86-64); nothing is installed";
}

}  // namespace quil::app
