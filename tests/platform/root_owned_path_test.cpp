// Which programs root may run for someone else: every component of the path, as written and
// after its links, root's alone.
#include "platform/root_owned_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace quil::testing {
namespace {

// Any owner other than root would do for these cases, but both numbers also stand as plain text in
// the expected refusals ("user 1000", "group 100"), so a change here must be made in the table as
// well.
constexpr uid_t k_user = 1000;
constexpr gid_t k_group = 100;

// One entry of a POSIX access control list.
struct Ace {
    std::uint16_t tag;  // 1 owner, 2 a named user, 4 the owning group, 8 a named group, 16 the mask, 32 others
    std::uint16_t perm;  // 4 read, 2 write, 1 execute
    // The default is the undefined id, for entries that name nobody (tags 1, 4, 16 and 32). Only
    // tags 2 and 8 are given an id below.
    std::uint32_t id = 0xFFFFFFFF;
};

// Sets the list as setfacl does, through the attribute the kernel reads (it refuses a list it
// would not accept); false where the file system keeps no lists.
bool set_access_acl(const std::string& path, const std::vector<Ace>& entries) {
    // The attribute is a 4-byte version followed by 8 bytes for each entry, so a list of five
    // entries takes 44 bytes.
    std::vector<unsigned char> bytes(4);
    const std::uint32_t version = 2;
    std::memcpy(bytes.data(), &version, 4);
    // Entries are written in the order given. The kernel wants them by rising tag, as each list
    // below has them, and refuses others.
    for (const Ace& e : entries) {
        // Tag at 0, permissions at 2, id at 4. Copying field by field keeps the layout independent
        // of how the compiler lays out the struct.
        unsigned char raw[8];
        std::memcpy(raw, &e.tag, 2);
        std::memcpy(raw + 2, &e.perm, 2);
        std::memcpy(raw + 4, &e.id, 4);
        bytes.insert(bytes.end(), raw, raw + 8);
    }
    return ::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

// Builds small trees owned by root, which each case then spoils in one respect. Skipping in SetUp
// keeps the test body from running at all without root, which matters because the cases ignore the
// results of chown and chmod.
class RootOwnedPath : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary folder and its parents (/ and the sticky /tmp) are root's as well.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other owners";
    }
    // A folder and a program in it, both root's and closed (0755), under the test's folder.
    std::string tool(const std::string& folder) const {
        const std::string f = dir / folder;
        // The mode of a new folder depends on the umask, so it is set explicitly afterwards. The
        // same goes for the file.
        std::filesystem::create_directories(f);
        ::chmod(f.c_str(), 0755);
        const std::string path = f + "/service-control";
        write_file(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Folds both outcomes into one string, so that a case can compare the exact reason for a
    // refusal and not just that there was one.
    static std::string verdict(const std::string& path) {
        auto r = platform::check_root_owned_path(path);
        return r ? "run" : r.error().plain_text();
    }

    TempDir dir;
};

// Each row builds a tree under a folder name of its own, so rows sharing the one temporary folder
// cannot disturb each other. The expected text names the component at fault, which shows that the
// check stopped for the intended reason and not for some other one.
TEST_F(RootOwnedPath, EveryComponentAndLinkTargetIsRootsAlone) {
    const std::string base = dir.path();
    struct Case {
        const char* label;
        std::function<std::string()> make;  // prepares the tree, answers the path to check
        std::string want;                   // "run", or the refusal with {dir} for the folder
    } cases[] = {
        {"root's own tool in root's folder", [&] { return tool("ok"); }, "run"},
        {"a tool that belongs to a user",
         [&] {
             // The mode stays 0755, so only the owner can write. That is enough to refuse, since
             // an owner may also change the mode at will.
             const std::string t = tool("user-tool");
             (void)::chown(t.c_str(), k_user, 0);
             return t;
         },
         "{dir}/user-tool/service-control belongs to user 1000, not to root"},
        {"a folder that belongs to a user",
         [&] {
             // The tool itself is still root's, but whoever owns its folder can rename it away and
             // put another in its place.
             const std::string t = tool("user-folder");
             (void)::chown((dir / "user-folder").c_str(), k_user, k_group);
             return t;
         },
         "{dir}/user-folder belongs to user 1000, not to root"},
        {"a folder anyone can write",
         [&] {
             const std::string t = tool("open-folder");
             ::chmod((dir / "open-folder").c_str(), 0777);
             return t;
         },
         "{dir}/open-folder can be changed by anyone"},
        {"a sticky folder anyone can write: root's entries stay root's",
         [&] {
             // Same write bits as the 0777 case, but the sticky bit lets only an entry's owner,
             // the folder's owner or root rename or remove it. A temporary folder below /tmp
             // passes for the same reason.
             const std::string t = tool("sticky");
             ::chmod((dir / "sticky").c_str(), 01777);
             return t;
         },
         "run"},
        {"a tool anyone can write",
         [&] {
             // 0757 sets the write bit for others and not for the group, so the refusal can only
             // come from the former.
             const std::string t = tool("open-tool");
             ::chmod(t.c_str(), 0757);
             return t;
         },
         "{dir}/open-tool/service-control can be changed by anyone"},
        {"a tool another group can write",
         [&] {
             const std::string t = tool("group-tool");
             (void)::chown(t.c_str(), 0, k_group);
             ::chmod(t.c_str(), 0775);
             return t;
         },
         "{dir}/group-tool/service-control can be changed by the members of group 100"},
        {"a tool root's group can write: its members are not root",
         [&] {
             const std::string t = tool("root-group");
             ::chmod(t.c_str(), 0775);
             return t;
         },
         "{dir}/root-group/service-control can be changed by the members of group 0"},
        {"a root:root 0775 folder whose access list lets the service account write",
         [&] {
             const std::string t = tool("acl-folder");
             // The kernel shows the mask as the group bits of the mode, so this folder reads as
             // 0775 although the owning group has only 5. The refusal must therefore name user
             // 1000 from the list, not group 0 from the mode.
             EXPECT_TRUE(set_access_acl(dir / "acl-folder", {{1, 7}, {2, 7, k_user}, {4, 5},
                                                             {16, 7}, {32, 5}}))
                 << std::strerror(errno);
             return t;
         },
         "{dir}/acl-folder can be changed by user 1000 (its access control list)"},
        {"a tool whose access list lets a group write",
         [&] {
             const std::string t = tool("acl-group");
             // The named group has 6, and 6 & 7 (the mask) is still 6, which includes write. The
             // owning group's own 5 does not.
             EXPECT_TRUE(set_access_acl(t, {{1, 7}, {4, 5}, {8, 6, k_group}, {16, 7}, {32, 5}}))
                 << std::strerror(errno);
             return t;
         },
         "{dir}/acl-group/service-control can be changed by the members of group 100 (its access control "
         "list)"},
        {"an access list whose mask takes the user's write away",
         [&] {
             const std::string t = tool("acl-masked");
             // The user's effective rights are 7 & 5 = 5: the write bit (2) is gone, so the entry
             // does no harm.
             EXPECT_TRUE(set_access_acl(dir / "acl-masked", {{1, 7}, {2, 7, k_user}, {4, 5},
                                                             {16, 5}, {32, 5}}))
                 << std::strerror(errno);
             return t;
         },
         "run"},
        {"an access list that lets users read and run only",
         [&] {
             const std::string t = tool("acl-read");
             EXPECT_TRUE(set_access_acl(t, {{1, 7}, {2, 5, k_user}, {4, 5}, {8, 5, k_group},
                                           {16, 5}, {32, 5}}))
                 << std::strerror(errno);
             return t;
         },
         "run"},
        {"a link in root's folder to a tool in a user's folder",
         [&] {
             // The folder holding the link is root's with 0755, so only following the link to its
             // target reveals the user's folder.
             const std::string t = tool("theirs");
             (void)::chown((dir / "theirs").c_str(), k_user, k_group);
             std::filesystem::create_directories(dir / "link-out");
             ::chmod((dir / "link-out").c_str(), 0755);
             std::filesystem::create_symlink(t, dir / "link-out/service-control");
             return dir / "link-out/service-control";
         },
         "{dir}/theirs belongs to user 1000, not to root"},
        {"a link in a user's folder to root's tool",
         [&] {
             // The reverse of the case before: everything on the target's path is root's, so a
             // check of the resolved path alone would miss the folder where the link can be
             // swapped.
             const std::string t = tool("mine");
             std::filesystem::create_directories(dir / "their-link");
             (void)::chown((dir / "their-link").c_str(), k_user, k_group);
             std::filesystem::create_symlink(t, dir / "their-link/service-control");
             return dir / "their-link/service-control";
         },
         "{dir}/their-link belongs to user 1000, not to root"},
        {"nothing there", [&] { return dir / "missing/service-control"; },
         "{dir}/missing does not exist"},
        {"a folder in the tool's place",
         [&] {
             // Owner and mode are in order for both folders, which leaves the file type as the
             // only ground for refusal.
             std::filesystem::create_directories(dir / "folder/service-control");
             ::chmod((dir / "folder").c_str(), 0755);
             ::chmod((dir / "folder/service-control").c_str(), 0755);
             return dir / "folder/service-control";
         },
         "{dir}/folder/service-control is not a program file"},
        {"a path relative to wherever the app runs", [] { return std::string("bin/service-control"); },
         "\"bin/service-control\" is not an absolute path"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = c.make();
        std::string want = c.want;
        // The temporary folder's path is known only at run time, so it replaces the five
        // characters of "{dir}" here. Rows without the mark, such as "run", are compared as they
        // stand.
        if (const auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, base);
        EXPECT_EQ(verdict(path), want);
    }
}

}  // namespace
}  // namespace quil::testing
