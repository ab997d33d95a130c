/*
 * Decides from os-release text whether this computer runs the release the packages are built for.
 * Control runs from the file read through single-key lookups to a comparison with the build's
 * constants, and the result is either nothing or two names for people to read. Each lookup scans
 * the whole text again, so the keys may stand in any order. Text that can't be read, isn't UTF-8
 * or has no ID gives the same empty result as a match.
 */
#include "setup/requirements.hpp"

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "setup/supported_system.hpp"

namespace quil::app {

namespace {

constexpr std::uint64_t k_os_release_limit = 64 * 1024;

// Quotes go only when both ends carry the same mark; a lone quote or a mismatched pair comes back
// unchanged. Inside single quotes a backslash is an ordinary character.
std::string unquote(std::string_view v) {
    if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) {
        return std::string(v);
    }
    const char quote = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The bound keeps a backslash that is the last character; without it the step would run
        // past the end of the view.
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out.push_back(v[i]);
    }
    return out;
}

// Compares whole words, so "debian" isn't found in "debian-like". With "ubuntu debian" the first
// pass drops "ubuntu " and the second one matches.
bool has_word(std::string_view words, std::string_view word) {
    while (!words.empty()) {
        const auto blank = words.find(' ');
        if (words.substr(0, blank) == word) return true;
        if (blank == std::string_view::npos) break;
        words.remove_prefix(blank + 1);
    }
    return false;
}

}  // namespace

const SupportedSystem& supported_system() {
    static const SupportedSystem s{k_supported_system_id, k_supported_system_version,
                                   k_supported_system_codename, k_supported_system_name};
    return s;
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trim_text(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        // The whole name before the first '=' must match, so a lookup of ID doesn't pick up
        // ID_LIKE or VERSION_ID.
        if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
        found = unquote(line.substr(eq + 1));  // the last assignment wins, as in a shell
    }
    return found;
}

std::optional<SystemMismatch> compare_with_supported(std::string_view os_release,
                                                     const SupportedSystem& wanted) {
    const auto id = os_release_value(os_release, "ID");
    if (!id || id->empty()) return std::nullopt;
    const std::string like = os_release_value(os_release, "ID_LIKE").value_or("");
    const std::string version = os_release_value(os_release, "VERSION_ID").value_or("");
    const std::string codename = os_release_value(os_release, "VERSION_CODENAME").value_or("");
    bool same = false;
    if (*id == wanted.id) {
        // The codename decides only when there is no VERSION_ID; a different version with the
        // right codename is still a mismatch.
        same = version == wanted.version || (version.empty() && codename == wanted.codename);
    } else if (has_word(like, wanted.id)) {
        // A derivative counts when it is built on the same release of the distribution.
        same = codename == wanted.codename ||
               os_release_value(os_release, "DEBIAN_CODENAME").value_or("") == wanted.codename;
    }
    if (same) return std::nullopt;
    std::string have = os_release_value(os_release, "PRETTY_NAME").value_or("");
    if (have.empty()) {
        have = os_release_value(os_release, "NAME").value_or(*id);
        if (!version.empty()) have += " " + version;
    }
    return SystemMismatch{std::move(have), std::string(wanted.name)};
}

std::optional<SystemMismatch> check_system_requirements(const std::string& os_release_path,
                                                        const std::string& fallback_path) {
    auto text = read_file_bytes(os_release_path, k_os_release_limit);
    // The fallback is read only when the first path gives no bytes. A first file that is readable
    // but unusable isn't replaced by it.
    if (!text) text = read_file_bytes(fallback_path, k_os_release_limit);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return compare_with_supported(*text, supported_system());
}

std::string requirement_log_line(const SystemMismatch& m) {
    return "system requirements not met: this computer runs " + m.have +
           "; Quillon Dudo is built for " + m.needs + "; nothing is installed";
}

}  // namespace quil::app
