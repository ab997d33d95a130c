/*
 * Turns a property list into a Settings layer: the file is read under a size limit, parsed, and
 * each setting that has a managed name is looked up by a reader chosen from its member's type. A
 * reader gives nothing for a missing entry or a wrong type, so the other settings still count; of
 * the readers, only count32 can fail the whole read. The file's bytes and the entries' texts are
 * zeroed after use, since they may hold a secret.
 */
#include "config/managed_preferences.hpp"

#include <sys/stat.h>

#include <limits>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/property_list.hpp"
#include "config/setting_table.hpp"

namespace quil {
namespace {

// A preferences file is a few hundred bytes; refuse to pull a huge one into memory.
constexpr std::uint64_t k_preferences_file_limit = 16u << 20;

// Text that is blank after trimming counts as absent, so it does not set the member to an empty
// string.
std::optional<std::string> string_entry(const PlistRoot& root, std::string_view name) {
    const PlistEntry* e = root.find(name);
    if (!e || e->kind != PlistEntry::Kind::String) return std::nullopt;
    const std::string_view trimmed = trim_text(e->text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A boolean counts as 1 or 0 and a negative number as 0, so -5 gives 0; a number outside the
// 64-bit ranges gives nothing.
std::optional<std::uint64_t> count_entry(const PlistRoot& root, std::string_view name) {
    const PlistEntry* e = root.find(name);
    if (!e) return std::nullopt;
    if (e->kind == PlistEntry::Kind::Boolean) return e->boolean ? 1 : 0;
    if (e->kind != PlistEntry::Kind::Integer) return std::nullopt;
    switch (e->integer.range) {
        case PlistInteger::Range::Unsigned:
            return e->integer.value;
        case PlistInteger::Range::Negative:
            return 0;
        case PlistInteger::Range::Outside:
            break;
    }
    return std::nullopt;
}

// Integers are accepted as flags: 2 reads as true, 0 and -1 as false.
std::optional<bool> flag_entry(const PlistRoot& root, std::string_view name) {
    const PlistEntry* e = root.find(name);
    if (!e) return std::nullopt;
    if (e->kind == PlistEntry::Kind::Boolean) return e->boolean;
    if (e->kind != PlistEntry::Kind::Integer) return std::nullopt;
    switch (e->integer.range) {
        case PlistInteger::Range::Unsigned:
            return e->integer.value != 0;
        case PlistInteger::Range::Negative:
            return false;
        case PlistInteger::Range::Outside:
            break;
    }
    return std::nullopt;
}

// The range is checked before the cast, which would otherwise turn 4294967296 into 0.
Result<std::optional<std::uint32_t>> count32(const PlistRoot& root, std::string_view name) {
    const auto v = count_entry(root, name);
    if (!v) return std::optional<std::uint32_t>();
    if (*v > std::numeric_limits<std::uint32_t>::max()) {
        return fail(format_error("{} {} does not fit 32 bits", name, *v));
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

}  // namespace

Result<Settings> read_managed_preferences(const std::string& path) {
    struct stat st {};
    // Whatever makes stat fail, not just a missing file, ends in an empty layer.
    if (::stat(path.c_str(), &st) != 0) return Settings{};
    QUIL_TRY(std::string bytes, read_file_bytes(path, k_preferences_file_limit));
    auto parsed = parse_property_list(bytes);
    // Wiped before the parse result is looked at, so a malformed file is zeroed too.
    platform::secure_zero(bytes.data(), bytes.size());
    if (!parsed) return fail(std::move(parsed).error());
    PlistRoot& root = *parsed;
    Settings s;
    if (!root.is_dictionary) return s;

    VoidResult read = try_each_setting(s, [&](const SettingInfo& info, auto& member) -> VoidResult {
        using T = typename std::decay_t<decltype(member)>::value_type;
        if (info.managed.empty()) return {};
        if constexpr (std::is_same_v<T, std::string>) {
            member = string_entry(root, info.managed);
        } else if constexpr (std::is_same_v<T, SecretText>) {
            if (auto text = string_entry(root, info.managed)) {
                member = SecretText(*text);
                platform::secure_zero(text->data(), text->size());
            }
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            member = count_entry(root, info.managed);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            // A failure here leaves only the lambda and arrives in `read`, so the wipe below still
            // runs.
            QUIL_TRY(member, count32(root, info.managed));
        } else if constexpr (std::is_same_v<T, bool>) {
            member = flag_entry(root, info.managed);
        }
        return {};
    });
    for (auto& [name, entry] : root.entries) {
        platform::secure_zero(entry.text.data(), entry.text.size());
    }
    if (!read) return fail(std::move(read).error());
    return s;
}

}  // namespace quil
