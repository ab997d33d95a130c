/*
 * Decides whether the running macOS is new enough for the runtime libraries, by reading the
 * minimum version recorded in each .dylib's Mach-O load commands without loading it. The folder
 * walk hands each library to the Mach-O reader, the highest minimum found wins, and the check
 * compares it with the running version. What cannot be read or parsed never fails the check; only
 * a known version below a known minimum does. Two unrelated helpers delete leftover state files
 * and tell how the program was delivered.
 */
#include "service/system_checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "config/activity_log.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

constexpr std::uint32_t k_mh_magic_64 = 0xfeedfacf;
// The magic is read with le32 before the file's byte order is known: the bytes ca fe ba be come
// out as 0xbebafeca.
constexpr std::uint32_t k_fat_magic_le = 0xbebafeca;     // FAT_MAGIC stored big-endian
constexpr std::uint32_t k_fat_magic_64_le = 0xbfbafeca;  // FAT_MAGIC_64 stored big-endian
constexpr std::uint32_t k_cpu_type_x86_64 = 0x01000007;
constexpr std::uint32_t k_lc_version_min_macosx = 0x24;
constexpr std::uint32_t k_lc_build_version = 0x32;
constexpr std::uint32_t k_platform_macos = 1;
// Bounds the search whatever count the file claims; an entry after the sixteenth is not looked at.
constexpr std::uint32_t k_max_fat_arches = 16;
// Folders up to four levels below the runtime folder are looked into, none deeper.
constexpr unsigned k_walk_depth = 5;
// 64 MiB, tested before the buffer for the commands is allocated.
constexpr std::uint64_t k_max_load_commands = 64u << 20;

// from_chars takes no plus sign, so one is stripped first. "-1", " 1", "1x", "++1" and values
// above 4294967295 all give none.
std::optional<std::uint32_t> parse_part(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// pread may return fewer bytes than asked, so this loops until n have arrived; reaching the end of
// the file first is a failure. The descriptor's own position does not move.
bool read_exact(int fd, std::uint64_t offset, void* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r =
            ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::uint32_t le32(const unsigned char* p) {
    // Built byte by byte, so neither the host's byte order nor the pointer's alignment matters.
    // The casts come before the shifts because a plain byte would be promoted to signed int.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 |
           std::uint32_t(p[0]) << 24;
}
std::uint64_t be64(const unsigned char* p) {
    return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}

// Major takes the upper 16 bits, minor and patch 8 each: 0x000B0300 is 11.3.0.
OsVersion unpack_version(std::uint32_t v) {
    return {v >> 16, (v >> 8) & 0xff, v & 0xff};
}

// Where the x86-64 image starts, or none.
std::optional<std::uint64_t> image_offset(int fd) {
    unsigned char head[8];
    if (!read_exact(fd, 0, head, 4)) return std::nullopt;
    const std::uint32_t magic = le32(head);
    if (magic == k_mh_magic_64) return 0;
    if (magic != k_fat_magic_le && magic != k_fat_magic_64_le) return std::nullopt;
    const bool wide = magic == k_fat_magic_64_le;
    if (!read_exact(fd, 4, head + 4, 4)) return std::nullopt;
    const std::uint32_t count = std::min(be32(head + 4), k_max_fat_arches);
    // Size of one table entry; the 64-bit form has wider offset and size fields. The table starts
    // at byte 8, so the second entry lies at 28 or at 40.
    const std::size_t entry = wide ? 32 : 20;
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char arch[32];
        if (!read_exact(fd, 8 + i * entry, arch, entry)) return std::nullopt;
        if (be32(arch) != k_cpu_type_x86_64) continue;
        // The offset follows two 4-byte CPU fields in both forms, but is 8 bytes long in the wide
        // one.
        return wide ? be64(arch + 8) : be32(arch + 8);
    }
    return std::nullopt;
}

bool is_library_name(std::string_view name) {
    constexpr std::string_view ext = ".dylib";
    // Strictly longer, so a file named just ".dylib" does not count.
    return name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext;
}

}  // namespace

std::string OsVersion::text() const {
    if (patch == 0) return fmt::format("{}.{}", major, minor);
    return fmt::format("{}.{}.{}", major, minor, patch);
}

std::optional<OsVersion> parse_os_version(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 3) return std::nullopt;
    OsVersion v;
    std::uint32_t* fields[3] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto n = parse_part(parts[i]);
        if (!n) return std::nullopt;
        *fields[i] = *n;
    }
    return v;
}

