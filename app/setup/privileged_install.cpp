/*
 * Carries out the administrator part of an installation from the app's side and builds the shell
 * script for the root side. run_privileged_install opens the log, puts the key in a pipe, and
 * passes both descriptors to run_helper_elevated, which tries pkexec and may turn to sudo. Either
 * road ends in run_elevated, which collects standard error. The result marker in that text decides
 * whether the helper ran; outcome_from_marker then reads its status, while elevation_failure words
 * the cases where it did not run. The key pipe can be read only once, so a road that starts the
 * helper uses it up.
 */
#include "setup/privileged_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/fd_write.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"
#include "platform/child_process.hpp"
#include "supervise/package_install.hpp"
#include "supervise/service_control_tool.hpp"

namespace quil::app {

namespace {

constexpr std::string_view k_key_handoff = "The key could not be handed to the administrator step: ";
constexpr std::uint64_t k_error_text_limit = 1ull << 20;
// Leaves a double quote open that stamp_line closes. The date is taken by the shell when the line
// runs, not when the script is built.
constexpr std::string_view k_stamp_open = R"(echo "[$(date -u '+%Y-%m-%dT%H:%M:%SZ')] )";

// The text lands unescaped inside double quotes, so a $(...) in it is run by the shell. That is
// how service_probe's commands give fresh values at each stamp; text from outside must not be
// passed here.
std::string stamp_line(std::string_view text) {
    return std::string(k_stamp_open) + std::string(text) + "\" >&3\n";
}

// Returns shell text, not a result: the commands run where the script places them. Each `grep .`
// fails on empty input, which makes the `||` after it supply "not running" or "none".
std::string service_probe(const PrivilegedEnv& penv) {
    const std::string& control = penv.tools.path(platform::Tool::ServiceControl);
    const std::string& ps = penv.tools.path(platform::Tool::Ps);
    return "service: $(" + shell_quote(control) + " status " +
           std::string(supervise::k_service_unit) +
           " 2>/dev/null | grep -E '^[[:space:]]*(state|pid|runs|last exit code|last terminating "
           "signal) = ' | tr -s ' \\t\\n' ' ' | grep . || echo not running); processes: $(" +
           shell_quote(ps) + " axo pid=,stat=,etime=,command= | grep -E " +
           shell_quote("^ *[0-9]+ +[^ ]+ +[0-9:-]+ +" + penv.service_program + "( |$)") +
           " | cut -c1-110 | tr '\\n' ';' | grep . || echo none)";
}

// apt-get takes an argument for a file only when it begins with "/" or "./"; and pkexec starts
// its program in root's home folder, not in the app's working folder, so a package named
// relative to that folder is made absolute here.
std::string absolute_package_path(const std::string& package) {
    if (package.empty() || package.front() == '/') return package;
    std::error_code failed;
    const std::filesystem::path here = std::filesystem::current_path(failed);
    // Without a readable working folder the name is passed on as given, and the later step reports
    // the trouble.
    if (failed) return package;
    return (here / package).string();
}

bool is_executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// Whether sudo would run the helper's verb without asking for a password (no terminal to ask
// on): `sudo -n -l` names the command when it may run, and fails when a password is needed.
bool sudo_can_run(const std::string& sudo, const std::string& helper, const std::string& verb) {
    if (!is_executable(sudo)) return false;
    // With -1 for both descriptors the probe runs on the null device, so it cannot consume the key
    // meant for the real run.
    ElevatedRun probe = run_elevated(sudo, {"-n", "-l", helper, verb}, -1, -1);
    return probe.started && probe.status == 0;
}

// An empty string is not a number here, which makes names with a missing pid or counter fail the
// match in remove_stale_key_files.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// Blocks until the program closes its standard error and ends. A failed start leaves `started`
// false with the reason in start_error; an end by signal leaves status at -1.
ElevatedRun run_elevated(const std::string& road, std::vector<std::string> args, int stdin_fd,
                         int stdout_fd) {
    ElevatedRun run;
    platform::SpawnSpec launch;
    launch.program = road;
    launch.args = std::move(args);
    launch.stdin_mode = stdin_fd >= 0 ? platform::ChildStream::Given : platform::ChildStream::Null;
    launch.stdout_mode = stdout_fd >= 0 ? platform::ChildStream::Given : platform::ChildStream::Null;
    launch.stderr_mode = platform::ChildStream::Pipe;
    launch.given_fds[0] = stdin_fd;
    launch.given_fds[1] = stdout_fd;
    // Root gets what it is handed here and nothing else of the app's (its other files, pipes
    // and system handles).
    launch.only_standard_streams = true;
    auto child = platform::system_launcher().spawn(launch);
    if (!child) {
        run.start_error = child.error().chain_text();
        return run;
    }
    run.started = true;
    UniqueFd err = (*child)->take_stderr();
    // Reading comes before waiting: a child that fills the pipe would block on its write and never
    // exit if the app waited first. If reading fails, for instance past the limit, `text` stays
    // empty and no marker can be found.
    auto text = read_stream_to_end(err.get(), k_error_text_limit);
    err.reset();
    auto status = (*child)->wait();
    run.text = text ? lossy_utf8(*text) : std::string();
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    return run;
}

// Lines of only white space are skipped, so "a\n b \n\n" gives "b". A text without any content
// gives an empty string, which callers replace with a sentence of their own.
std::string last_line(std::string_view text) {
    std::string_view last;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!trim_text(line).empty()) last = trim_text(line);
    }
    return std::string(last);
}

