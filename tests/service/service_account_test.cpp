/*
 * Checks how the service gives up root and gets its folders ready. The order and the failures of
 * the drop are tested with fake accounts and privileges, while helper processes do what must
 * happen under the real account. The work folder tests use real folders and look at what is left
 * on disk, at the error text and at the trace. The hand-back tests check which items change owner,
 * and one test joins the two parts: a folder that one start could only move aside can be removed
 * by the next, once its items have been handed back. Some tests need root and one must not have
 * it, so no single run covers them all.
 */
#include "service/service_account.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_privileges.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"
#include "helper_process.hpp"

namespace quil {
namespace {

using testing::FakeAccounts;
using testing::FakeClock;
using testing::FakePrivileges;
using testing::read_file;
using testing::TempDir;
using testing::trace_lines_with;
using testing::write_file;

// Uses lstat, so a link is found for itself, even when its target is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Directory iteration has no fixed order, so the names are sorted to be compared with a literal
// list. A missing folder throws, which fails the test.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each row sets up one situation and lists the exact calls expected. As a failing step must be the
// last one in the list, the rows also prove that nothing further is tried after a failure.
TEST(DropToServiceAccount, StepsInOrderAndEachFailure) {
    struct Case {
        uid_t euid;
        bool account;
        const char* failing;
        bool root_comes_back;
        const char* error;  // none: success
        std::vector<std::string> calls;
    };
    // The complete sequence. The last entry is the attempt to become root again, which has to fail
    // for the drop to count as a success.
    const std::vector<std::string> all = {"setgroups", "setgid 995", "setuid 999", "regain"};
    // The first two rows expect no calls at all: a process that is not root has nothing to drop
    // and succeeds, and a missing account is an error before anything has been changed.
    const Case cases[] = {
        {1000, true, "", false, nullptr, {}},
        {0, false, "", false, "service account _quillonedge does not exist", {}},
        {0,
         true,
         "setgroups",
         false,
         "setgroups failed: Operation not permitted (os error 1)",
         {"setgroups"}},
        {0,
         true,
         "setgid",
         false,
         "setgid failed: Operation not permitted (os error 1)",
         {"setgroups", "setgid 995"}},
        {0,
         true,
         "setuid",
         false,
         "setuid failed: Operation not permitted (os error 1)",
         {"setgroups", "setgid 995", "setuid 999"}},
        {0, true, "", true, "privileges could be regained", all},
        {0, true, "", false, nullptr, all},
    };
    for (const auto& c : cases) {
        FakeAccounts accounts;
        accounts.euid = c.euid;
        if (c.account) accounts.users["_quillonedge"] = {999, 995};
        FakePrivileges privileges;
        privileges.failing = c.failing;
        privileges.root_comes_back = c.root_comes_back;
        const auto result = drop_to_service_account(accounts, privileges);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().chain_text(), c.error);
        } else {
            ASSERT_TRUE(result);
            // Success has two meanings: true when the rights were really dropped, false when the
            // process was not root to begin with.
            EXPECT_EQ(*result, c.euid == 0);
        }
        EXPECT_EQ(privileges.calls, c.calls) << c.failing;
    }
}

TEST(DropToServiceAccount, RealDropHasNoWayBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto account = platform::system_accounts().service_account();
    if (!account) GTEST_SKIP() << "needs the service account";
    // The drop cannot be undone, so a child process does it and the test process stays root for
    // the tests that follow.
    testing::HelperProcess helper({"drop"});
    ASSERT_TRUE(helper.started());
    const std::string u = std::to_string(account->uid);
    const std::string g = std::to_string(account->gid);
    // All three uid values and all three gid values must be the account's. With uid 999 and gid
    // 995 the line reads "true 999 999 999 995 995 995 0 no-way-back".
    EXPECT_EQ(helper.read_line(),
              "true " + u + " " + u + " " + u + " " + g + " " + g + " " + g + " 0 no-way-back");
    EXPECT_EQ(helper.wait(), 0);
}

