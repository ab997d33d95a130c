/*
 * Runs the functions that write files by rename, create folders, give paths to the service account
 * and clear leftover temporaries against real files, then reads back content, mode and owner.
 * Tests that change real ownership need root and the service account, and tests that need a full
 * or read-only disk mount a tmpfs; both kinds skip when that is not possible. The remaining tests
 * run as any user, some with fake accounts standing in for the system's. The status helpers look
 * at a path itself and not through a link, so a link left in place cannot pass for the file it
 * points to.
 */
#include "config/work_folders.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/folder_walk.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/temp_dir.hpp"
#include "result_helpers.hpp"

namespace quil {
namespace {

using testing::FakeAccounts;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A failed lstat marks the test as failed but does not stop it, and the zeroed struct is returned.
// Later checks then see uid 0 and mode 0, so the first reported failure is the one to read.
struct stat stat_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Because lstat does not follow links, a link whose target is gone still counts as existing. Any
// error gives false, not only a missing path.
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The temporary files a folder holds (names ending in "tmp-write").
std::vector<std::string> temporaries_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // The length test must come first: for a name under nine characters the unsigned
        // subtraction would wrap and compare would throw. No dot is asked for, so a name ending in
        // "+tmp-write" matches too.
        if (name.size() >= 9 && name.compare(name.size() - 9, 9, "tmp-write") == 0) {
            out.push_back(name);
        }
    }
    return out;
}

// Tests that need the real service account and administrator rights.
class AsAdmin : public ::testing::Test {
  protected:
    // A skip returns from this function and keeps the test body from running. A fixture that
    // extends this one must check IsSkipped() after calling it, because its own SetUp carries on
    // regardless.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        auto a = platform::system_accounts().service_account();
        if (!a) GTEST_SKIP() << "needs the _quillonedge account (scripts/setup.sh creates it)";
        account = *a;
    }
    platform::Account account{};
    TempDir dir;
};

TEST(TemporarySibling, ExtensionReplaced) {
    // Only the last extension of the last path component is replaced: "x.tar.gz" keeps ".tar", the
    // dot in the folder "/a.b" is ignored, and the leading dot of ".hidden" starts a name rather
    // than an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/status.json", "/a/status.tmp-write"},
        {"/a/config.toml", "/a/config.tmp-write"},
        {"/a/alive", "/a/alive.tmp-write"},
        {"/a/.hidden", "/a/.hidden.tmp-write"},
        {"/a.b/version", "/a.b/version.tmp-write"},
        {"/a/x.tar.gz", "/a/x.tar.tmp-write"},
        {"plain", "plain.tmp-write"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(temporary_sibling(in), out) << in;
}

TEST(TemporarySibling, EachWriteHasANameOfItsOwn) {
    const std::string first = unique_temporary_sibling("/a/status.json");
    const std::string second = unique_temporary_sibling("/a/status.json");
    EXPECT_NE(first, second);
    // The process id keeps processes apart, and the part after the dash must keep apart two calls
    // within one process, as made here for the same path.
    const std::string prefix = "/a/status." + std::to_string(::getpid()) + "-";
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 10), ".tmp-write") << first;
    EXPECT_EQ(unique_temporary_sibling("plain").rfind("plain." + std::to_string(::getpid()), 0),
              0u);
}

