// Dispatch: each command reaches its routine, results and failures become output and exit
// statuses, child commands open their trace, and the run road reads the key and wires the stop
// signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_test_support.hpp"

namespace quil::testing {
namespace {

using namespace quil::cli;

// Records which routine ran; each succeeds unless told otherwise.
struct Recorder {
    // Names go in by order of call, and tests compare the whole list, so a second or repeated
    // routine fails them as surely as a missing one.
    std::vector<std::string> calls;
    // Path and kind of each opened trace, kept apart from calls so that opening a trace does not
    // disturb the comparison of routine names.
    std::vector<std::pair<std::string, std::string>> traces;
    // Stays empty until run_service_process runs, which lets a test tell a service that was never
    // reached from one given default settings.
    std::optional<Settings> layer;
    std::optional<bool> started_by_manager;

    // Starts from the unavailable set, so a routine not replaced here makes its command fail
    // instead of passing silently. The lambdas hold a pointer to this Recorder, which must
    // therefore stay in place and outlive the returned Routines.
    Routines routines() {
        Routines r = unavailable_routines();
        // Builds a recording routine for a given name. The inner lambda takes any arguments and
        // ignores them, so one helper fits routines of different signatures; it copies the name
        // because the outer parameter is gone by the time the routine runs.
        const auto note = [this](std::string name) {
            return [this, name](auto&&...) -> VoidResult {
                calls.push_back(name);
                return {};
            };
        };
        r.start_service_command = note("start_service_command");
        r.service_start = note("service_start");
        r.service_stop = note("service_stop");
        r.restart_service = note("restart_service");
        // The text ends without a line end on purpose: the one expected in the output has to come
        // from the dispatcher.
        r.service_status = [this]() -> Result<std::string> {
            calls.push_back("service_status");
            return std::string("ai.quillon.dudo.service\n\tstate = running");
        };
        // Recording the environment shows that the option's value arrived, not just that the
        // command was chosen; "-" stands for an option that was not given.
        r.run_configure = [this](ConfigureArgs a, Output&) -> VoidResult {
            calls.push_back(std::string("run_configure env=") +
                            a.settings.environment.value_or("-"));
            return {};
        };
        r.print_status = [this](bool json, Output&) -> VoidResult {
            calls.push_back(std::string("print_status json=") + (json ? "true" : "false"));
            return {};
        };
        r.run_doctor = [this](bool json, Output&) -> VoidResult {
            calls.push_back(std::string("run_doctor json=") + (json ? "true" : "false"));
            return {};
        };
        // Records the position of the chosen alternative: check is 0, apply 1, install-file 2 and
        // finish 3. Reordering the alternatives of UpdateAction changes the strings the dispatch
        // table expects.
        r.run_update_command = [this](UpdateAction a, Output&) -> VoidResult {
            calls.push_back("run_update_command " + std::to_string(a.index()));
            return {};
        };
        r.reset = [this](Reset a, Output&) -> VoidResult {
            calls.push_back(std::string("reset restart=") + (a.restart ? "true" : "false"));
            return {};
        };
        r.keys = [this](KeysAction a, Output&) -> VoidResult {
            calls.push_back(a == KeysAction::show ? "keys show" : "keys rotate");
            return {};
        };
        r.uninstall_cleanup = note("uninstall_cleanup");
        r.repair_folders = note("repair_folders");
        r.watchdog = note("watchdog");
        r.dev_infer = note("dev_infer");
        r.probe_model = note("probe_model");
        r.probe = note("probe");
        r.probe_llama = note("probe_llama");
        // Keeps what the run command handed over for later checks. The stop receiver is dropped
        // here; the stop signal has its own test with its own routine.
        r.run_service_process = [this](Settings l, StopReceiver, bool by_manager) -> VoidResult {
            calls.push_back("run_service_process");
            layer = std::move(l);
            started_by_manager = by_manager;
            return {};
        };
        // The kind arrives as a view, so it is copied into a string that stays valid after the
        // call.
        r.start_trace = [this](const std::string& path, std::string_view kind) {
            traces.emplace_back(path, std::string(kind));
        };
        return r;
    }
};

TEST(Dispatch, EachCommandReachesItsRoutine) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"run"}, "run_service_process"},
        {{"service", "run"}, "start_service_command"},
        {{"service", "start"}, "service_start"},
        {{"service", "stop"}, "service_stop"},
        {{"service", "restart"}, "restart_service"},
        {{"service", "status"}, "service_status"},
        {{"configure", "-e", "develop"}, "run_configure env=develop"},
        {{"status", "--json"}, "print_status json=true"},
        {{"doctor"}, "run_doctor json=false"},
        {{"reset", "--restart"}, "reset restart=true"},
        {{"keys", "show"}, "keys show"},
        {{"keys", "rotate"}, "keys rotate"},
        {{"update", "check"}, "run_update_command 0"},
        {{"update", "apply"}, "run_update_command 1"},
        {{"update", "install-file", "p"}, "run_update_command 2"},
        {{"update", "finish", "--installer-exit", "3"}, "run_update_command 3"},
        {{"dev-infer", "--dir", "d", "--task-type", "t", "--runtime-dir", "r"}, "dev_infer"},
        {{"probe-model", "--spec", "{}", "--variant", "cpu", "--runtime-dir", "r"}, "probe_model"},
        {{"uninstall-cleanup"}, "uninstall_cleanup"},
        {{"repair-folders"}, "repair_folders"},
        {{"probe", "--variant", "cpu", "--runtime-dir", "r"}, "probe"},
        {{"probe-llama", "--dir", "r"}, "probe_llama"},
    };
    // A fresh Recorder for each row keeps calls from one command out of the next row's comparison.
    for (const auto& [args, call] : cases) {
        Recorder rec;
        const CliRun r = run_cli(args, rec.routines());
        EXPECT_EQ(r.status, 0) << call << "\n" << r.err;
        EXPECT_EQ(rec.calls, std::vector<std::string>{call});
    }
}

