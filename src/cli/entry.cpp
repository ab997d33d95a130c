/*
 * Takes the raw arguments through parsing and conversion to a single command value, then hands
 * that value to the matching routine. The argc/argv overload prepares the argument copies, the
 * streams and the routines, and calls the other overload, which does the work. The routines come
 * in as a parameter, so the same path can run with substitutes. Argument copies are wiped along
 * the way, which fixes the order of some steps.
 */
#include "cli/entry.hpp"

#include <utility>
#include <variant>

#include "cli/arg_parser.hpp"
#include "cli/command_tree.hpp"
#include "cli/setting_args.hpp"
#include "platform/locked_memory.hpp"

namespace quil::cli {

namespace {

// Joins several lambdas into one callable, so std::visit picks the one that takes the current
// alternative. A command type without its own lambda does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets `Overloaded{...}` deduce the lambda types, which cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The child-process commands and dev-infer keep a trace only when their parent names the file.
void open_child_trace(const Routines& r, const EntryIo& io, std::string_view kind) {
    // An unset variable and an empty one both mean no trace.
    const auto path = io.env.get("QUIL_TRACE_FILE");
    if (path && !path->empty()) r.start_trace(*path, kind);
}

VoidResult run_in_foreground(RunArgs args, const Routines& r, const EntryIo& io) {
    // Done first, so a bad setting returns before any signal thread exists.
    QUIL_TRY(auto layer, apply_setting_args(std::move(args.settings), io.stdin_fd));
    StopSignal signal;
    // The receiver must be taken before the signal is moved into the thread.
    StopReceiver stop = signal.receiver();
    r.start_stop_signal_thread(std::move(signal));
    return r.run_service_process(std::move(layer), std::move(stop), false);
}

VoidResult service(ServiceAction action, const Routines& r, const EntryIo& io) {
    switch (action) {
        case ServiceAction::run:
            return r.start_service_command();
        case ServiceAction::start:
            return r.service_start();
        case ServiceAction::stop:
            return r.service_stop();
        case ServiceAction::restart:
            return r.restart_service();
        // The braces are needed because `text` is declared inside the case.
        case ServiceAction::status: {
            QUIL_TRY(auto text, r.service_status());
            io.out.write(text + "\n");
            return {};
        }
    }
    // The switch has no default, so this is reached only by a value outside the listed actions.
    return {};
}

// Takes the command by value, so the lambdas can move its arguments into the routines.
VoidResult dispatch(CliCommand command, const Routines& r, const EntryIo& io) {
    return std::visit(
        Overloaded{
            [&](Run& c) { return run_in_foreground(std::move(c.args), r, io); },
            [&](Service& c) { return service(c.action, r, io); },
            [&](Configure& c) { return r.run_configure(std::move(c.args), io.out); },
            [&](Status& c) { return r.print_status(c.json, io.out); },
            [&](Doctor& c) { return r.run_doctor(c.json, io.out); },
            [&](Reset& c) { return r.reset(c, io.out); },
            [&](Keys& c) { return r.keys(c.action, io.out); },
            [&](Update& c) { return r.run_update_command(std::move(c.action), io.out); },
            [&](DevInfer& c) {
                // The trace is opened before the routine starts, so that it covers the whole run.
                open_child_trace(r, io, "dev");
                return r.dev_infer(std::move(c), io.out);
            },
            [&](ProbeModel& c) {
                open_child_trace(r, io, "trial");
                return r.probe_model(std::move(c), io.out);
            },
            [&](UninstallCleanup&) { return r.uninstall_cleanup(io.out); },
            [&](RepairFolders&) { return r.repair_folders(io.out); },
            [&](Watchdog&) { return r.watchdog(io.out); },
            [&](Probe& c) {
                open_child_trace(r, io, "probe");
                return r.probe(std::move(c), io.out);
            },
            [&](ProbeLlama& c) {
                open_child_trace(r, io, "probe");
                return r.probe_llama(std::move(c), io.out);
            },
        },
        command);
}

// Wipes the parser's copies of the arguments, which may hold an operator key.
struct ScrubbedArgs {
    // A reference, so the destructor wipes the caller's own strings and not a copy of them.
    std::vector<std::string>& args;
    ~ScrubbedArgs() {
        for (std::string& a : args)
            platform::secure_zero(a.data(), a.size());
    }
};

}  // namespace

int run_cli(const std::vector<std::string>& argv, const Routines& routines, EntryIo io) {
    Command top = build_cli_command();
    auto parsed = parse_command_line(top, argv);
    // Help and version requests also arrive here, so this branch is not always an error; the exit
    // value itself chooses the stream and the status.
    if (!parsed) {
        (parsed.error().to_stderr() ? io.err : io.out).write(parsed.error().text);
        return parsed.error().status();
    }
    auto command = parse_command(*parsed);
    // Must follow parse_command, which reads the matches, and stands before the check so that a
    // failed conversion is wiped as well.
    parsed->scrub();
    if (!command) {
        const ParseExit e = render_conversion_error(command.error());
        io.err.write(e.text);
        return e.status();
    }
    auto result = dispatch(std::move(*command), routines, io);
    if (!result) {
        io.err.write("error: " + result.error().chain_text() + "\n");
        return 1;
    }
    return 0;
}

int run_cli(int argc, char** argv) {
    std::vector<std::string> args;
    // A negative count cast to size_t would be huge and make reserve throw. With the room
    // reserved, growth never moves the strings and leaves old bytes where the wipe cannot reach.
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    // Declared after `args`, so it is destroyed first, while the strings still exist.
    ScrubbedArgs scrub{args};
    // Descriptors 1 and 2 are standard output and standard error; the 0 below is standard input.
    FdOutput out(1);
    FdOutput err(2);
    return run_cli(args, build_routines(), EntryIo{out, err, 0, platform::process_environment()});
}

}  // namespace quil::cli
