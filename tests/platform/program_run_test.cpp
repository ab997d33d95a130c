// The program runner: how a child ends, what is kept of what it writes, what it is fed, the
// limit that takes its whole group, what it inherits, and that nothing is left behind.
#include "platform/program_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/faulty_launcher.hpp"
#include "fakes/noted_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/thread_census.hpp"
#include "platform/system_info.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::platform {
namespace {

using namespace std::chrono_literals;
using quil::testing::FakeClock;
using quil::testing::TempDir;
using quil::testing::read_file;

// Whether the process is gone from the process table (reaped, or never a zombie), waiting for
// a reaper of its own.
bool reaped_soon(pid_t pid) {
    return quil::testing::eventually([&] { return !system_info().process(pid); });
}

// Gone or a zombie: dead either way, whoever is its parent now.
bool dead_soon(pid_t pid) {
    return quil::testing::eventually([&] {
        const auto p = system_info().process(pid);
        return !p || p->state == 'Z';
    });
}

std::string wait_for_text(const std::string& path) {
    std::string text;
    (void)quil::testing::eventually([&] {
        std::ifstream(path) >> text;
        return !text.empty();
    });
    return text;
}

ProgramRun shell(std::string script) {
    ProgramRun run;
    run.program = "/bin/sh";
    run.args = {"-c", std::move(script)};
    return run;
}

std::string repeated(char c, std::size_t n) {
    return std::string(n, c);
}

TEST(RunProgram, EndingsCapsAndInput) {
    const auto capture = [](std::size_t bytes, Keep keep) {
        return OutputTarget::capture(bytes, keep);
    };
    const auto whole = capture(4 << 20, Keep::First);
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::optional<std::string> input;
        OutputTarget output, error;
        int exit_code;  // -1: ended by `signal`
        int signal;
        std::string out, err;
        bool out_cut, err_cut;
    } cases[] = {
        {"exit status and both streams, more than a pipe holds",
         "/bin/sh",
         {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; echo oops >&2; exit 3"},
         {},
         whole,
         whole,
         3,
         0,
         repeated('a', 1 << 20),
         "oops\n",
         false,
         false},
        {"arguments are never a shell line",
         "/bin/echo",
         {"$(id)", "a;b", "*"},
         {},
         whole,
         whole,
         0,
         0,
         "$(id) a;b *\n",
         "",
         false,
         false},
        {"death by a signal, what came before kept",
         "/bin/sh",
         {"-c", "echo before; kill -ABRT $$"},
         {},
         whole,
         whole,
         -1,
         SIGABRT,
         "before\n",
         "",
         false,
         false},
        {"the first part of the output",
         "/bin/sh",
         {"-c", "printf abcdefgh; echo kept >&2"},
         {},
         capture(4, Keep::First),
         whole,
         0,
         0,
         "abcd",
         "kept\n",
         true,
         false},
        {"the last lines of a flood of errors, the output apart",
         "/bin/sh",
         {"-c",
          "echo out; head -c 1048576 /dev/zero | tr '\\0' e >&2; echo >&2; echo 'last line' >&2"},
         {},
         whole,
         capture(16, Keep::Last),
         0,
         0,
         "out\n",
         "last line\n",
         false,
         true},
        {"an unfinished first line is not kept",
         "/bin/sh",
         {"-c", "printf 'one\\ntwo\\nthree\\nfour\\n'"},
         {},
         capture(10, Keep::Last),
         whole,
         0,
         0,
         "four\n",
         "",
         true,
         false},
        {"error discarded", "/bin/sh", {"-c", "echo out; echo err >&2"}, {}, whole,
         OutputTarget::discard(), 0, 0, "out\n", "", false, false},
        {"standard input fed, then closed", "/bin/cat", {}, "hello\nworld\n", whole, whole, 0, 0,
         "hello\nworld\n", "", false, false},
        {"more input than a pipe holds", "/usr/bin/wc", {"-c"}, repeated('i', 300 * 1024), whole,
         whole, 0, 0, "307200\n", "", false, false},
        {"input the child never reads", "/bin/sh", {"-c", "exit 0"}, repeated('i', 4 << 20),
         whole, whole, 0, 0, "", "", false, false},
        {"no input: the null device", "/bin/cat", {}, {}, whole, whole, 0, 0, "", "", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        run.program = c.program;
        run.args = c.args;
        run.input = c.input;
        run.output = c.output;
        run.error = c.error;
        run.limit = 60s;  // never reached: a child that waits for more input would fail the case
        pid_t started = 0;
        run.on_start = [&](pid_t pid) { started = pid; };
        auto end = run_program(run);
        ASSERT_TRUE(end) << end.error().chain_text();
        ASSERT_EQ(end->how, ProgramEnd::How::Exited);
        EXPECT_EQ(end->pid, started);
        if (c.exit_code >= 0) {
            ASSERT_TRUE(WIFEXITED(end->status)) << end->status;
            EXPECT_EQ(WEXITSTATUS(end->status), c.exit_code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(end->status)) << end->status;
            EXPECT_EQ(WTERMSIG(end->status), c.signal);
        }
        EXPECT_EQ(end->output, c.out);
        EXPECT_EQ(end->error, c.err);
        EXPECT_EQ(end->output_cut, c.out_cut);
        EXPECT_EQ(end->error_cut, c.err_cut);
        // Reaped by the call itself.
        EXPECT_FALSE(system_info().process(end->pid).has_value());
    }
}

TEST(RunProgram, InputReachesAChildWhoseOutputsAreDiscarded) {
    TempDir dir;
    const std::string copy = dir / "copy";
    ProgramRun run = shell("cat > " + copy);
    run.input = "fed\n";
    auto end = run_program(run);
    ASSERT_TRUE(end) << end.error().chain_text();
    ASSERT_EQ(end->how, ProgramEnd::How::Exited);
    EXPECT_EQ(read_file(copy), "fed\n");
}

TEST(RunProgram, AProgramThatDoesNotExistIsAFailure) {
    ProgramRun run;
    run.program = "/nonexistent/tool";
    bool started = false;
    run.on_start = [&](pid_t) { started = true; };
    auto end = run_program(run);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().os_error(), ENOENT);
    EXPECT_FALSE(started);
}

// The child starts a grandchild that holds the output pipe open and keeps running; time runs
// only once both are there. At the limit the group goes: the child is reaped, the grandchild
// dies, and the call does not wait for the pipe the grandchild held.
TEST(RunProgram, TheLimitKillsTheWholeGroupAndLeavesNoZombie) {
    TempDir dir;
    const std::string pids = dir / "pids";
    FakeClock clock;
    ProgramRun run = shell("sleep 600 & echo $$,$! > " + pids + "; wait");
    run.output = OutputTarget::capture(1024, Keep::Last);
    run.limit = 10s;
    run.on_poll = [&] {
        (void)wait_for_text(pids);
        clock.set_auto_advance(true);
    };
    pid_t at_limit = 0;
    run.on_limit = [&](pid_t pid) { at_limit = pid; };
    auto end = run_program(run, clock);
    ASSERT_TRUE(end) << end.error().chain_text();
    EXPECT_EQ(end->how, ProgramEnd::How::TimedOut);
    EXPECT_EQ(at_limit, end->pid);

    const std::string text = read_file(pids);
    const auto comma = text.find(',');
    ASSERT_NE(comma, std::string::npos) << text;
    const pid_t child = std::stoi(text.substr(0, comma));
    const pid_t grandchild = std::stoi(text.substr(comma + 1));
    EXPECT_EQ(child, end->pid);
    EXPECT_TRUE(reaped_soon(child));
    EXPECT_TRUE(dead_soon(grandchild));
}

TEST(RunProgram, TheLimitIsCountedOnTheInjectedClock) {
    // On a clock that jumps to each deadline, the program is killed on the first look past the
    // limit: exactly the limit is not yet over.
    FakeClock clock;
    clock.set_auto_advance(true);
    ProgramRun run;
    run.program = "/bin/sleep";
    run.args = {"30"};
    run.limit = 10s;
    run.poll = 20ms;
    const auto t0 = clock.steady_now();
    Clock::Duration elapsed{};
    run.on_limit = [&](pid_t) { elapsed = clock.steady_now() - t0; };
    auto end = run_program(run, clock);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, ProgramEnd::How::TimedOut);
    EXPECT_GT(elapsed, 10s);
    EXPECT_LE(elapsed, 10s + 20ms);
}