TEST(Dispatch, ServiceStatusPrintsTheTextWithOneLineEnd) {
    Recorder rec;
    const CliRun r = run_cli({"service", "status"}, rec.routines());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ai.quillon.dudo.service\n\tstate = running\n");
    EXPECT_EQ(r.err, "");

    // These routines return no text, so the line end added for status must not show up as an empty
    // line here.
    for (const char* action : {"start", "stop", "restart"}) {
        const CliRun quiet = run_cli({"service", action}, rec.routines());
        EXPECT_EQ(quiet.out, "") << action;
    }
}

// A failing command prints one line: "error: " and the whole chain, outermost first; what it
// printed before failing stays on standard output.
TEST(Dispatch, FailureIsOneErrorLineWithItsChainAndStatus1) {
    // Only reset is replaced, so the failure under test can come from no other routine.
    Routines r = unavailable_routines();
    r.reset = [](Reset, Output& out) -> VoidResult {
        out.write("runtime state reset (nothing to remove)\n");
        // Contexts are added from the inside out, while the printed line reads from the outside
        // in: the last one added, "restart after reset", comes first after "error: ".
        return fail(Error::from_static("cannot restart the service")
                        .context("service-control start failed")
                        .context("restart after reset"));
    };
    const CliRun run = run_cli({"reset", "--restart"}, r);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "runtime state reset (nothing to remove)\n");
    EXPECT_EQ(
        run.err,
        "error: restart after reset: service-control start failed: cannot restart the service\n");
}

// A command whose routine is not part of a build fails and says so.
TEST(Dispatch, CommandsWithoutTheirRoutineFailClearly) {
    // The expected name is the full command path, so a subcommand reports "service restart" and
    // not just "restart".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"service", "restart"}, "service restart"},
        {{"status"}, "status"},
        {{"probe-llama", "--dir", "r"}, "probe-llama"},
    };
    for (const auto& [args, name] : cases) {
        const CliRun r = run_cli(args, unavailable_routines());
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "error: `" + name + "` is not available in this build\n");
    }
}

// The kind depends on the command, not on the variable: dev-infer opens "dev", probe-model
// "trial", and both probe commands "probe".
TEST(Dispatch, ChildCommandsOpenTheTraceTheirParentNames) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"dev-infer", "--dir", "d", "--task-type", "t", "--runtime-dir", "r"}, "dev"},
        {{"probe-model", "--spec", "{}", "--variant", "cpu", "--runtime-dir", "r"}, "trial"},
        {{"probe", "--variant", "cpu", "--runtime-dir", "r"}, "probe"},
        {{"probe-llama", "--dir", "r"}, "probe"},
    };
    const MapEnvironment named{{"QUIL_TRACE_FILE", "/var/log/q/trace.log"}};
    // A variable that is set but empty counts as no trace file.
    const MapEnvironment empty{{"QUIL_TRACE_FILE", ""}};
    for (const auto& [args, kind] : cases) {
        Recorder rec;
        (void)run_cli(args, rec.routines(), named);
        // Comparing the whole list also proves that the trace is opened exactly once per command.
        EXPECT_EQ(
            rec.traces,
            (std::vector<std::pair<std::string, std::string>>{{"/var/log/q/trace.log", kind}}));
        Recorder none;
        (void)run_cli(args, none.routines(), empty);
        EXPECT_TRUE(none.traces.empty()) << kind;
        // Having no trace to open must not keep the command itself from running.
        EXPECT_EQ(none.calls.size(), 1u);
    }
    // Other commands never look at the variable.
    Recorder rec;
    (void)run_cli({"watchdog"}, rec.routines(), named);
    (void)run_cli({"service", "run"}, rec.routines(), named);
    EXPECT_TRUE(rec.traces.empty());
}