// Reads through the caller's descriptor and leaves it open. None means that the file is not a
// readable 64-bit Mach-O image or records no macOS minimum.
std::optional<OsVersion> macho_minimum_version(int fd) {
    const auto offset = image_offset(fd);
    if (!offset) return std::nullopt;
    unsigned char header[32];
    if (!read_exact(fd, *offset, header, sizeof header)) return std::nullopt;
    // In a universal file the offset came from the table, so what lies there has yet to prove
    // itself a 64-bit image.
    if (le32(header) != k_mh_magic_64) return std::nullopt;
    const std::uint32_t ncmds = le32(header + 16);
    const std::uint32_t sizeofcmds = le32(header + 20);
    struct stat st {};
    // The header read succeeded at this offset, so it lies inside the file and the sum cannot
    // wrap. A size reaching past the end of the file is refused before anything is allocated.
    if (::fstat(fd, &st) != 0 || sizeofcmds > k_max_load_commands ||
        *offset + 32 + sizeofcmds > static_cast<std::uint64_t>(st.st_size)) {
        return std::nullopt;
    }
    std::vector<unsigned char> cmds(sizeofcmds);
    if (sizeofcmds > 0 && !read_exact(fd, *offset + 32, cmds.data(), cmds.size())) {
        return std::nullopt;
    }
    std::optional<OsVersion> found;
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < ncmds; ++i) {
        if (pos + 8 > cmds.size()) break;
        const std::uint32_t cmd = le32(&cmds[pos]);
        const std::uint32_t size = le32(&cmds[pos + 4]);
        // A size below 8 could not even cover the command's own header, and 0 would never advance.
        // Damage ends the walk but keeps a version already found.
        if (size < 8 || pos + size > cmds.size()) break;
        // The version sits at byte 8 here; in the build-version command byte 8 is the platform and
        // the version follows at 12. If several commands match, the last one counts.
        if (cmd == k_lc_version_min_macosx && size >= 12) {
            found = unpack_version(le32(&cmds[pos + 8]));
        } else if (cmd == k_lc_build_version && size >= 16 &&
                   le32(&cmds[pos + 8]) == k_platform_macos) {
            found = unpack_version(le32(&cmds[pos + 12]));
        }
        pos += size;
    }
    return found;
}

std::optional<LibraryMinimum> runtime_minimum_version(const std::string& runtime_folder) {
    std::optional<LibraryMinimum> best;
    const UniqueFd root(::open(runtime_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return best;
    // Sorted, so that which of two equal minimums names the requirement does not depend on the
    // file system's order.
    const WalkRules rules{.one_device = false, .max_depth = k_walk_depth, .sorted = true};
    walk_folder(root.get(), runtime_folder, rules, [&](const WalkEntry& e) {
        // A folder named "llama" is skipped at whatever depth it appears, so its libraries do not
        // raise the minimum.
        if (S_ISDIR(e.st.st_mode)) return e.name == "llama" ? WalkStep::Pass : WalkStep::Enter;
        if (!S_ISREG(e.st.st_mode) || !is_library_name(e.name)) return WalkStep::Pass;
        // The entry may have changed since the walk examined it: O_NOFOLLOW refuses a symbolic
        // link and O_NONBLOCK keeps a FIFO from blocking the open.
        const UniqueFd file(
            ::openat(e.folder, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.ok()) return WalkStep::Pass;
        const auto minimum = macho_minimum_version(file.get());
        // Strictly greater, so among equal minimums the first path in sorted order is kept.
        if (minimum && (!best || *minimum > best->version)) best = LibraryMinimum{*minimum, e.path};
        return WalkStep::Pass;
    });
    return best;
}

VoidResult check_macos_version(const std::string& runtime_folder,
                               const std::optional<std::string>& running) {
    // A version that is absent or not valid UTF-8 becomes empty text, which does not parse and so
    // takes the "not known" way out below.
    const std::string text = running && is_valid_utf8(*running) ? *running : std::string();
    const auto version = parse_os_version(text);
    if (!version) {
        trace_line("system version not known (" + quote_text(text) +
                   "): the inference test decides");
        return {};
    }
    const auto required = runtime_minimum_version(runtime_folder);
    if (!required) {
        trace_line("system version " + version->text() +
                   "; the runtime libraries record no minimum");
        return {};
    }
    trace_line(fmt::format("system version {}; the runtime libraries need {} or later (set by {})",
                           version->text(), required->version.text(), required->path));
    // A running version equal to the minimum passes.
    if (*version < required->version) {
        return fail(format_error(
            "it runs system version {}, and Quillon Dudo needs system version {} or later on {}",
            version->text(), required->version.text(), "an x86-64 machine"));
    }
    return {};
}

VoidResult check_macos_version(const std::string& runtime_folder,
                               const platform::SystemInfo& info) {
    return check_macos_version(runtime_folder, info.os_product_version());
}

// Returns the bare names of the files it removed. status.json exists in two folders, so that name
// can appear twice.
std::vector<std::string> reset_runtime_state(const Paths& paths) {
    const std::string files[] = {
        join_path(paths.state_dir, "init-state.json"),
        join_path(paths.state_dir, "event-buffer.json"),
        join_path(paths.state_dir, "status.json"),
        join_path(paths.public_dir, "status.json"),
        join_path(paths.state_dir, "startup-failures.json"),
    };
    std::vector<std::string> removed;
    for (const auto& file : files) {
        // A file that is absent or cannot be deleted is skipped without a report, and the rest are
        // still tried.
        if (::unlink(file.c_str()) != 0) continue;
        const auto slash = file.rfind('/');
        removed.push_back(lossy_utf8(slash == std::string::npos ? file : file.substr(slash + 1)));
    }
    return removed;
}

std::string delivery_kind(const platform::Environment& env, const std::string& exe_folder,
                          const std::string& dpkg_path) {
    // The environment value wins and is returned as it stands, without being compared with the
    // three words used below.
    if (auto v = env.get("QUIL_DELIVERY"); v && !v->empty() && is_valid_utf8(*v)) return *v;
    // A Debian or RPM package puts the program under /usr; anything else was unpacked by hand.
    const std::string folder = lossy_utf8(exe_folder);
    // The trailing slash matters: "/usr/bin" matches, "/usrlocal" does not.
    if (!starts_with(folder, "/usr/")) return "tarball";
    struct stat st {};
    // Only whether dpkg_path can be examined counts, not what kind of file it is; any failure of
    // stat gives "rpm".
    return ::stat(dpkg_path.c_str(), &st) == 0 ? "deb" : "rpm";
}

}  // namespace quil
