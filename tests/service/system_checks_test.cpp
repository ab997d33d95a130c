/*
 * These tests cover the checks and clean-up around service start: the system version against what
 * the runtime libraries need, leftover state files, the delivery kind and the failure keys. Small
 * byte makers build load commands, thin() wraps them into one image and fat() packs images into a
 * universal file, so no real library is needed. The files go into temporary folders, and results
 * are checked by return value and, for the version check, also by the lines it leaves in the
 * trace.
 */
#include "service/system_checks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/map_environment.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"
#include "service/startup_results.hpp"

namespace quil {
namespace {

using testing::TempDir;
using testing::trace_lines_with;
using testing::write_file;

// Runs during static initialization, before the tests start. GoogleTest owns the environment from
// here on, so nothing may delete it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::ProcessTraceEnvironment);

// Mach-O bytes, as the tests make them.
std::string le32(std::uint32_t v) {
    // Each cast keeps the low 8 bits, lowest byte first: 0x01000007 becomes 07 00 00 01.
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}
// Highest byte first, the order of the universal header, while the images inside use le32: 4096
// becomes 00 00 10 00.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string be64(std::uint64_t v) {
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
// The major number takes the upper 16 bits, minor and patch 8 bits each: 10.13.4 becomes
// 0x000a0d04. Nothing is masked, so a minor or patch above 255 would spill into its neighbour.
std::uint32_t packed(std::uint32_t major, std::uint32_t minor, std::uint32_t patch = 0) {
    return major << 16 | minor << 8 | patch;
}
std::string build_version(std::uint32_t platform, std::uint32_t minos) {
    // The second field is the command's full size, 24 bytes for six 4-byte fields. A reader steps
    // to the next command by it, so it must change with the fields.
    return le32(0x32) + le32(24) + le32(platform) + le32(minos) + le32(minos) + le32(0);
}
std::string version_min(std::uint32_t version) {
    return le32(0x24) + le32(16) + le32(version) + le32(version);
}
std::string segment() {
    // A command without a version, 8 bytes of header and 64 of filler making the stated 72. The
    // reader has to step over it to reach what follows.
    return le32(0x19) + le32(72) + std::string(64, '\0');
}
// The header is eight 4-byte fields, 32 bytes, and states the count and total size of the
// commands, both taken from the input. The default cpu value is the x86-64 one.
std::string thin(const std::vector<std::string>& commands, std::uint32_t cpu = 0x01000007) {
    std::string cmds;
    for (const auto& c : commands)
        cmds += c;
    return le32(0xfeedfacf) + le32(cpu) + le32(3) + le32(6) +
           le32(static_cast<std::uint32_t>(commands.size())) +
           le32(static_cast<std::uint32_t>(cmds.size())) + le32(0) + le32(0) + cmds;
}
// A universal file: 32-bit or 64-bit fat headers, images at 4096-byte boundaries.
std::string fat(const std::vector<std::pair<std::uint32_t, std::string>>& images, bool wide) {
    std::string out =
        be32(wide ? 0xcafebabf : 0xcafebabe) + be32(static_cast<std::uint32_t>(images.size()));
    // Offsets count from the start of the file, while body begins at byte 4096, hence the 4096
    // taken off or added below.
    std::uint64_t offset = 4096;
    std::string body;
    for (const auto& [cpu, image] : images) {
        out += be32(cpu) + be32(3);
        out += wide ? be64(offset) + be64(image.size())
                    : be32(static_cast<std::uint32_t>(offset)) +
                          be32(static_cast<std::uint32_t>(image.size()));
        // The alignment is given as a power of two: 2^12 is 4096, matching the offsets.
        out += be32(12);
        // The 64-bit entry ends in one more field, which makes it 32 bytes instead of 20. Without
        // it the next entry would be read from the wrong place.
        if (wide) out += be32(0);
        body.resize(offset - 4096, '\0');
        body += image;
        // Rounds up to the next boundary: after a first image of 56 bytes, (56 + 4095) / 4096 is
        // 1, so the next offset is 8192.
        offset = 4096 + ((body.size() + 4095) / 4096) * 4096;
    }
    // Fills the header up to the first image. The entries must fit in these 4096 bytes, as a
    // longer header would be cut here.
    out.resize(4096, '\0');
    return out + body;
}

std::optional<OsVersion> minimum_of(const std::string& bytes) {
    TempDir dir;
    write_file(dir / "lib.dylib", bytes);
    const int fd = ::open((dir / "lib.dylib").c_str(), O_RDONLY);
    // The reader works on an open descriptor, and closing it is left to this function.
    auto v = macho_minimum_version(fd);
    ::close(fd);
    return v;
}

TEST(OsVersion, ParsesAndPrints) {
    // One to three parts are accepted, missing ones count as zero, and a part may carry a plus
    // sign. 4294967296 is 2^32, one more than 32 unsigned bits can hold.
    const std::pair<const char*, std::optional<OsVersion>> cases[] = {
        {"14", OsVersion{14, 0, 0}},
        {"14.5", OsVersion{14, 5, 0}},
        {"10.15.7", OsVersion{10, 15, 7}},
        {"+14.+5", OsVersion{14, 5, 0}},
        {"14.5.1.2", std::nullopt},
        {"14.x", std::nullopt},
        {"", std::nullopt},
        {"14.", std::nullopt},
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {" 14", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_os_version(text), want) << text;
    // The patch is printed only when it is not zero.
    EXPECT_EQ((OsVersion{14, 5, 0}).text(), "14.5");
    EXPECT_EQ((OsVersion{14, 5, 1}).text(), "14.5.1");
    // The major number decides first, so 10.15.7 is below 11.0.0 although 15 is above 0.
    EXPECT_LT((OsVersion{10, 15, 7}), (OsVersion{11, 0, 0}));
}

TEST(MachO, MinimumFromLoadCommands) {
    // In the two-image file the other cpu comes first with 14.0, yet the x86-64 image's 12.3 is
    // the answer. A file with only the other cpu gives none.
    const std::pair<std::string, std::optional<OsVersion>> cases[] = {
        {thin({segment(), build_version(1, packed(11, 0))}), OsVersion{11, 0, 0}},
        {thin({version_min(packed(10, 13, 4))}), OsVersion{10, 13, 4}},
        // The last command that gives one counts; other platforms give none.
        {thin({build_version(1, packed(12, 3)), version_min(packed(10, 9))}), OsVersion{10, 9, 0}},
        {thin({build_version(2, packed(17, 0))}), std::nullopt},
        {thin({segment()}), std::nullopt},
        {fat({{0x0100000c, thin({build_version(1, packed(14, 0))})},
              {0x01000007, thin({build_version(1, packed(12, 3))})}},
             false),
         OsVersion{12, 3, 0}},
        {fat({{0x01000007, thin({build_version(1, packed(13, 1))})}}, true), OsVersion{13, 1, 0}},
        {fat({{0x0100000c, thin({build_version(1, packed(11, 0))})}}, false), std::nullopt},
        {"\x7f"
         "ELF not a Mach-O file",
         std::nullopt},
        {"", std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(minimum_of(cases[i].first), cases[i].second) << "case " << i;
    }
    // Load commands that claim more than the file holds, or a command shorter than its header.
    std::string truncated = thin({build_version(1, packed(11, 0))});
    // The header still claims 24 bytes of commands but 20 are left. The version itself is intact,
    // so the result shows that the claim is checked against the file's size.
    truncated.resize(truncated.size() - 4);
    EXPECT_EQ(minimum_of(truncated), std::nullopt);
    // The stated size of 4 does not even cover the command's own 8 bytes of kind and size.
    std::string short_cmd = thin({le32(0x32) + le32(4) + std::string(16, '\0')});
    EXPECT_EQ(minimum_of(short_cmd), std::nullopt);
}

TEST(MacosVersion, ChecksTheRunningVersionAgainstTheLibraries) {
    TempDir dir;
    const std::string rt = dir / "runtime";
    ASSERT_EQ(::mkdir(rt.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((rt + "/cpu").c_str(), 0755), 0);
    write_file(rt + "/cpu/libonnxruntime.dylib", thin({build_version(1, packed(11, 0))}));

    ASSERT_TRUE(check_macos_version(rt, std::optional<std::string>("14.5")));
    EXPECT_EQ(trace_lines_with("] system version 14.5; the runtime libraries need 11.0 or later "
                               "(set by " +
                               rt + "/cpu/libonnxruntime.dylib)")
                  .size(),
              1u);

    auto old = check_macos_version(rt, std::optional<std::string>("10.15.7"));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().chain_text(),
              "it runs system version 10.15.7, and Quillon Dudo needs system version 11.0 or later "
              "on an x86-64 machine");
    // The text is checked before this line because the error is moved away here. The key must
    // still be found once the step's failure is wrapped around it.
    EXPECT_EQ(failure_key_of(step_failure(FailureKey::OsVersion, std::move(old).error())),
              FailureKey::OsVersion);
}

TEST(MacosVersion, UnknownVersionLeavesItToTheInferenceTest) {
    TempDir dir;
    for (const auto& text :
         {std::optional<std::string>("14.5.1.2"), std::optional<std::string>("14.x"),
          std::optional<std::string>("bad \xff"), std::optional<std::string>()}) {
        // A version that cannot be read is no failure: the check passes and leaves a trace line.
        EXPECT_TRUE(check_macos_version(dir.path(), text));
    }
    EXPECT_EQ(
        trace_lines_with("] system version not known (\"14.5.1.2\"): the inference test decides")
            .size(),
        1u);
    EXPECT_EQ(
        trace_lines_with("] system version not known (\"14.x\"): the inference test decides")
            .size(),
        1u);
    // Missing and invalid texts both count as empty.
    EXPECT_EQ(
        trace_lines_with("] system version not known (\"\"): the inference test decides").size(),
        2u);
}

TEST(MacosVersion, WhichLibrariesCount) {
    TempDir dir;
    const std::string rt = dir / "rt";
    // Set far above the one valid answer, 11.0, so that any library counted by mistake would win
    // and fail the test.
    const std::string needs_99 = thin({build_version(1, packed(99, 0))});
    for (const char* f :
         {"/llama", "/llama/metal", "/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/e"}) {
        std::filesystem::create_directories(rt + f);
    }
    write_file(rt + "/llama/libllama.dylib", needs_99);     // a folder named llama
    write_file(rt + "/a/b/c/d/e/libdeep.dylib", needs_99);  // five folders deep
    // Four folders deep still counts, which together with the file above puts the limit between
    // four and five.
    write_file(rt + "/a/b/c/d/libfour.dylib", thin({build_version(1, packed(11, 0))}));
    write_file(dir / "outside.dylib", needs_99);
    // The link sits directly in the runtime folder but leads to a file outside it, and must not
    // count.
    ASSERT_EQ(::symlink((dir / "outside.dylib").c_str(), (rt + "/x.dylib").c_str()), 0);
    write_file(rt + "/.dylib", needs_99);  // the dot is the first character
    write_file(rt + "/libfat.dylib", fat({{0x0100000c, needs_99}}, false));  // no x86-64 image
    const auto found = runtime_minimum_version(rt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, (OsVersion{11, 0, 0}));
    EXPECT_EQ(found->path, rt + "/a/b/c/d/libfour.dylib");

    // The highest counts; of two equal ones, the first.
    TempDir two;
    write_file(two / "liba.dylib", thin({build_version(1, packed(11, 0))}));
    write_file(two / "libb.dylib", thin({build_version(1, packed(12, 3))}));
    write_file(two / "libc.dylib", thin({version_min(packed(12, 3))}));
    const auto highest = runtime_minimum_version(two.path());
    ASSERT_TRUE(highest);
    EXPECT_EQ(highest->version, (OsVersion{12, 3, 0}));
    // libb and libc both need 12.3, through different load commands. libb is expected, so an equal
    // version must not replace the one already found.
    EXPECT_EQ(highest->path, two / "libb.dylib");

    TempDir empty;
    EXPECT_FALSE(runtime_minimum_version(empty.path()));
    // A missing folder gives the same result as an empty one, and the check below then passes with
    // any minimum left open.
    EXPECT_FALSE(runtime_minimum_version(empty / "missing"));
    ASSERT_TRUE(check_macos_version(empty / "missing", std::optional<std::string>("12")));
    EXPECT_EQ(
        trace_lines_with("] system version 12.0; the runtime libraries record no minimum").size(),
        1u);
}

TEST(ResetRuntimeState, NamesWhatWasRemoved) {
    TempDir dir;
    Paths paths;
    paths.state_dir = dir / "state";
    paths.public_dir = dir / "public";
    ASSERT_EQ(::mkdir(paths.state_dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(paths.public_dir.c_str(), 0755), 0);
    // Having nothing to remove is normal and gives an empty list.
    EXPECT_TRUE(reset_runtime_state(paths).empty());
    write_file(paths.public_dir + "/status.json", "{}");
    EXPECT_EQ(reset_runtime_state(paths), (std::vector<std::string>{"status.json"}));
    for (const char* f : {"init-state.json", "event-buffer.json", "status.json",
                          "startup-failures.json", "identity.json"}) {
        write_file(paths.state_dir + "/" + f, "{}");
    }
    write_file(paths.public_dir + "/status.json", "{}");
    // The order is part of the expectation. "status.json" appears twice because it is removed from
    // both the state folder and the public folder.
    EXPECT_EQ(reset_runtime_state(paths),
              (std::vector<std::string>{"init-state.json", "event-buffer.json", "status.json",
                                        "status.json", "startup-failures.json"}));
    // The identity file lies beside the removed ones and has to survive the reset.
    EXPECT_EQ(::access((paths.state_dir + "/identity.json").c_str(), F_OK), 0);
}

TEST(DeliveryKind, ByVariableOrFolder) {
    TempDir dir;
    const std::string dpkg = dir / "dpkg";
    // An empty file is enough, since the two package cases differ only in whether this path
    // exists.
    write_file(dpkg, "");
    const std::string no_dpkg = dir / "none";
    struct Case {
        std::optional<std::string> variable;
        const char* folder;
        const std::string* dpkg_path;
        const char* want;
    };
    // A usable variable wins over the folder; an empty or invalid one counts as unset. Below /usr/
    // the dpkg path then decides between "deb" and "rpm". Case matters and the bare "/usr" does
    // not count, so "/USR/local/bin" and "/usr" both give "tarball".
    const Case cases[] = {
        {"custom kind", "/usr/local/bin", &dpkg, "custom kind"},
        // Nothing on this platform installs a package under /Library.
        {"", "/Library/Quillon/Dudo/bin", &dpkg, "tarball"},
        {std::nullopt, "/USR/local/bin", &dpkg, "tarball"},
        {std::nullopt, "/usr/local/bin", &dpkg, "deb"},
        {std::nullopt, "/usr/local/bin", &no_dpkg, "rpm"},
        {std::nullopt, "/opt/quillon/bin", &dpkg, "tarball"},
        {std::nullopt, "/usr", &dpkg, "tarball"},
        {std::nullopt, "/library", &dpkg, "tarball"},
        {"bad \xff", "/opt", &dpkg, "tarball"},
    };
    for (const auto& c : cases) {
        testing::MapEnvironment env;
        // Left unset for nullopt, so that a missing variable is tested apart from an empty one.
        if (c.variable) env.set("QUIL_DELIVERY", *c.variable);
        EXPECT_EQ(delivery_kind(env, c.folder, *c.dpkg_path), c.want) << c.folder;
    }
}

TEST(StartupResults, KeysAndReasons) {
    EXPECT_EQ(failure_key_word(FailureKey::WorkDir), "work_dir");
    const Error e =
        step_failure(FailureKey::Account,
                     error_with_cause(Error::from_os(EPERM), [] { return "setgid failed"; }));
    // The chain reads from the outside in: the step's own text, the added cause, then the system's
    // error.
    EXPECT_EQ(e.chain_text(),
              "it could not switch to its own service account: setgid failed: Operation not "
              "permitted (os error 1)");
    EXPECT_EQ(failure_key_of(e), FailureKey::Account);
    // A layer below the service attaches its reason as plain context; the key is found.
    Error below = Error::from_static("keychain locked")
                      .context("the device key could not be loaded or created")
                      .context("while starting");
    // The key is found from the wording of the middle context, even with another context around
    // it. Changing that text in the layer below would lose the key.
    EXPECT_EQ(failure_key_of(below), FailureKey::DeviceKey);
    // A reason that matches no key gives nullopt, not a default key.
    EXPECT_EQ(failure_key_of(Error::from_static("runtime could not be built")), std::nullopt);
}

}  // namespace
}  // namespace quil