TEST(RunProgram, OutputHeldOpenByAnOrphanDoesNotStretchTheLimit) {
    // The orphan holds the output open until the test ends it: a reader that waited for the
    // end of the output would never answer.
    TempDir dir;
    const quil::testing::NotedSleep orphan(dir / "orphan");
    ProgramRun run = shell("echo early; " + orphan.in_background() + "; exit 0");
    run.output = OutputTarget::capture(1024, Keep::First);
    run.limit = 1s;
    run.read_up_to_limit = true;
    auto pending = std::async(std::launch::async, [&] { return run_program(run); });
    const bool answered = pending.wait_for(quil::testing::k_hang_deadline) == std::future_status::ready;
    orphan.end();
    ASSERT_TRUE(answered) << "the run waits for the output its orphan holds open";
    const auto end = pending.get();
    ASSERT_TRUE(end) << end.error().chain_text();
    EXPECT_EQ(end->how, ProgramEnd::How::Exited);
    EXPECT_EQ(end->output, "early\n");
}

TEST(RunProgram, AnOrphanHoldingThePipesKeepsNoThreadOrDescriptorOfTheCall) {
    // Each child ends at once and leaves an orphan in a session of its own, outside the group,
    // holding all three pipes and reading none: the runner must close its ends and end its
    // reading thread itself, also while it still has input to write.
    TempDir dir;
    std::vector<std::unique_ptr<quil::testing::NotedSleep>> orphans;
    const std::size_t threads_before = quil::testing::count_threads();
    const std::size_t descriptors_before = quil::testing::count_descriptors();
    for (int i = 0; i < 5; ++i) {
        const std::string note = dir / ("orphan-" + std::to_string(i));
        orphans.push_back(std::make_unique<quil::testing::NotedSleep>(note));
        ProgramRun run = shell("setsid sleep 600 & echo $! > '" + note + "'; echo hi");
        run.input = repeated('x', 1 << 20);
        run.output = OutputTarget::capture(1024, Keep::First);
        run.error = OutputTarget::capture(1024, Keep::First);
        auto end = run_program(run);
        ASSERT_TRUE(end) << end.error().chain_text();
        EXPECT_EQ(end->how, ProgramEnd::How::Exited);
        ASSERT_TRUE(orphans.back()->await_note());
    }
    EXPECT_EQ(quil::testing::count_threads(), threads_before);
    EXPECT_EQ(quil::testing::count_descriptors(), descriptors_before);
}