Result<UniqueFd> key_pipe(std::string_view key) {
    int fds[2] = {-1, -1};
    // O_CLOEXEC matters for the writing end: a process that inherited it would keep the pipe open,
    // and the reader would never see the end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(error_from_string(std::strerror(errno)));
    UniqueFd read_end(fds[0]);
    // Closed when the function returns, so the reader gets the key's line and then end of file.
    UniqueFd write_end(fds[1]);
    std::string line(key);
    line.push_back('\n');
    // A key is far smaller than a pipe's buffer: the write never waits for a reader.
    auto wrote = write_all(write_end.get(), line);
    std::fill(line.begin(), line.end(), '\0');
    // EIO stands in when the error carries no system code, since strerror(0) would describe a
    // success.
    if (!wrote) return fail(error_from_string(std::strerror(wrote.error().os_error() ? wrote.error().os_error() : EIO)));
    return read_end;
}

std::size_t remove_stale_key_files(const std::string& folder) {
    // Holding the folder open and naming files relative to it keeps the listing, the check and the
    // removal on the same folder even if its path is changed meanwhile.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return 0;
    auto names = list_folder(dir.get());
    if (!names) return 0;
    constexpr std::string_view prefix = "quillon-edge-key-";
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        // Splits at the first dash: "812-3" passes as 812 and 3, while "812-3-4" leaves "3-4",
        // which is not all digits, and the file is kept.
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || !is_digits(rest.substr(0, dash)) ||
            !is_digits(rest.substr(dash + 1))) {
            continue;
        }
        struct stat st{};
        // Links are not followed, so a link with a matching name is itself removed and its target
        // stays.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) continue;
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

// The shell expands nothing between single quotes, so only the quote itself needs care: it's
// becomes 'it'\''s', and an empty string becomes '', still one argument.
std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