TEST(WorkFolders, ConcurrentWritersOfOneTargetNeverCollide) {
    TempDir dir;
    const std::string target = dir / "identity.json";
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run. The rest is captured by reference, which holds because every thread is
        // joined before those variables go away.
        writers.emplace_back([&, t] {
            const std::string text = "writer " + std::to_string(t);
            // Four threads of 150 writes make 600 replacements of one target from a single
            // process, so a temporary name built from the process id alone would clash.
            for (int i = 0; i < 150; ++i) {
                if (!write_file_atomically(target, text, FileAccess::Service)) ++failures;
            }
        });
    }
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    // Which writer renames last is not fixed, so only the common start of the text can be checked.
    EXPECT_EQ(read_file(target).rfind("writer ", 0), 0u);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(AsAdmin, EachKindGetsItsModeAndOwner) {
    struct Case {
        FileAccess kind;
        mode_t mode;
        bool owner_is_service;
        bool group_is_service;
    };
    // GroupRead is the mixed case: root owns the file and the service account's group may read it,
    // so the service can read but not change it. Service and AdminOnly share mode 0600 and differ
    // only in owner and group.
    const Case cases[] = {
        {FileAccess::GroupRead, 0640, false, true},
        {FileAccess::Service, 0600, true, true},
        {FileAccess::AdminOnly, 0600, false, false},
        {FileAccess::Public, 0644, true, true},
    };
    for (const auto& c : cases) {
        // The same target is removed before each case, so the mode and owner seen come from a
        // newly made file and not from the case before.
        const std::string target = dir / "status.json";
        ::unlink(target.c_str());
        ASSERT_TRUE(write_file_atomically(target, "{\"a\":1}", c.kind));
        const auto st = stat_of(target);
        // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so an
        // unexpected special bit fails the check as well.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.owner_is_service ? account.uid : 0u);
        EXPECT_EQ(st.st_gid, c.group_is_service ? account.gid : 0u);
        EXPECT_EQ(read_file(target), "{\"a\":1}");
        EXPECT_TRUE(temporaries_in(dir.path()).empty());
    }
}

TEST_F(AsAdmin, ReplacesExistingFileAndLeavesOtherWritersTemporariesAlone) {
    const std::string target = dir / "config.toml";
    write_file(target, "old");
    // Another writer's file, half written: not this write's to take.
    write_file(dir / "config.tmp-write", "half-written");
    ASSERT_TRUE(write_file_atomically(target, "new", FileAccess::GroupRead));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(dir / "config.tmp-write"), "half-written");
    // The planted file is the only temporary left, which also shows that the write's own one is
    // gone after the rename.
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{"config.tmp-write"});
}

TEST(WorkFolders, NotAdministratorChangesNoOwner) {
    TempDir dir;
    FakeAccounts accounts;
    accounts.users["_quillonedge"] = {12345, 12345};
    // The fake says the caller is not root, so the service account is known but no ownership may
    // change. Files keep the real euid of whoever runs the test, which makes the checks hold for
    // root and for ordinary users.
    accounts.euid = 1000;
    const std::string target = dir / "status.json";
    ASSERT_TRUE(write_file_atomically(target, "x", FileAccess::Public, accounts));
    EXPECT_EQ(stat_of(target).st_uid, geteuid());
    // The mode does not depend on being administrator: it is still set exactly when the change of
    // owner is left out.
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0644u);
    ASSERT_TRUE(create_folder(dir / "pub", FileAccess::Public, accounts));
    EXPECT_EQ(stat_of(dir / "pub").st_uid, geteuid());
}

TEST(WorkFolders, NoServiceAccountStillSucceeds) {
    TempDir dir;
    FakeAccounts accounts;  // no users at all, running as administrator
    // A missing service account is not an error in any of the three calls, so a machine on which
    // the account was never created can still write its files.
    ASSERT_TRUE(write_file_atomically(dir / "s.json", "x", FileAccess::Service, accounts));
    ASSERT_TRUE(create_folder(dir / "state", FileAccess::Service, accounts));
    ASSERT_TRUE(give_to_service_account(dir / "s.json", FileAccess::Service, accounts));
}

TEST_F(AsAdmin, CreateFolderMakesParentsAndResetsMode) {
    const std::string deep = dir / "a/b/state";
    ASSERT_TRUE(create_folder(deep, FileAccess::Service));
    EXPECT_EQ(stat_of(deep).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(deep).st_uid, account.uid);
    ::chmod(deep.c_str(), 0777);
    // The folder already exists with mode 0777 here, so this call must correct an existing folder
    // and not just accept it: 0777 becomes 0755.
    ASSERT_TRUE(create_folder(deep, FileAccess::Public));
    EXPECT_EQ(stat_of(deep).st_mode & 07777, 0755u);
    ASSERT_TRUE(create_folder(dir / "secrets", FileAccess::AdminOnly));
    EXPECT_EQ(stat_of(dir / "secrets").st_uid, 0u);
    EXPECT_EQ(stat_of(dir / "secrets").st_mode & 07777, 0700u);
}

