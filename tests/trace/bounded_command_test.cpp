/*
 * Runs real shell and sleep programs through the bounded runner and checks the answer, the error
 * text and the lines left in the process trace. A program that ends gives its wait status, even
 * when it exits with an error; one that passes its limit is stopped, gives an error and leaves one
 * trace line. The trace is shared by the tests here, so their searches depend on command texts
 * that differ from test to test.
 */
#include "trace/bounded_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "base/unique_fd.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_system_info.hpp"
#include "fakes/faulty_launcher.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::trace_lines_with;

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here may delete it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::ProcessTraceEnvironment);

// How the program runner starts, reads, times and kills a program is its own test's; here is
// what this wrapper adds: which stream is which, the status, its trace line and its errors.
TEST(BoundedCommand, ReturnsEverythingAProgramPrints) {
    // 1 MiB on standard output and some on standard error, more than a pipe holds.
    auto out = run_bounded_command(
        "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; echo oops >&2; exit 3"}, 10);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->stdout_bytes, std::string(1048576, 'a'));
    EXPECT_EQ(out->stderr_bytes, "oops\n");
    // An exit code of 3 is still an answer. The status is the raw wait status, so WIFEXITED has to
    // hold before WEXITSTATUS means anything.
    ASSERT_TRUE(WIFEXITED(out->status));
    EXPECT_EQ(WEXITSTATUS(out->status), 3);
}

TEST(BoundedCommand, MissingProgramGivesNoAnswerAndNoLine) {
    auto out = run_bounded_command("/nonexistent/system_profiler", {"SPDisplaysDataType"}, 10);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().chain_text().find("No such file or directory"), std::string::npos);
    EXPECT_TRUE(trace_lines_with("/nonexistent/system_profiler").empty());
}

TEST(BoundedCommand, HungProgramIsStoppedAtItsLimit) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = run_bounded_command("/bin/sleep", {"30"}, 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(out);
    // At least 1 s shows that the limit was waited out; under 10 s shows that the 30 s sleep was
    // cut short.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    const auto lines = trace_lines_with("] /bin/sleep 30 did not answer in 1 s (");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        lines[0], m,
        std::regex(R"(\((Sleep|Run|Idle), \d+ MB, cpu time \d+ ms\): it is stopped, and the )"
                   R"(service goes on without its answer$)")))
        << lines[0];
}

TEST(BoundedCommand, ProgramThatClosesItsOutputAndRunsOn) {
    const auto t0 = std::chrono::steady_clock::now();
    // Closing both streams gives the reader end of file at once while the shell runs on. The limit
    // must therefore cover the wait for the exit, not just the reading.
    auto out = run_bounded_command("/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"}, 1);
    EXPECT_FALSE(out);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(trace_lines_with("exec >&- 2>&-; sleep 30 did not answer in 1 s").size(), 1u);
}

TEST(BoundedCommand, FailedWaitGivesNoAnswerAndNoLine) {
    testing::FailingWaitLauncher launcher;
    auto out = run_bounded_command("/bin/sleep", {"7"}, 10, system_clock(), launcher);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().chain_text().find("cannot wait for /bin/sleep"), std::string::npos);
    EXPECT_TRUE(trace_lines_with("/bin/sleep 7").empty());
}

TEST(BoundedCommandInto, BothStreamsShareOneDescriptorAndAHungProgramIsStopped) {
    testing::TempDir dir;
    const std::string path = dir / "out";
    // The descriptor is lent through get(), so this object still closes it.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.ok());
    auto status = run_bounded_command_into(
        "/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"}, 10, out.get());
    ASSERT_TRUE(status) << status.error().chain_text();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    // The order holds because both streams share one file offset. Two separate opens would each
    // start at 0 and overwrite each other.
    EXPECT_EQ(testing::read_file(path), "one\ntwo\nthree\n");

    testing::FakeClock clock;
    // The fake clock moves on by itself, so the 10 s limit passes without a real wait of that
    // length.
    clock.set_auto_advance(true);
    auto hung = run_bounded_command_into("/bin/sleep", {"31"}, 10, -1, clock);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().chain_text(), "/bin/sleep did not answer in 10 s");
    EXPECT_EQ(trace_lines_with("] /bin/sleep 31 did not answer in 10 s (").size(), 1u);
}

TEST(ProcessGone, DescribesOrSaysGone) {
    testing::FakeSystemInfo info;
    // The figures are state, bytes of memory and CPU milliseconds: 5 << 20 bytes print as 5 MB. A
    // state without a word of its own, such as D, is shown as Unknown with its letter.
    info.processes[10] = {'R', 5ull << 20, 120};
    info.processes[11] = {'D', 0, 0};
    info.processes[12] = {'Z', 0, 3};
    EXPECT_EQ(process_gone(10, info), "Run, 5 MB, cpu time 120 ms");
    EXPECT_EQ(process_gone(11, info), "Unknown(D), 0 MB, cpu time 0 ms");
    EXPECT_EQ(process_gone(12, info), "Zombie, 0 MB, cpu time 3 ms");
    EXPECT_EQ(process_gone(13, info), "gone");

    // A real child that was reaped is gone.
    platform::SpawnSpec spec;
    spec.program = "/bin/true";
    auto child = platform::system_launcher().spawn(spec);
    ASSERT_TRUE(child);
    const pid_t pid = (*child)->pid();
    // Until it is waited for, an exited child keeps its pid as a zombie and would still be
    // described.
    ASSERT_TRUE((*child)->wait());
    EXPECT_EQ(process_gone(pid), "gone");
    EXPECT_NE(process_gone(::getpid()), "gone");
}

}  // namespace
}  // namespace quil