// The order is fixed: keep the key aside, install, store the key, then restart the service. Paths
// go through shell_quote as they are joined in, because the result is parsed by a shell.
std::string build_install_script(const std::string& log_path,
                                 const std::vector<std::string>& packages,
                                 const PrivilegedEnv& penv) {
    const std::string probe = service_probe(penv);
    std::string s;
    // The key is standard input: it is kept as descriptor 4 for `configure` alone.
    s += "exec 4<&0 </dev/null\n";
    // Set by the script itself, so date, grep, tr and the other bare names do not depend on the
    // caller's PATH.
    s += "PATH=/usr/bin:/bin:/usr/sbin:/sbin; export PATH\n";
    // No one answers a question while the package installs: its scripts take their defaults.
    s += "DEBIAN_FRONTEND=noninteractive; export DEBIAN_FRONTEND\n";
    // Used as text in messages and as the marker's content; log output goes through descriptor 3
    // and never opens this path.
    s += "LOG=" + shell_quote(lossy_utf8(log_path)) + "\n";
    // Shell function that runs its arguments after the first, with both output streams sent to the
    // log. On failure it saves $? before any other command replaces it, writes one sentence to
    // standard error for outcome_from_marker to pick up, and exits with the same code, so later
    // steps do not run.
    s += R"SH(step() { name="$1"; shift; echo "[$(date -u '+%Y-%m-%dT%H:%M:%SZ')] $name (as $(id -un))" >&3; "$@" >&3 2>&1 || { rc=$?; echo "[$(date -u '+%Y-%m-%dT%H:%M:%SZ')] $name FAILED, exit $rc" >&3; echo "$name failed (exit $rc). The setup log is at $LOG." >&2; exit $rc; }; })SH";
    s += "\n";
    s += stamp_line("before the install: " + probe);
    s += "FLAG=" + shell_quote(penv.marker_path) + "\n";
    // Set before the marker file is written, so the file also goes away when a step exits early.
    // The script's exit code is not changed by the trap.
    s += "trap 'rm -f \"$FLAG\"' EXIT\n";
    s += "echo \"$LOG\" > \"$FLAG\"\n";
    // apt-get resolves the packages' dependencies. Standard input is the null device: "-y"
    // answers its question, an administrator's changed configuration file is kept without a
    // question, and a package manager busy elsewhere (an automatic upgrade) is waited for. The
    // key's descriptor is closed for this step: the packages' scripts may start processes that
    // outlive the setup.
    s += "step 'install package' " + shell_quote(penv.tools.path(platform::Tool::AptGet)) +
         " install -y -o DPkg::Lock::Timeout=300 -o Dpkg::Options::=--force-confdef"
         " -o Dpkg::Options::=--force-confold";
    // All packages share one apt-get command, so it resolves them together.
    for (const auto& package : packages) s += " " + shell_quote(lossy_utf8(package));
    s += " 4<&-\n";
    // Removed here rather than left to the trap, so the marker exists only around the package step
    // and not while the key is stored.
    s += "rm -f \"$FLAG\"\n";
    s += stamp_line("after the package: " + probe);
    // The program path is quoted twice: the inner quoting is for the /bin/sh that step starts, the
    // outer one makes the whole command a single argument. The `<&4` is therefore applied by that
    // inner shell, and the key reaches `configure` as its standard input.
    s += "step 'store operator key' /bin/sh -c " +
         shell_quote(shell_quote(penv.configure_program) +
                     " configure --operator-key - --auto-env <&4") +
         "\n";
    // The key's handle is closed as soon as the key is stored.
    s += "exec 4<&-\n";
    s += "step 'start service' " + shell_quote(penv.service_program) + " service restart\n";
    s += stamp_line("after the start: " + probe);
    s += R"(echo "[$(date -u '+%Y-%m-%dT%H:%M:%SZ')] privileged steps done" >&3)";
    s += "\n";
    return s;
}

// Expects the words of a failed step, then the marker and a decimal status. With "install package
// failed (exit 100).\n__QUIL_RC=100" the number is 100 and the sentence before the marker becomes
// the failure text.
std::optional<InstallOutcome> outcome_from_marker(std::string_view text) {
    const auto at = text.find(k_result_marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = trim_text(text.substr(at + k_result_marker.size()));
    int status = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    // The whole remainder must be one number: "0 x" or nothing after the marker counts as no
    // result, not as success.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) {
        return InstallFailed{"the privileged part ended without a result"};
    }
    if (status == 0) return InstallDone{};
    std::string line = last_line(text.substr(0, at));
    if (line.empty()) line = "the installer returned an error (exit " + std::to_string(status) + ")";
    return InstallFailed{std::move(line)};
}