TEST(WorkFolders, FailureTexts) {
    TempDir dir;
    write_file(dir / "file", "x");
    // The parent folder is missing, so no temporary can be created. This error carries the
    // system's text alone, without a path, unlike the two below.
    const auto missing = write_file_atomically(dir / "nope/status.json", "x", FileAccess::Service);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text(), "No such file or directory (os error 2)");

    // A folder at the target lets the temporary be written in full and makes only the final rename
    // fail. The temporary must then be removed, which the check on the folder's contents confirms.
    std::filesystem::create_directory(dir / "status.json");
    const auto onto_folder = write_file_atomically(dir / "status.json", "x", FileAccess::Service);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().chain_text(),
              "cannot move into place " + (dir / "status.json") + ": Is a directory (os error 21)");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());

    // A regular file stands where a parent folder is needed. The message names the whole path
    // asked for, not the component that was in the way.
    const auto over_file = create_folder(dir / "file/sub", FileAccess::Service);
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().chain_text(),
              "cannot create " + (dir / "file/sub") + ": File exists (os error 17)");
}

TEST(TemporaryWriter, ReadsTheWritersIdFromOurNamesOnly) {
    // The id is the run of digits between a separator and the dash of the counter, and the
    // separator may be "." or "+". A dash earlier in the name, as in "init-state.17-0.tmp-write",
    // does not confuse it. Zero, a number too large for pid_t, an empty id or counter, and a name
    // with nothing before the id all give no writer.
    const std::pair<std::string, std::optional<pid_t>> cases[] = {
        {"status.4242-7.tmp-write", 4242},
        {"init-state.17-0.tmp-write", 17},
        {"service+operator-key+99-3+tmp-write", 99},
        {"status.tmp-write", std::nullopt},      // an older version's name: no writer to ask
        {"status.4242-7.tmp-writer", std::nullopt},
        {"status.42x2-7.tmp-write", std::nullopt},
        {"status.-7.tmp-write", std::nullopt},
        {"status.4242-.tmp-write", std::nullopt},
        {"status.0-1.tmp-write", std::nullopt},
        {"status.99999999999-1.tmp-write", std::nullopt},
        {"4242-7.tmp-write", std::nullopt},
    };
    for (const auto& [name, pid] : cases) EXPECT_EQ(temporary_writer(name), pid) << name;
    // Ties the maker of the names to their reader: a change of format in one without the other
    // fails here.
    const std::string mine = split_path(unique_temporary_sibling("/x/status.json")).name;
    EXPECT_EQ(temporary_writer(mine), ::getpid());
}

// What a kill between the create and the rename leaves goes at the next start; what a running
// writer is making, and everything that is not a file of ours, stays.
TEST(RemoveStaleTemporaries, RemovesWhatNoRunningWriterCanBeMaking) {
    TempDir dir;
    // The id of a process that has ended.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    // The child leaves through _exit so that it runs no exit handlers and flushes no buffers
    // copied from the test process.
    if (ended == 0) ::_exit(0);
    int status = 0;
    // The child must be reaped: until then it remains as a zombie whose id still counts as an
    // existing process.
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    const std::string gone = fmt::format("init-state.{}-3.tmp-write", ended);
    const std::string running = fmt::format("status.{}-0.tmp-write", ::getpid());
    // Written before this process started: a process that had this id before.
    const std::string reused = fmt::format("status.{}-1.tmp-write", ::getpid());
    const std::string other = "notes.txt";
    for (const auto& name : {gone, running, reused, other}) write_file(dir / name, "x");
    // Only the modification time is moved, 30 days back; UTIME_OMIT leaves the access time alone.
    // The id in the name belongs to this live process, so the file's age is the one sign that
    // another process wrote it.
    const timespec long_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 30 * 24 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / reused).c_str(), long_ago, 0), 0);
    // A link and a folder under names of ours are not files of ours: never followed nor emptied.
    write_file(dir / "target", "kept");
    // Both this link and the folder below carry the ended process's id, so by name they qualify
    // for removal and only their file type spares them.
    const std::string link = fmt::format("status.{}-4.tmp-write", ended);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / link).c_str()), 0);
    const std::string folder = fmt::format("models.{}-5.tmp-write", ended);
    ASSERT_EQ(::mkdir((dir / folder).c_str(), 0700), 0);

    auto removed = remove_stale_temporaries(dir.path());
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected{gone, reused};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& name : {running, other, link, folder, std::string("target")})
        EXPECT_TRUE(exists(dir / name)) << name;
    EXPECT_EQ(read_file(dir / "target"), "kept");
    // A folder that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(remove_stale_temporaries(dir / "missing").empty());
}