// A program that ends on the last look before its limit, while the end of its output is still
// on the way to the reader: the process has gone, the pipe still holds what it wrote.
class EndsBeforeItsOutputIsRead final : public ChildProcess {
  public:
    EndsBeforeItsOutputIsRead(FakeClock& clock, std::chrono::seconds limit)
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
        // Seen ended just past the limit (the look before was in time).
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
    FakeClock& m_clock;
    std::chrono::seconds m_limit;
    UniqueFd m_read_end, m_write_end;
    std::jthread m_writer;
};

class EndsBeforeItsOutputIsReadLauncher final : public ProcessLauncher {
  public:
    explicit EndsBeforeItsOutputIsReadLauncher(FakeClock& clock) : m_clock(clock) {}
    Result<std::unique_ptr<ChildProcess>> spawn(const SpawnSpec&) const override {
        std::unique_ptr<ChildProcess> child =
            std::make_unique<EndsBeforeItsOutputIsRead>(m_clock, 10s);
        return child;
    }

  private:
    FakeClock& m_clock;
};

TEST(RunProgram, AProgramEndingAtItsLimitIsReadToTheEnd) {
    FakeClock clock;
    EndsBeforeItsOutputIsReadLauncher launcher(clock);
    ProgramRun run;
    run.program = "/usr/bin/pmset";
    run.output = OutputTarget::capture(1024, Keep::First);
    run.limit = 10s;
    run.read_up_to_limit = true;
    auto end = run_program(run, clock, launcher);
    ASSERT_TRUE(end) << end.error().chain_text();
    EXPECT_EQ(end->how, ProgramEnd::How::Exited);
    EXPECT_EQ(end->output, "the whole answer\n");
}

TEST(RunProgram, AFailedWaitIsReported) {
    quil::testing::FailingWaitLauncher launcher;
    ProgramRun run;
    run.program = "/bin/sleep";
    run.args = {"7"};
    auto end = run_program(run, system_clock(), launcher);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, ProgramEnd::How::WaitFailed);
    ASSERT_TRUE(end->wait_error.has_value());
    EXPECT_EQ(end->wait_error->os_error(), ECHILD);
}

TEST(RunProgram, BothStreamsIntoOneDescriptorKeepTheirOrder) {
    TempDir dir;
    const std::string path = dir / "out";
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.ok());
    ProgramRun run = shell("echo one; echo two >&2; echo three; exit 3");
    run.output = OutputTarget::into(out.get());
    run.error = OutputTarget::into(out.get());
    auto end = run_program(run);
    ASSERT_TRUE(end) << end.error().chain_text();
    ASSERT_TRUE(WIFEXITED(end->status));
    EXPECT_EQ(WEXITSTATUS(end->status), 3);
    EXPECT_EQ(read_file(path), "one\ntwo\nthree\n");
}

// The child lists its own descriptors. One that this process opened without close-on-exec (as
// a library or another thread may) must not reach it; the two handed over arrive as 3 and 4 in
// the order given, whatever their numbers here.
TEST(RunProgram, TheChildGetsItsStreamsAndTheHandedDescriptorsOnly) {
    TempDir dir;
    const auto open_file = [&](const char* name, int flags) {
        return UniqueFd(::open((dir / name).c_str(), O_RDWR | O_CREAT | flags, 0600));
    };
    UniqueFd leaked = open_file("leaked", 0);
    UniqueFd first = open_file("first", O_CLOEXEC);
    UniqueFd second = open_file("second", O_CLOEXEC);
    ASSERT_TRUE(leaked.ok() && first.ok() && second.ok());

    ProgramRun run = shell("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done");
    run.output = OutputTarget::capture(64 << 10, Keep::First);
    run.handed_fds = {second.get(), first.get()};
    auto end = run_program(run);
    ASSERT_TRUE(end) << end.error().chain_text();
    std::set<std::string> lines;
    std::istringstream in(end->output);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_TRUE(lines.count("3 " + (dir / "second"))) << end->output;
    EXPECT_TRUE(lines.count("4 " + (dir / "first"))) << end->output;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("leaked"), std::string::npos) << end->output;
        const int fd = std::stoi(line);
        // The three streams, the two handed, and the folder the shell reads the list from.
        EXPECT_LE(fd, 5) << end->output;
    }
}

}  // namespace
}  // namespace quil::platform