ElevatedRun run_sudo(const std::string& sudo, const std::string& helper,
                     const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
    std::vector<std::string> full = {"-n", helper};
    full.insert(full.end(), args.begin(), args.end());
    return run_elevated(sudo, std::move(full), stdin_fd, stdout_fd);
}

Elevation run_helper_elevated(const std::string& helper, const platform::ToolPaths& tools,
                              const std::vector<std::string>& args, int stdin_fd, int stdout_fd,
                              bool sudo_only) {
    Elevation e;
    const std::string verb = args.empty() ? std::string() : args.front();
    const std::string& sudo = tools.path(platform::Tool::Sudo);
    // Tries the sudo road, or gives `otherwise` when sudo would need a password. In that case road
    // and text keep what an earlier pkexec attempt left, so its words still reach the caller.
    auto by_sudo = [&](Elevation::End otherwise) {
        if (!sudo_can_run(sudo, helper, verb)) {
            e.end = otherwise;
            return e;
        }
        e.road = "sudo -n";
        ElevatedRun run = run_sudo(sudo, helper, args, stdin_fd, stdout_fd);
        if (!run.started) {
            e.end = Elevation::End::failed;
            e.text = "sudo could not run: " + run.start_error;
        } else if (run.text.find(k_result_marker) != std::string::npos) {
            e.end = Elevation::End::ran;
            e.text = std::move(run.text);
        } else {
            e.end = Elevation::End::failed;
            e.text = last_line(run.text);
            if (e.text.empty()) e.text = "sudo ended with exit status " + std::to_string(run.status);
        }
        return e;
    };
    if (sudo_only) return by_sudo(Elevation::End::failed);

    const std::string& pkexec = tools.path(platform::Tool::Pkexec);
    // Without pkexec no prompt can open, so sudo is the one road left to try.
    if (!is_executable(pkexec)) return by_sudo(Elevation::End::no_pkexec);
    e.road = "pkexec";
    std::vector<std::string> full = {"--disable-internal-agent", helper};
    full.insert(full.end(), args.begin(), args.end());
    ElevatedRun run = run_elevated(pkexec, std::move(full), stdin_fd, stdout_fd);
    if (!run.started) {
        // `end` keeps its initial value, failed, here and in the last branch below.
        e.text = "pkexec could not run: " + run.start_error;
        return e;
    }
    // Looked for before the exit status, so a helper that itself ends with 126 is not taken for a
    // dismissed prompt.
    if (run.text.find(k_result_marker) != std::string::npos) {
        e.end = Elevation::End::ran;
        e.text = std::move(run.text);
        return e;
    }
    e.text = last_line(run.text);
    // pkexec ends with 126 when the person dismisses the prompt. Sudo is not tried then, because
    // that would go ahead against a refusal.
    if (run.status == 126) {
        e.end = Elevation::End::cancelled;
    } else if (run.text.find("No authentication agent") != std::string::npos) {
        return by_sudo(Elevation::End::no_agent);
    } else if (run.text.find("Not authorized") != std::string::npos) {
        e.end = Elevation::End::not_authorized;
    } else if (e.text.empty()) {
        e.text = "pkexec ended with exit status " + std::to_string(run.status);
    }
    return e;
}

std::string elevation_failure(const Elevation& e) {
    switch (e.end) {
        case Elevation::End::ran:
        case Elevation::End::cancelled: return "";
        case Elevation::End::not_authorized:
            return "not authorized: the administrator password was not accepted, or this "
                   "account may not do this. Try again, or ask an administrator of this computer.";
        case Elevation::End::no_agent:
            return "no polkit authentication agent is running, so no password prompt can open. "
                   "Log in to a desktop session that starts one (most do), or start one such as "
                   "lxpolkit, and try again.";
        case Elevation::End::no_pkexec:
            return "pkexec is not installed, so no administrator password can be asked for. "
                   "Install it as root (apt-get install pkexec) and try again.";
        // Leaves the switch for the general sentence below, which needs road and text.
        case Elevation::End::failed: break;
    }
    return "the administrator step could not run (" + e.road + ": " + e.text + ")";
}