// A mount of our own, so a test can make a folder read-only or full.
class Mounted : public ::testing::Test {
  protected:
    // The skip returns only from this helper, not from the test that called it, so each caller
    // checks IsSkipped() right after. The tmpfs covers the temporary directory's own path, so
    // paths built from dir land on the mount.
    void mount_tmpfs(const char* options) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, options) != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        mounted = true;
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the mount is off the path by the time
        // dir is cleaned up. MNT_DETACH lets the unmount succeed even if something still holds the
        // mount open.
        if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    TempDir dir;
    bool mounted = false;
};

TEST_F(Mounted, FullDiskKeepsOldFile) {
    mount_tmpfs("size=64k");
    if (IsSkipped()) return;
    const std::string target = dir / "status.json";
    ASSERT_TRUE(write_file_atomically(target, "old", FileAccess::Service));
    // 256 KiB cannot fit in a 64 KiB file system, so the write fails partway. The old content
    // survives because the new data goes to a temporary, and that partial file must not stay
    // behind to fill the disk.
    const std::string big(256 * 1024, 'x');
    const auto r = write_file_atomically(target, big, FileAccess::Service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "No space left on device (os error 28)");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(Mounted, ReadOnlyFolderKeepsOldFile) {
    mount_tmpfs("size=64k");
    if (IsSkipped()) return;
    const std::string target = dir / "status.json";
    ASSERT_TRUE(write_file_atomically(target, "old", FileAccess::Service));
    // A remount changes the flags of the existing mount and keeps its files; a second mount would
    // hide "old" under an empty file system.
    ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const auto r = write_file_atomically(target, "new", FileAccess::Service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "Read-only file system (os error 30)");
    EXPECT_EQ(read_file(target), "old");
}

// The service account can write these folders, so anything in them may be a planted link.
class PlantedLinks : public AsAdmin {
  protected:
    void SetUp() override {
        AsAdmin::SetUp();
        // Without this check the set-up would go on after a skip with a zeroed account.
        if (IsSkipped()) return;
        service_dir = dir / "state";
        ASSERT_EQ(::mkdir(service_dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(service_dir.c_str(), account.uid, account.gid), 0);
        // The victim lies beside the service's folder, not in it, and belongs to root, so it can
        // be changed only by a call that goes through a planted link.
        victim = dir / "victim";
        write_file(victim, "root's own");
        ::chmod(victim.c_str(), 0600);
    }
    // Content, owner, group and mode are each checked, since following a link could do harm by a
    // write, a chown or a chmod separately.
    void expect_victim_untouched() {
        EXPECT_EQ(read_file(victim), "root's own");
        const auto st = stat_of(victim);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    std::string service_dir;
    std::string victim;
};

TEST_F(PlantedLinks, LinkAtTemporaryNameIsNotFollowed) {
    // The link sits at the fixed temporary name for status.json, the one a planter could work out
    // in advance.
    ASSERT_EQ(::symlink(victim.c_str(), (service_dir + "/status.tmp-write").c_str()), 0);
    ASSERT_TRUE(write_file_atomically(service_dir + "/status.json", "new", FileAccess::Service));
    expect_victim_untouched();
    EXPECT_TRUE(S_ISREG(stat_of(service_dir + "/status.json").st_mode));
    EXPECT_EQ(read_file(service_dir + "/status.json"), "new");
}

TEST_F(PlantedLinks, LinkAtTargetIsReplacedNotFollowed) {
    ASSERT_EQ(::symlink(victim.c_str(), (service_dir + "/status.json").c_str()), 0);
    // A rename replaces the directory entry itself, so the link disappears and the file it pointed
    // to is not opened.
    ASSERT_TRUE(write_file_atomically(service_dir + "/status.json", "new", FileAccess::Service));
    expect_victim_untouched();
    EXPECT_TRUE(S_ISREG(stat_of(service_dir + "/status.json").st_mode));
}

TEST_F(PlantedLinks, HardLinkAtTargetIsReplacedNotWritten) {
    // A hard link is the victim's own inode under a second name. Writing or changing the owner in
    // place would alter the victim, while a rename only swaps the entry.
    ASSERT_EQ(::link(victim.c_str(), (service_dir + "/status.json").c_str()), 0);
    ASSERT_TRUE(write_file_atomically(service_dir + "/status.json", "new", FileAccess::Service));
    expect_victim_untouched();
}

TEST_F(PlantedLinks, GiveRefusesLinksAndHardLinks) {
    ASSERT_EQ(::symlink(victim.c_str(), (service_dir + "/sym").c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), (service_dir + "/hard").c_str()), 0);
    const auto sym = give_to_service_account(service_dir + "/sym", FileAccess::Service);
    ASSERT_FALSE(sym);
    EXPECT_EQ(sym.error().chain_text(),
              "chown " + service_dir + "/sym: Too many levels of symbolic links (os error 40)");
    // Opening a hard link raises no link error, as it looks like any regular file, so it needs a
    // refusal of its own.
    EXPECT_FALSE(give_to_service_account(service_dir + "/hard", FileAccess::Service));
    expect_victim_untouched();
}

TEST_F(PlantedLinks, CreateFolderRefusesLinkToFolder) {
    const std::string elsewhere = dir / "elsewhere";
    // Mode 0711 differs from the 0700 a Service folder gets, so a chmod through the link would
    // show as well as a chown.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0711), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (service_dir + "/work").c_str()), 0);
    EXPECT_FALSE(create_folder(service_dir + "/work", FileAccess::Service));
    EXPECT_EQ(stat_of(elsewhere).st_uid, 0u);
    EXPECT_EQ(stat_of(elsewhere).st_mode & 07777, 0711u);
}

// A link the service account planted one level (or more) above the target: every operation walks
// the path and refuses it, so nothing is made, written or handed over in root's folder.
TEST_F(PlantedLinks, LinksInMiddleComponentsAreNotFollowed) {
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    write_file(elsewhere + "/file.json", "root's file");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (service_dir + "/work").c_str()), 0);
    ASSERT_EQ(::mkdir((service_dir + "/a").c_str(), 0700), 0);
    ASSERT_EQ(::chown((service_dir + "/a").c_str(), account.uid, account.gid), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (service_dir + "/a/b").c_str()), 0);
    const std::string loop = "Too many levels of symbolic links (os error 40)";

    // The two paths put the link directly in the service's folder and one level lower, beneath a
    // real folder the service owns, so checking only the first component would not be enough.
    for (const std::string& via : {service_dir + "/work", service_dir + "/a/b"}) {
        const auto made = create_folder(via + "/sub/deeper", FileAccess::Service);
        ASSERT_FALSE(made) << via;
        EXPECT_EQ(made.error().chain_text(), "cannot create " + via + "/sub/deeper: " + loop);

        const auto written =
            write_file_atomically(via + "/file.json", "planted", FileAccess::Service);
        ASSERT_FALSE(written) << via;
        EXPECT_EQ(written.error().chain_text(), loop);
        // The file does not exist yet, so this covers creating a new file through the link as well
        // as replacing one.
        const auto new_file =
            write_file_atomically(via + "/new.json", "planted", FileAccess::Public);
        EXPECT_FALSE(new_file) << via;

        const auto given = give_to_service_account(via + "/file.json", FileAccess::Service);
        ASSERT_FALSE(given) << via;
        EXPECT_EQ(given.error().chain_text(), "chown " + via + "/file.json: " + loop);
    }
    EXPECT_FALSE(exists(elsewhere + "/sub"));
    EXPECT_FALSE(exists(elsewhere + "/new.json"));
    EXPECT_TRUE(temporaries_in(elsewhere).empty());
    EXPECT_EQ(read_file(elsewhere + "/file.json"), "root's file");
    const auto st = stat_of(elsewhere + "/file.json");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(stat_of(elsewhere).st_uid, 0u);
    EXPECT_EQ(stat_of(elsewhere).st_mode & 07777, 0700u);

    // The same paths, as real folders, work.
    ::unlink((service_dir + "/work").c_str());
    // With the link gone the same path is accepted, which shows that the link caused the refusals
    // and not the depth or the owner of the folders.
    ASSERT_TRUE(create_folder(service_dir + "/work/sub", FileAccess::Service));
    ASSERT_TRUE(
        write_file_atomically(service_dir + "/work/sub/file.json", "x", FileAccess::Service));
    EXPECT_EQ(stat_of(service_dir + "/work/sub/file.json").st_uid, account.uid);
}

