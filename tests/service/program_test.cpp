// The built program as the service: `run` from a terminal and `service run` as the service
// manager starts it (as root, with the real service account), each in a data folder of its own,
// stopped with SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "fakes/temp_dir.hpp"
#include "records/public_status.hpp"
#include "service/failed_start.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// The build passes in the path of the program as a macro. `Service::start` hands this path to
// execve, so the tests run the real binary and not code linked into the test.
const std::string k_program = QUIL_PROGRAM;
constexpr std::string_view k_key = "quil-key-0123456789abcdef";

// Returns a copy because getpwnam keeps its answer in static storage that a later call may
// overwrite. The copied uid and gid stay valid; the string pointers in the copy still refer to
// that storage.
std::optional<passwd> service_account() {
    const passwd* pw = ::getpwnam("_quillonedge");
    if (pw == nullptr) return std::nullopt;
    return *pw;
}

// A trace line's message: what follows "] ".
std::string message_of(const std::string& line) {
    // The first "] " ends the bracketed tag, so a later one inside the message is kept: "[service
    // 412 main] stop: [a] b" gives "stop: [a] b". A line without a tag comes back whole.
    const auto at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// The last message the process itself wrote: the liveness thread watches until the very end, so
// its periodic memory line may follow the process's last word.
std::string last_message(const std::string& trace) {
    const auto lines = split_lines(trace);
    // Walks backwards and skips just the periodic memory lines. A "memory [exit]" line still
    // counts as the process's own word, and a trace with nothing but periodic lines gives an empty
    // string.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string message = message_of(*it);
        if (!message.starts_with("memory [periodic]")) return message;
    }
    return {};
}

// One run of the program in a data folder of its own.
class Service {
  public:
    // Who the child is when the program starts. With `ServiceAccount` the child drops its rights
    // between fork and execve; with `Root` it keeps the identity of the test process, whatever
    // that is.
    enum class As { Root, ServiceAccount };