std::optional<std::string> app_package_beside(const std::string& node_package) {
    const auto slash = node_package.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : node_package.substr(0, slash + 1);
    const std::string name = node_package.substr(folder.size());
    // The underscore in the prefix keeps the app's own package from matching.
    // "/d/quillon-dudo_1.2_amd64.deb" leaves "1.2_amd64.deb" and leads to
    // "/d/quillon-dudo-app_1.2_amd64.deb".
    const std::string node_prefix = std::string(k_node_package_name) + "_";
    if (!name.starts_with(node_prefix) || !name.ends_with(".deb")) return std::nullopt;
    const std::string app = folder + std::string(k_app_package_name) + "_" + name.substr(node_prefix.size());
    struct stat st{};
    if (::stat(app.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return app;
}

// Everything that can fail without rights is done first, so the person is not asked for a password
// in vain.
InstallOutcome run_privileged_install(const std::string& package, std::string_view key,
                                      const PrivilegedEnv& penv) {
    const platform::Environment& env = *penv.env;
    const auto folder = ensure_app_log_folder(env);
    if (!folder) {
        return InstallFailed{std::string(k_key_handoff) + "the app's folder in your profile (" +
                             app_log_folder(env).value_or(app_folder_in_home("~")) +
                             ") could not be created"};
    }
    const std::string log_path = *folder + "/" + std::string(k_setup_log_name);
    UniqueFd log_fd(open_setup_log(log_path, true));
    if (!log_fd.ok()) {
        return InstallFailed{"The setup log (" + log_path + ") could not be opened: " +
                             std::strerror(errno)};
    }
    auto key_fd = key_pipe(key);
    if (!key_fd) return InstallFailed{std::string(k_key_handoff) + key_fd.error().plain_text()};

    std::vector<std::string> args = {"install", absolute_package_path(package)};
    // Uses args[1], already made absolute, so the companion's path is absolute too.
    if (auto app = app_package_beside(args[1])) {
        append_setup_log(log_path, "the app's package is installed with the node's: " + *app,
                         *penv.clock);
        args.push_back(*app);
    } else {
        append_setup_log(log_path, "no app package beside the node's: the node is installed alone",
                         *penv.clock);
    }

    const auto forced = env.get("QUIL_SETUP_AUTH");
    const bool sudo_only = forced && *forced == "sudo";
    if (sudo_only) {
        append_setup_log(log_path, "authorization through sudo -n (forced)", *penv.clock);
    } else {
        // Skipped on the forced sudo road, where -n means no prompt will open.
        std::this_thread::sleep_for(penv.prompt_delay);
    }
    const Elevation e =
        run_helper_elevated(penv.helper, penv.tools, args, key_fd->get(), log_fd.get(), sudo_only);
    if (e.road == "sudo -n" && !sudo_only) {
        append_setup_log(log_path, "pkexec could not ask for the password; sudo -n runs the setup",
                         *penv.clock);
    }
    switch (e.end) {
        case Elevation::End::ran: {
            // End::ran is set only after the marker was found in this same text, so an outcome is
            // expected here and the line below is a fallback.
            if (auto outcome = outcome_from_marker(e.text)) return *outcome;
            return InstallFailed{"the privileged part ended without a result"};
        }
        case Elevation::End::cancelled: return InstallCancelled{};
        default: break;
    }
    std::string why = elevation_failure(e);
    append_setup_log(log_path,
                     "administrator rights not obtained: " + why +
                         (e.text.empty() ? std::string() : " (" + e.road + " said: " + e.text + ")"),
                     *penv.clock);
    // The window shows it as a sentence of its own; a program's name keeps its spelling.
    if (!why.starts_with("pkexec")) why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    return InstallFailed{std::move(why)};
}

}  // namespace quil::app