TEST_F(AsAdmin, LinkInRootOnlyFolderIsFollowed) {
    // An administrator's own link (say, models on another disk) keeps working.
    const std::string real = dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ::chmod(dir.path().c_str(), 0755);
    // The link has the same shape as the refused ones, but the folder holding it belongs to root
    // and, at 0755, only root can write there. Who could have made the link decides whether it is
    // followed.
    ASSERT_EQ(::symlink(real.c_str(), (dir / "models").c_str()), 0);
    ASSERT_TRUE(create_folder(dir / "models", FileAccess::Service));
    EXPECT_EQ(stat_of(real).st_uid, account.uid);
}

TEST_F(AsAdmin, HandBackTree) {
    const std::string root = dir / "state";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::chown(root.c_str(), account.uid, account.gid), 0);
    write_file(root + "/root-owned", "x");
    write_file(root + "/orphan", "x");
    ASSERT_EQ(::chown((root + "/orphan").c_str(), 54321, 54321), 0);  // no such account
    write_file(root + "/setuid", "x");
    ::chmod((root + "/setuid").c_str(), 04755);
    write_file(dir / "outside", "x");
    ASSERT_EQ(::link((dir / "outside").c_str(), (root + "/hardlinked").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/link").c_str()), 0);
    write_file(root + "/mine", "x");
    ASSERT_EQ(::chown((root + "/mine").c_str(), account.uid, account.gid), 0);

    // The visits are state, root-owned, orphan, setuid, hardlinked and mine. Two are handed over
    // and two left; the other two, state and mine, already belong to the service and count only as
    // visited.
    const auto counts = hand_back_path(root);
    // Visited: the root and five files (the link is skipped without a visit).
    EXPECT_EQ(counts.visited, 6u);
    EXPECT_EQ(counts.handed_back, 2u);  // root-owned, orphan
    EXPECT_EQ(counts.left, 2u);         // setuid, hardlinked
    EXPECT_EQ(stat_of(root + "/root-owned").st_uid, account.uid);
    EXPECT_EQ(stat_of(root + "/orphan").st_uid, account.uid);
    EXPECT_EQ(stat_of(root + "/setuid").st_uid, 0u);
    // This file shares its inode with "hardlinked", so handing over the name inside the tree would
    // have given away a file outside it.
    EXPECT_EQ(stat_of(dir / "outside").st_uid, 0u);
    EXPECT_EQ(stat_of(root + "/link").st_uid, 0u);
}

TEST_F(AsAdmin, HandBackStopsAtDepthTwelve) {
    std::string p = dir / "tree";
    std::vector<std::string> levels;
    // Makes 15 nested folders, depths 0 to 14, all owned by root, so the tree reaches past the
    // limit. The last checks sit on each side of it: depth 12 changes owner and depth 13 does not.
    for (int i = 0; i <= 14; ++i) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        levels.push_back(p);
        p += "/d";
    }
    const auto counts = hand_back_path(levels[0]);
    EXPECT_EQ(counts.visited, 13u);  // depths 0 to 12
    EXPECT_EQ(counts.handed_back, 13u);
    EXPECT_EQ(stat_of(levels[12]).st_uid, account.uid);
    EXPECT_EQ(stat_of(levels[13]).st_uid, 0u);
}