// A standard input with fixed content. The write end is closed once the input is in, so a reader
// meets end of file after the last byte instead of waiting for more. The object owns the read end
// and must not be copied, since both copies would close the same descriptor.
class Pipe {
  public:
    // The input is written before anyone reads, so it has to fit in the pipe's buffer; a longer
    // one would block here forever.
    explicit Pipe(std::string_view input) {
        if (::pipe(m_fds) != 0) throw std::runtime_error("pipe");
        if (!input.empty()) {
            EXPECT_EQ(::write(m_fds[1], input.data(), input.size()),
                      static_cast<ssize_t>(input.size()));
        }
        ::close(m_fds[1]);
    }
    ~Pipe() { ::close(m_fds[0]); }
    [[nodiscard]] int read_end() const { return m_fds[0]; }
    [[nodiscard]] std::string rest() const {
        std::string out;
        char buf[64];
        ssize_t n = 0;
        while ((n = ::read(m_fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

  private:
    int m_fds[2]{-1, -1};
};

TEST(RunRoad, KeyGivenAsHyphenIsReadFromStandardInput) {
    Recorder rec;
    // The key is the first line without its surrounding white space: two spaces go from the front,
    // and a space, a tab and the carriage return from the end. The second line must not become
    // part of the key.
    Pipe in("  quil-key-abc \t\r\nnext line\n");
    const CliRun r = run_cli({"run", "-k", "-", "--project-id", "-"}, rec.routines(),
                             MapEnvironment{}, in.read_end());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(rec.layer);
    EXPECT_EQ(rec.layer->operator_key->view(), "quil-key-abc");
    // Only the key's "-" means standard input.
    EXPECT_EQ(rec.layer->project_id, "-");
    EXPECT_EQ(rec.started_by_manager, false);
    // A pipe is read in blocks, so what follows the key's line may be gone; from a file it is
    // left unread (setting_args_test).

    Recorder empty;
    Pipe nothing("");
    // End of file before any line is not an error: the key is then present but empty, and the
    // command still runs.
    ASSERT_EQ(run_cli({"run", "--operator-key", "-"}, empty.routines(), MapEnvironment{},
                      nothing.read_end())
                  .status,
              0);
    EXPECT_EQ(empty.layer->operator_key->view(), "");
}

TEST(RunRoad, UnreadableKeyEndsTheCommandBeforeTheService) {
    Recorder rec;
    // The byte 0xff cannot occur in valid UTF-8, so reading succeeds and decoding is what fails.
    Pipe in("quil-key-\xff\n");
    const CliRun r = run_cli({"run", "-k", "-"}, rec.routines(), MapEnvironment{}, in.read_end());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: stream did not contain valid UTF-8\n");
    // The key is read before the service routine is called, so a failed read leaves no call
    // behind.
    EXPECT_TRUE(rec.calls.empty());

    // Opening and closing gives a number that is a plausible descriptor but no longer refers to
    // anything. Nothing may open a file before the read, because the system hands out the lowest
    // free number again.
    const int closed = ::open("/dev/null", O_RDONLY);
    ::close(closed);
    const CliRun bad_fd = run_cli({"run", "-k", "-"}, rec.routines(), MapEnvironment{}, closed);
    EXPECT_EQ(bad_fd.status, 1);
    EXPECT_EQ(bad_fd.err, "error: Bad file descriptor (os error 9)\n");
}

// The service watches the receiving side of the very signal the stop-signal thread was given.
TEST(RunRoad, StopSignalReachesTheService) {
    Routines r = unavailable_routines();
    // Empty until the thread routine receives the sender. That routine has to be called before the
    // service routine, which dereferences this without a check.
    std::optional<StopSignal> held;
    r.start_stop_signal_thread = [&](StopSignal sender) { held = std::move(sender); };
    std::vector<bool> seen;
    r.run_service_process = [&](Settings, StopReceiver stop, bool) -> VoidResult {
        // Sampled before and after the send on the same thread, so no waiting is needed. The first
        // value, false, shows that the signal does not start out raised; the later two show that
        // the receiver and a token taken from it both see the stop.
        seen.push_back(stop.stop_requested());
        held->send();
        seen.push_back(stop.stop_requested());
        seen.push_back(stop.token().stop_requested());
        return {};
    };
    EXPECT_EQ(run_cli({"run"}, r).status, 0);
    EXPECT_EQ(seen, (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace quil::testing