TEST(WorkFolder, IsMadeEmptyWithMode0700) {
    TempDir dir;
    const std::string state = dir / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    FakeClock clock;
    // Missing: simply created.
    ASSERT_TRUE(prepare_work_folder(state, clock));
    struct stat st {};
    ASSERT_EQ(::stat((state + "/work").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray special bit would
    // fail as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Full, with a link that leads out of it, and leftovers of an earlier start beside it.
    ASSERT_EQ(::mkdir((state + "/work/nested").c_str(), 0755), 0);
    write_file(state + "/work/nested/file", "x");
    write_file(dir / "outside", "keep");
    // The link points at the temporary folder itself. If emptying followed links, it would delete
    // "outside" and the state folder too.
    ASSERT_EQ(::symlink(dir.path().c_str(), (state + "/work/link-to-outside").c_str()), 0);
    ASSERT_EQ(::mkdir((state + "/work.stale-20250301T091502Z-412").c_str(), 0700), 0);
    write_file(state + "/work.stale-20250301T091502Z-412/f", "x");
    write_file(state + "/work.stale-x", "a plain file");
    write_file(state + "/work.other", "kept");
    ASSERT_TRUE(prepare_work_folder(state, clock));
    // What begins with "work.stale-" goes, whether folder or plain file; "work.other" shares only
    // the "work." part and stays.
    EXPECT_EQ(names_in(state), (std::vector<std::string>{"work", "work.other"}));
    EXPECT_TRUE(names_in(state + "/work").empty());
    EXPECT_EQ(read_file(dir / "outside"), "keep");
}

TEST(WorkFolder, PlainFileOrLinkInItsPlace) {
    TempDir dir;
    const std::string state = dir / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    write_file(dir / "elsewhere/precious", "keep");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (state + "/work").c_str()), 0);
    ASSERT_TRUE(prepare_work_folder(state));
    EXPECT_EQ(read_file(dir / "elsewhere/precious"), "keep");
    struct stat st {};
    // lstat looks at the entry itself, so this fails if the link is still there, even though its
    // target is a folder.
    ASSERT_EQ(::lstat((state + "/work").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // rmdir takes only an empty folder, so this step also shows that the new work folder has
    // nothing in it.
    ASSERT_EQ(::rmdir((state + "/work").c_str()), 0);
    write_file(state + "/work", "a file");
    ASSERT_TRUE(prepare_work_folder(state));
    ASSERT_EQ(::lstat((state + "/work").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(WorkFolder, MissingStateFolderFails) {
    TempDir dir;
    // The state folder is not created along the way: making "work" inside a missing parent fails,
    // and the error names the path that was tried.
    const auto r = prepare_work_folder(dir / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "cannot create " + (dir / "missing/work") +
                                          ": No such file or directory (os error 2)");
}

TEST(WorkFolder, StuckFolderIsMovedAsideOrReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may delete anything; the root run covers this";
    TempDir dir;
    const std::string state = dir / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((state + "/work").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((state + "/work/locked").c_str(), 0700), 0);
    write_file(state + "/work/locked/file", "x");
    // Deleting a file needs write permission on the folder that holds it. Mode 0500 takes that
    // away, so "file" cannot be removed and the work folder cannot be emptied.
    ASSERT_EQ(::chmod((state + "/work/locked").c_str(), 0500), 0);
    FakeClock clock(Clock::SystemTime(std::chrono::seconds(1'740'820'502)));
    ASSERT_TRUE(prepare_work_folder(state, clock));
    // The name joins the clock's time in UTC with the process id, so the fixed clock makes it
    // predictable: 1740820502 seconds is 2025-03-01 09:15:02.
    const std::string aside = state + "/work.stale-20250301T091502Z-" + std::to_string(::getpid());
    EXPECT_TRUE(exists(aside + "/locked/file"));
    EXPECT_TRUE(names_in(state + "/work").empty());
    const auto lines = trace_lines_with("work folder: " + state + "/work could not be emptied (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Permission denied (os error 13)); it was moved aside to " + aside +
                            " and a new one is made"),
              std::string::npos);
    // Gives the permission back so that the folder can be deleted during clean-up.
    ASSERT_EQ(::chmod((aside + "/locked").c_str(), 0700), 0);

    // Neither emptied nor moved: the state folder itself is read-only.
    ASSERT_EQ(::chmod((state + "/work/").c_str(), 0700), 0);
    write_file(state + "/work/f", "x");
    // Removing or renaming "work" changes the state folder that holds it, so without write
    // permission there both ways out are blocked.
    ASSERT_EQ(::chmod(state.c_str(), 0500), 0);
    const auto r = prepare_work_folder(state, clock);
    // The mode is restored before the result is checked: a failed ASSERT leaves the test at once,
    // and the temporary folder would then be hard to remove.
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "cannot empty " + state +
                                          "/work (and it cannot be moved aside: Permission denied "
                                          "(os error 13))");
}

TEST(WorkFolder, StaleName) {
    EXPECT_EQ(stale_work_folder_name(Clock::SystemTime(std::chrono::seconds(1'740'820'502)), 412),
              "work.stale-20250301T091502Z-412");
}

TEST(HandBackFolders, NothingWithoutTheAccount) {
    TempDir dir;
    Paths paths;
    paths.state_dir = dir.path();
    paths.models_dir = dir.path();
    write_file(dir / "f", "x");
    FakeAccounts accounts;  // no _quillonedge
    const auto counts = hand_back_folders(paths, accounts);
    EXPECT_EQ(counts.handed_back, 0u);
    EXPECT_EQ(counts.left, 0u);
    // Without the account nothing is walked or counted, and the trace stays silent too.
    EXPECT_TRUE(trace_lines_with("folders: ").empty());
}

// As root with the real service account: a start under the service manager after an
// administrator's run left root-owned items behind.
TEST(ServiceAccountAsRoot, StuckWorkFolderMovedAsideThenRemovedAfterTheHandBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto account = platform::system_accounts().service_account();
    if (!account) GTEST_SKIP() << "needs the service account";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string state = dir / "state";
    const std::string models = dir / "models";
    const std::string pub = dir / "public";
    for (const auto& f : {state, models, pub, state + "/work"}) {
        ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
        // Starts from a state in which the account owns the folders, so that just the items made
        // below belong to root.
        ASSERT_EQ(::chown(f.c_str(), account->uid, account->gid), 0);
    }
    // Root's leftovers: a folder in the work folder the service account cannot empty, and a
    // model folder.
    ASSERT_EQ(::mkdir((state + "/work/locked").c_str(), 0755), 0);
    write_file(state + "/work/locked/root-file", "x");
    ASSERT_EQ(::mkdir((models + "/m").c_str(), 0755), 0);
    write_file(models + "/m/weights", "w");
    const std::string trace = pub + "/trace.log";

    // The service account alone cannot empty it: moved aside, a new one made.
    testing::HelperProcess first({"work-folder", state, trace});
    ASSERT_TRUE(first.started());
    EXPECT_EQ(first.read_line(), "ok");
    EXPECT_EQ(first.wait(), 0);
    auto names = names_in(state);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "work");
    EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(work\.stale-\d{8}T\d{6}Z-\d+)")));
    const std::string text = read_file(trace);
    // The trace must name the item that was in the way and both user ids, so a reader can see that
    // ownership is the cause.
    const std::string note = "; " + state +
                             "/work/locked belongs to user id 0, the service runs as "
                             "user id " +
                             std::to_string(account->uid);
    EXPECT_NE(text.find("work folder: " + state +
                        "/work could not be emptied (Permission denied "
                        "(os error 13)" +
                        note + "); it was moved aside to " + state + "/" + names[1] +
                        " and a new one is made"),
              std::string::npos)
        << text;
    struct stat st {};
    ASSERT_EQ(::stat((state + "/work").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account->uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The next start hands root's items back first; then the stale folder goes.
    testing::HelperProcess second({"start", state, models, trace});
    ASSERT_TRUE(second.started());
    // Four handed back, none left: "locked" and "root-file" in the moved-aside folder, "m" and
    // "weights" among the models. The folders around them belong to the account already and are
    // not counted.
    EXPECT_EQ(second.read_line(), "4 0");
    EXPECT_EQ(second.wait(), 0);
    // The order within a start matters: the stale folder can be removed only because its contents
    // changed owner first.
    EXPECT_EQ(names_in(state), (std::vector<std::string>{"work"}));
    ASSERT_EQ(::stat((models + "/m/weights").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account->uid);
    const std::string after = read_file(trace);
    EXPECT_NE(after.find("folders: 2 item(s) in " + state +
                         " belonged to the administrator account "
                         "or to no account and were handed back to the service account; 0 left "
                         "as they are"),
              std::string::npos);
    EXPECT_NE(after.find("folders: 2 item(s) in " + models + " belonged"), std::string::npos);
}

TEST(ServiceAccountAsRoot, LinkedStateFolderIsNotWalked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    write_file(dir / "real/root-file", "x");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "state").c_str()), 0);
    FakeAccounts accounts;
    // The ids are made up, so the test needs root but not the real account. If a file were handed
    // back by mistake, its owner would become 4242.
    accounts.users["_quillonedge"] = {4242, 4242};
    Paths paths;
    paths.state_dir = dir / "state";
    paths.models_dir = dir / "missing";
    const auto counts = hand_back_folders(paths, accounts);
    EXPECT_EQ(counts.handed_back, 0u);
    struct stat st {};
    // stat goes through to the real file, which must still be root's: a state folder that is a
    // link must not lead the walk into the folder it points to.
    ASSERT_EQ(::stat((dir / "real/root-file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace quil