TEST_F(AsAdmin, WalkFindsFirstForeignFolder) {
    const std::string root = dir / "work";
    ASSERT_TRUE(create_folder(root + "/a/b", FileAccess::Service));
    // This call and the chown below set the owner of the two upper folders explicitly, so the
    // first walk meets no foreign folder whatever owner create_folder gives to parents.
    ASSERT_TRUE(create_folder(root, FileAccess::Service));
    ASSERT_EQ(::chown((root + "/a").c_str(), account.uid, account.gid), 0);
    std::uint64_t budget = 10000;
    auto found = walk_service_folders(root, account.uid, budget);
    EXPECT_FALSE(found);
    ASSERT_EQ(::chown((root + "/a/b").c_str(), 0, 0), 0);
    budget = 10000;
    found = walk_service_folders(root, account.uid, budget);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, root + "/a/b");
    EXPECT_EQ(found->owner, 0u);
    // a/b still belongs to root, but a budget of one runs out before the walk gets there. An empty
    // result therefore means nothing was found within the budget, not that the whole tree is the
    // service's.
    budget = 1;
    EXPECT_FALSE(walk_service_folders(root, account.uid, budget));
}

// QUIL_MODELS_DIR (or any folder setting) pointed at a shared folder like /tmp: taking it over
// would hand it to the service account and drop its sticky bit.
TEST_F(AsAdmin, ASharedFolderIsRefusedNotTakenOver) {
    // The second mode is not writable by everyone, so the sticky bit alone must be enough for the
    // refusal.
    for (const mode_t mode : {01777, 01775}) {
        const std::string shared = dir / "shared";
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        // The mode is set by a separate chmod because the file-creation mask would take bits away
        // from the one given to mkdir.
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
        write_file(shared + "/someone-else", "x");
        for (const FileAccess kind : {FileAccess::Service, FileAccess::Public}) {
            const auto made = create_folder(shared, kind);
            EXPECT_EQ(testing::chain_of(made),
                      "refusing to take over " + shared +
                          ": a shared folder (sticky bit set, like /tmp); choose a folder of its "
                          "own")
                << std::oct << mode;
            EXPECT_EQ(stat_of(shared).st_mode & 07777, mode);
            EXPECT_EQ(stat_of(shared).st_uid, 0u);
        }
        const auto counts = hand_back_path(shared);
        // Handing back is refused at the root of the walk, so not even the shared folder itself
        // counts as visited.
        EXPECT_EQ(counts.visited, 0u);
        EXPECT_EQ(stat_of(shared + "/someone-else").st_uid, 0u);
        // The next round makes the same folder again, and its mkdir would fail if this one were
        // still there.
        std::filesystem::remove_all(shared);
    }
    // A folder made by the call itself is its own, whatever the file-creation mask let through.
    const mode_t old_mask = ::umask(0);
    const auto made = create_folder(dir / "fresh/models", FileAccess::Service);
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().chain_text();
    EXPECT_EQ(stat_of(dir / "fresh/models").st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(dir / "fresh/models").st_uid, account.uid);
}

}  // namespace
}  // namespace quil
