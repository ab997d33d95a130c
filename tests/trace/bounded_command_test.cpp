#include "trace/bounded_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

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

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::ProcessTraceEnvironment);

// Whether the process is gone from the process table (reaped, not a zombie), waiting up to 5 s.
bool reaped_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (!platform::system_info().process(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(BoundedCommand, ReturnsEverythingAProgramPrints) {
    // 1 MiB on standard output and some on standard error, more than a pipe holds.
    auto out = run_bounded_command(
        "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; echo oops >&2; exit 3"}, 10);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->stdout_bytes, std::string(1048576, 'a'));
    EXPECT_EQ(out->stderr_bytes, "oops\n");
    ASSERT_TRUE(WIFEXITED(out->status));
    EXPECT_EQ(WEXITSTATUS(out->status), 3);
}

TEST(BoundedCommand, ArgumentsAreNeverAShellLine) {
    auto out = run_bounded_command("/bin/echo", {"$(id)", "a;b", "*"}, 10);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "$(id) a;b *\n");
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

TEST(BoundedCommand, KilledProgramLeavesNoZombie) {
    testing::TempDir dir;
    const std::string pid_file = dir / "pid";
    auto out =
        run_bounded_command("/bin/sh", {"-c", "echo $$ > " + pid_file + "; exec sleep 30"}, 1);
    ASSERT_FALSE(out);
    const pid_t pid = std::stoi(testing::read_file(pid_file));
    // Killed and reaped: not even a zombie entry is left.
    EXPECT_TRUE(reaped_soon(pid));
}

TEST(BoundedCommand, ProgramThatClosesItsOutputAndRunsOn) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = run_bounded_command("/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"}, 1);
    EXPECT_FALSE(out);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(trace_lines_with("exec >&- 2>&-; sleep 30 did not answer in 1 s").size(), 1u);
}

TEST(BoundedCommand, OutputHeldOpenByAnOrphanDoesNotStretchTheLimit) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = run_bounded_command("/bin/sh", {"-c", "echo early; sleep 30 & exit 0"}, 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->stdout_bytes, "early\n");
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(trace_lines_with("echo early; sleep 30 & exit 0 did not answer").empty());
}

TEST(BoundedCommand, LimitIsCountedOnTheInjectedClock) {
    // On a clock that jumps to each deadline, the program is killed on the first poll past the
    // limit: exactly the limit is not yet over.
    testing::FakeClock clock;
    clock.set_auto_advance(true);
    const auto t0 = clock.steady_now();
    auto out = run_bounded_command("/bin/sleep", {"30"}, 10, clock);
    ASSERT_FALSE(out);
    const auto elapsed = clock.steady_now() - t0;
    EXPECT_GT(elapsed, 10s);
    EXPECT_LE(elapsed, 10s + 20ms);
}

// A program that ends on the last poll before its limit, while the end of its output is still
// on the way to the readers: the process has gone, the pipe still holds what it wrote.
class EndsBeforeItsOutputIsRead final : public platform::ChildProcess {
  public:
    EndsBeforeItsOutputIsRead(testing::FakeClock& clock, std::chrono::seconds limit)
        : m_clock(clock), m_limit(limit) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_read_end.reset(fds[0]);
        m_write_end.reset(fds[1]);
    }
    pid_t pid() const override { return -1; }
    UniqueFd take_stdin() override { return {}; }
    UniqueFd take_stdout() override { return std::move(m_read_end); }
    UniqueFd take_stderr() override { return {}; }
    Result<std::optional<int>> try_wait() override {
        // Seen ended just past the limit (the poll before was in time).
        m_clock.advance(m_limit + 10ms);
        m_writer = std::jthread([fd = std::move(m_write_end)] {
            std::this_thread::sleep_for(50ms);
            const std::string text = "the whole answer\n";
            EXPECT_EQ(::write(fd.get(), text.data(), text.size()),
                      static_cast<ssize_t>(text.size()));
        });
        return std::optional<int>(0);
    }
    Result<int> wait() override { return 0; }
    VoidResult kill(int) override { return {}; }

  private:
    testing::FakeClock& m_clock;
    std::chrono::seconds m_limit;
    UniqueFd m_read_end, m_write_end;
    std::jthread m_writer;
};

class EndsBeforeItsOutputIsReadLauncher final : public platform::ProcessLauncher {
  public:
    explicit EndsBeforeItsOutputIsReadLauncher(testing::FakeClock& clock) : m_clock(clock) {}
    Result<std::unique_ptr<platform::ChildProcess>> spawn(
        const platform::SpawnSpec&) const override {
        std::unique_ptr<platform::ChildProcess> child =
            std::make_unique<EndsBeforeItsOutputIsRead>(m_clock, 10s);
        return child;
    }

  private:
    testing::FakeClock& m_clock;
};

TEST(BoundedCommand, ProgramEndingAtItsLimitIsReadToTheEnd) {
    testing::FakeClock clock;
    EndsBeforeItsOutputIsReadLauncher launcher(clock);
    auto out = run_bounded_command("/usr/bin/pmset", {"-g", "batt"}, 10, clock, launcher);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->stdout_bytes, "the whole answer\n");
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
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.ok());
    auto status = run_bounded_command_into(
        "/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"}, 10, out.get());
    ASSERT_TRUE(status) << status.error().chain_text();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(testing::read_file(path), "one\ntwo\nthree\n");

    testing::FakeClock clock;
    clock.set_auto_advance(true);
    auto hung = run_bounded_command_into("/bin/sleep", {"31"}, 10, -1, clock);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().chain_text(), "/bin/sleep did not answer in 10 s");
    EXPECT_EQ(trace_lines_with("] /bin/sleep 31 did not answer in 10 s (").size(), 1u);
}

TEST(ProcessGone, DescribesOrSaysGone) {
    testing::FakeSystemInfo info;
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
    ASSERT_TRUE((*child)->wait());
    EXPECT_EQ(process_gone(pid), "gone");
    EXPECT_NE(process_gone(::getpid()), "gone");
}

}  // namespace
}  // namespace quil