    explicit Service(const std::string& root) : m_root(root) {}
    ~Service() {
        // The guard matters: kill with pid -1 would signal every process the test may reach. The
        // waitpid after the SIGKILL keeps a test that failed early from leaving a zombie.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    [[nodiscard]] std::string data() const { return m_root + "/data"; }
    [[nodiscard]] std::string state() const { return data() + "/state"; }
    [[nodiscard]] std::string public_dir() const { return data() + "/public"; }
    [[nodiscard]] std::string trace() const { return read_file(public_dir() + "/trace.log"); }
    [[nodiscard]] std::string err() const {
        // Each start has its own numbered file, so after a second start this reads "err-2" and the
        // first run's errors cannot satisfy a check meant for the second.
        return read_file(m_root + "/err-" + std::to_string(m_runs));
    }
    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Starts the program and returns at once, without waiting for it to be ready. `m_pid` is
    // overwritten here, so an earlier run must have been reaped through `wait` before the same
    // object starts another. `env` is the child's whole environment: nothing is inherited from the
    // test process.
    void start(const std::vector<std::string>& args, std::vector<std::string> env = {},
               As as = As::Root) {
        ++m_runs;
        env.push_back("QUIL_DATA_DIR=" + data());
        env.push_back("QUIL_LOG_DIR=" + m_root + "/logs");
        env.push_back("QUIL_RUNTIME_DIR=" + m_root + "/runtime");
        // The start-up loads the inference runtime from there: the one the set-up laid out.
        std::error_code ec;
        // Errors are ignored on purpose here: on a second start with the same root the folder and
        // the link are already there, and creating the link again reports an error that does no
        // harm.
        std::filesystem::create_directories(m_root + "/runtime/cpu", ec);
        std::filesystem::create_symlink(QUIL_ORT_LIBRARY, m_root + "/runtime/cpu/libonnxruntime.so",
                                        ec);
        env.push_back("PATH=/usr/bin:/bin");
        // Registration goes to a loopback port where nothing listens: the run fails to register
        // and waits for its next attempt, and nothing leaves this machine.
        if (std::none_of(env.begin(), env.end(), [](const std::string& v) {
                // `rfind` with position 0 tests for a prefix. A caller that passes its own
                // registry address keeps it, and the default below is added only when there is
                // none.
                return v.rfind("QUIL_REGISTRY_URL=", 0) == 0;
            })) {
            env.push_back("QUIL_REGISTRY_URL=http://127.0.0.1:9");
        }
        const std::string out = m_root + "/out-" + std::to_string(m_runs);
        const std::string err = m_root + "/err-" + std::to_string(m_runs);
        // Looked up before the fork, so the child only has to use the result. An absent account
        // matters only when the run was asked to use it.
        const auto account = service_account();
        m_pid = ::fork();
        if (m_pid == 0) {
            // The output files are opened before the rights are dropped: the test's root folder
            // may be writable for its owner alone, and the descriptors stay usable after the
            // change of user.
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The child reports its own failures through distinct exit statuses: 126 when a file
            // cannot be opened, 125 when the account cannot be taken on, 127 when execve fails.
            // `wait` returns these numbers to the test.
            if (in < 0 || o < 0 || e < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (as == As::ServiceAccount) {
                // The order is forced: once setuid has given up root, the process may no longer
                // change its groups, so the supplementary groups and the gid go first. A missing
                // account ends the child before any of these calls.
                if (!account || ::setgroups(0, nullptr) != 0 || ::setgid(account->pw_gid) != 0 ||
                    ::setuid(account->pw_uid) != 0) {
                    ::_exit(125);
                }
            }
            // `argv` and `envp` hold borrowed pointers into `args` and `env`, which stay alive in
            // the child until execve replaces its memory. Both arrays must end in a null pointer.
            std::vector<char*> argv{const_cast<char*>("quillon-dudo")};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& v : env)
                envp.push_back(v.data());
            envp.push_back(nullptr);
            ::execve(k_program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }

    // Waits until `found` says yes about the trace; the limits here only bound a hang (the start-up
    // runs probe children of the program, which take seconds each on a busy machine).
    template <class F>
    bool trace_until(F&& found, std::chrono::seconds limit = testing::k_hang_deadline) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (found(trace())) return true;
            // The process may write its last lines after the read above and then end. Reading once
            // more after the exit is seen keeps those lines from being missed, and a run that died
            // early fails at once without using up the limit.
            if (exited()) return found(trace());
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool trace_has(std::string_view needle, std::chrono::seconds limit = testing::k_hang_deadline) const {
        return trace_until(
            [&](const std::string& t) { return t.find(needle) != std::string::npos; }, limit);
    }

    // The exit status, or -1 when it did not end in `limit` or ended by a signal.
    int stop_and_wait(std::chrono::seconds limit = testing::k_hang_deadline) {
        ::kill(m_pid, SIGTERM);
        // SIGTERM only asks for a stop; the exit status shows whether the program handled it. A
        // program killed by the signal itself gives -1, so a check for 0 also proves that the
        // signal was handled.
        return wait(limit);
    }
    int wait(std::chrono::seconds limit = testing::k_hang_deadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child still runs, so the loop can keep its
            // own deadline. A plain waitpid would block for as long as a hung program lives.
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                // Once reaped, the pid may be given to another process. Forgetting it here keeps
                // the destructor from killing a stranger.
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        // After a timeout `m_pid` is kept, so the destructor still kills and reaps the hung
        // program.
        return -1;
    }

  private:
    // Tells whether the child has ended while leaving its exit status for `wait` to collect. If
    // this reaped the child, the later waitpid would find nothing and the status would be lost.
    bool exited() const {
        // Without reaping: the zombie still has its /proc entry, with state Z.
        const std::string stat = read_file("/proc/" + std::to_string(m_pid) + "/stat");
        // The program name stands in parentheses and may itself contain one, so the last ")" is
        // the one that counts. In "412 (x) Z 1" it is at index 6 and the state letter at 8. An
        // empty text, with no entry to read, counts as ended.
        const auto close = stat.rfind(')');
        return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
    }

    std::string m_root;
    // Above 0 while a child is running or not yet reaped, and -1 before the first start and after
    // `wait` has collected it.
    pid_t m_pid = -1;
    int m_runs = 0;
};

// A temporary folder the service account may enter after the drop.
struct OpenTempDir : testing::TempDir {
    // Mode 0755 lets other accounts enter and list but not write, so a test that runs the program
    // as the service account must also hand over the folders the program writes to.
    OpenTempDir() { ::chmod(path().c_str(), 0755); }
};

// The uid of a running process.
uid_t uid_of(pid_t pid) {
    for (const auto& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/status"))) {
        // The line lists several ids and the first is the real uid. `stoul` skips the tab after
        // "Uid:" and stops at the next one, so "Uid:", tab, "999", tab, "999" gives 999.
        if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    return static_cast<uid_t>(-1);
}

// Empty as long as the status file cannot be read as a status, which is normal shortly after a
// start. Callers therefore poll it instead of expecting it at once.
std::optional<records::PublicStatus> public_status(const Service& s) {
    auto status = records::read_public_status(read_file(s.public_dir() + "/status.json"));
    if (!status) return std::nullopt;
    return std::move(*status);
}

// The texts must equal the trace's step names, and their order is the order the test demands. A
// step that is added, renamed or moved in the start-up must be changed here as well if it is one
// of these.
const std::vector<std::string> k_terminal_steps = {
    "identity and device key: load or create",
    "work folder: empty and create",
    "system: meets the minimum requirements",
    "hardware: detect",
    "hardware: 2 s speed test",
    "accelerator: probe (separate processes)",
    "llama.cpp: find a usable GPU (separate processes)",
    "inference runtime: load",
};

// Covers a whole terminal run. "register: failed" is the signal to begin checking, because
// registration is attempted after the start-up steps and fails against the closed port.
TEST(Program, RunTracesEveryStepHandsOverAndEndsCleanlyOnSigterm) {
    OpenTempDir dir;
    Service service(dir.path());
    service.start({"run"}, {"QUIL_OPERATOR_KEY=" + std::string(k_key)});
    ASSERT_TRUE(service.trace_has("register: failed"))
        << service.trace() << service.err();

    const auto lines = split_lines(service.trace());
    ASSERT_FALSE(lines.empty());
    // The back-reference \1 requires the pid in the line's tag to be the same number as the pid in
    // the message, so a first line with two different pids fails.
    EXPECT_TRUE(std::regex_search(
        lines[0],
        std::regex(
            R"(\[service (\d+) main\] ==== service process starts: version 0\.7\.5, pid \1, parent pid \d+$)")))
        << lines[0];
    std::vector<std::string> messages;
    for (const auto& l : lines)
        messages.push_back(message_of(l));
    // Each step starts and is done before the next one starts.
    std::size_t at = 0;
    // Moves the shared index `at` forward to the next match and never back. Since every search
    // begins where the last one stopped, a step that is done before it starts, or that starts too
    // early, is not found.
    const auto find_from = [&](auto&& matches) {
        while (at < messages.size() && !matches(messages[at]))
            ++at;
        return at < messages.size();
    };
    for (const auto& step : k_terminal_steps) {
        ASSERT_TRUE(find_from([&](const std::string& m) { return m == step + ": start"; })) << step;
        ASSERT_TRUE(find_from([&](const std::string& m) {
            // The step's name becomes part of a pattern, so its parentheses and dots are escaped
            // first: "llama.cpp: find a usable GPU (separate processes)" turns into "llama\.cpp:
            // find a usable GPU \(separate processes\)". Only the milliseconds may vary.
            return std::regex_match(
                m, std::regex(std::regex_replace(step, std::regex(R"([().])"), R"(\$&)") +
                              ": done in \\d+ ms"));
        })) << step;
    }
    while (at < messages.size() && messages[at] != "start-up checks done; the device loop begins")
        ++at;
    EXPECT_LT(at, messages.size()) << "hand-over line after the last step";
    EXPECT_EQ(service.trace().find("privileges:"), std::string::npos);

    EXPECT_EQ(service.stop_and_wait(), 0);
    const auto after = split_lines(service.trace());
    std::vector<std::string> tail;
    for (const auto& l : after)
        tail.push_back(message_of(l));
    // Beginnings of lines, in the order they must appear; some lines go on with a measured value.
    // Other lines may stand between them, since the search below only requires the order.
    const std::vector<std::string> closing = {
        "a stop request (SIGTERM, from the service manager) arrived; open steps: []",
        "stop: unloading the models",
        "stop: models unloaded in ",
        "stop: clean shutdown recorded",
        "memory [exit]: ",
        "the service process ends (normal return)"};
    std::size_t from = 0;
    for (const auto& c : closing) {
        while (from < tail.size() && tail[from].rfind(c, 0) != 0)
            ++from;
        EXPECT_LT(from, tail.size()) << c;
    }
    EXPECT_EQ(last_message(service.trace()), "the service process ends (normal return)");
}

TEST(Program, ServiceWaitsForTheOperatorKeyAndGoesOnWhenItIsStored) {
    const auto account = service_account();
    if (::geteuid() != 0 || !account) GTEST_SKIP() << "needs root and the _quillonedge account";
    OpenTempDir dir;
    Service service(dir.path());
    service.start({"service", "run"});
    ASSERT_TRUE(service.trace_has(
        "no operator key is configured yet: waiting for one (checked every 15 s)"))
        << service.trace();
    const auto deadline = std::chrono::steady_clock::now() + testing::k_hang_deadline;
    // The trace line can be there before the status file is, so the status gets a deadline of its
    // own.
    while (!public_status(service) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const auto status = public_status(service);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "needs_key");
    EXPECT_EQ(status->activity, "Waiting for the operator key");
    EXPECT_EQ(service.err().rfind("waiting for configuration: no operator key configured", 0), 0u)
        << service.err();

    std::filesystem::create_directories(service.data() + "/secrets");
    ::chmod((service.data() + "/secrets").c_str(), 0700);
    write_file(service.data() + "/secrets/operator.key", k_key);
    // The key is polled every 15 s; the wait below only bounds a hang on a busy machine.
    ASSERT_TRUE(service.trace_has("privileges: become the service account: done in"))
        << service.trace();
    ASSERT_TRUE(service.trace_has("register: failed")) << service.trace();
    // Checked while the program still runs, because /proc shows the uid of a live process. It
    // started as root, so the account's uid here proves that the drop really took place.
    EXPECT_EQ(uid_of(service.pid()), account->pw_uid);
    EXPECT_NE(service.trace().find("folders: hand back what an administrator's run left: done in"),
              std::string::npos);

    EXPECT_EQ(service.stop_and_wait(), 0);
    EXPECT_EQ(last_message(service.trace()), "the service process ends (normal return)");
    // Waiting for a key is not a failed start, so no failure record may be left that would count
    // against the next one.
    EXPECT_FALSE(std::filesystem::exists(service.state() + "/startup-failures.json"));
}

// How soon the stop is seen (before the next look for the key) is shown on a clock the test
// moves, by SettingsWait.StopBeforeOrDuringTheWait; here, that the real program ends cleanly.
TEST(Program, SigtermWhileWaitingForTheKeyEndsCleanly) {
    OpenTempDir dir;
    Service service(dir.path());
    service.start({"service", "run"});
    ASSERT_TRUE(service.trace_has("waiting for one (checked every 15 s)")) << service.trace();
    EXPECT_EQ(service.stop_and_wait(), 0);
    const std::string trace = service.trace();
    EXPECT_NE(trace.find("a stop request (SIGTERM, from the service manager) arrived"),
              std::string::npos);
    // A stop during the wait for the key leaves without the closing line that a full run writes,
    // so the clean end is shown by exit status 0 and by the absence of a failure record.
    EXPECT_EQ(trace.find("the service process ends"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(service.state() + "/startup-failures.json"));
}

TEST(Program, BrokenConfigUnderTheServiceAccountIsCountedAndWaitedOut) {
    const auto account = service_account();
    if (::geteuid() != 0 || !account) GTEST_SKIP() << "needs root and the _quillonedge account";
    OpenTempDir dir;
    Service service(dir.path());
    // The folders an earlier start left, owned by the account that runs now.
    std::filesystem::create_directories(service.state());
    for (const auto& p : {service.data(), service.state()}) {
        // The test makes these folders as root, while the program runs as the service account from
        // its first instruction and could not write its status or failure record into them
        // otherwise.
        ASSERT_EQ(::chown(p.c_str(), account->pw_uid, account->pw_gid), 0);
    }
    write_file(service.data() + "/config.toml", "bogus_key = 1\n");

    // Both rounds share one data folder, so the second start finds the record of the first: the
    // count goes from 1 to 2 and the wait from 30 s to 60 s.
    for (std::uint32_t count : {1u, 2u}) {
        service.start({"service", "run"}, {}, Service::As::ServiceAccount);
        const std::string wait = count == 1 ? "30 s" : "60 s";
        ASSERT_TRUE(service.trace_has("the process waits " + wait + " and then ends"))
            << service.trace();
        // The status comes right after the wait line.
        const auto deadline = std::chrono::steady_clock::now() + testing::k_hang_deadline;
        // In the second round the file still says "stopped" from the first, so the loop must wait
        // for "failed" and not just for any readable status.
        while ((!public_status(service) || public_status(service)->state != "failed") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const auto record =
            read_failed_start_record(read_file(service.state() + "/startup-failures.json"));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->count, count);
        EXPECT_EQ(record->step, "settings");
        auto status = public_status(service);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, "failed");
        EXPECT_EQ(status->activity.rfind("Its settings could not be read: invalid config file ", 0),
                  0u);
        EXPECT_EQ(status->hint.rfind("It tries again by itself in ", 0), 0u) << status->hint;
        EXPECT_NE(
            read_file(service.public_dir() + "/activity.log").find("state: failed (settings)"),
            std::string::npos);

        // The program is still in its wait of 30 or 60 s. A stop request cuts that short and ends
        // with 0, but it must not clear the failure count, which the next round expects to have
        // grown.
        EXPECT_EQ(service.stop_and_wait(), 0);
        status = public_status(service);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, "stopped");
        EXPECT_EQ(status->hint, "Press Start to try again.");
    }
    EXPECT_NE(service.trace().find(
                  "start-up failed (2 failed starts in a row): Its settings could not be read"),
              std::string::npos);
}

TEST(Program, RunWithABrokenConfigFailsAtOnce) {
    OpenTempDir dir;
    Service service(dir.path());
    std::filesystem::create_directories(service.public_dir());
    write_file(service.data() + "/config.toml", "bogus_key = 1\n");
    // A previous failed status that is a link is not looked at.
    write_file(dir / "planted.json",
               R"({"phase":"failed","activity":"planted","environment":"","recent":[]})");
    std::filesystem::create_symlink(dir / "planted.json", service.public_dir() + "/status.json");

    service.start({"run"}, {"QUIL_OPERATOR_KEY=" + std::string(k_key)});
    // Started from a terminal, the program reports the error and ends with 1 by itself: no signal
    // is sent, there is no wait, and the checks below expect neither a promise to try again nor a
    // failure record.
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.err().rfind("error: its settings could not be read: invalid config file ", 0),
              0u)
        << service.err();
    const std::string trace = service.trace();
    EXPECT_NE(trace.find("] start-up failed: Its settings could not be read: invalid config file "),
              std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("tries again"), std::string::npos);
    // The status path was a link to this file. Its unchanged content shows that the program did
    // not write through the link.
    EXPECT_EQ(read_file(dir / "planted.json"),
              R"({"phase":"failed","activity":"planted","environment":"","recent":[]})");
    EXPECT_FALSE(std::filesystem::exists(service.state() + "/startup-failures.json"));
}

TEST(Program, ASecondServiceOnTheSameDataFolderRefusesAndNamesTheFirst) {
    OpenTempDir dir;
    Service first(dir.path());
    first.start({"run"}, {"QUIL_OPERATOR_KEY=" + std::string(k_key)});
    ASSERT_TRUE(first.trace_has("register: failed")) << first.trace() << first.err();
    // A start empties the work folder. This marker shows whether a refused second service stopped
    // before it got that far.
    write_file(first.state() + "/work/in-use", "the first service's");

    // The same data folder, reached through a link of root's.
    std::filesystem::create_directories(dir / "second");
    // The two services see different path texts for the same folder, so the refusal cannot rest on
    // comparing paths.
    std::filesystem::create_directory_symlink(first.data(), dir / "second/data");
    Service second(dir / "second");
    for (const auto& args :
         {std::vector<std::string>{"run"}, std::vector<std::string>{"service", "run"}}) {
        second.start(args, {"QUIL_OPERATOR_KEY=" + std::string(k_key)});
        EXPECT_EQ(second.wait(), 1);
        // The message gives the pid of the first service but the path as the second one was told
        // it, through the link.
        EXPECT_EQ(second.err(),
                  "error: another service process (pid " + std::to_string(first.pid()) +
                      ") is already running with the state folder " + second.state() + "\n");
    }
    EXPECT_EQ(read_file(first.state() + "/work/in-use"), "the first service's");
    EXPECT_EQ(first.stop_and_wait(), 0);
}

TEST(Program, StartsWithoutTraceWhenThePublicFolderIsAPlainFile) {
    OpenTempDir dir;
    Service service(dir.path());
    std::filesystem::create_directories(service.data());
    write_file(service.public_dir(), "not a folder");
    service.start({"run"}, {"QUIL_OPERATOR_KEY=" + std::string(k_key)});
    const std::string log = dir / "logs/quillon-dudo.log";
    const auto deadline = std::chrono::steady_clock::now() + testing::k_hang_deadline;
    // With a plain file in place of the public folder there can be no trace.log to watch, so
    // progress is read from the ordinary log instead.
    while (read_file(log).find("accelerator selected") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(read_file(log).find("public status folder unavailable: "), std::string::npos)
        << read_file(log);
    EXPECT_EQ(service.stop_and_wait(), 0);
    EXPECT_EQ(read_file(service.public_dir()), "not a folder");
    // The version file shows that the start-up went on to use the state folder although the public
    // folder was unavailable.
    EXPECT_EQ(read_file(service.state() + "/version"), "0.7.5");
}

}  // namespace
}  // namespace quil
