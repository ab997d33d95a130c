#include "setup/privileged_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "base/unique_fd.hpp"
#include "platform/child_process.hpp"
#include "supervise/package_install.hpp"
#include "supervise/service_control_tool.hpp"

namespace quil::app {

namespace {

constexpr std::string_view k_key_handoff = "The key could not be handed to the administrator step: ";
constexpr std::uint64_t k_error_text_limit = 1ull << 20;
constexpr std::string_view k_stamp_open = R"(echo "[$(date -u '+%Y-%m-%dT%H:%M:%SZ')] )";

std::string stamp_line(std::string_view text) {
    return std::string(k_stamp_open) + std::string(text) + "\" >&3\n";
}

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

// The runner keeps the log and the key as descriptors 3 and 4 and sends everything else, and the
// result marker after the script, to the pipe on its standard error.
constexpr std::string_view k_runner =
    R"(exec 3>&1 4<&0 1>&2; /bin/sh -c "$0" </dev/null; echo "__QUIL_RC=$?")";

ElevatedRun run_road(const std::string& program, std::vector<std::string> prefix,
                     const std::string& script, int key_fd, int log_fd) {
    prefix.insert(prefix.end(), {"/bin/sh", "-c", std::string(k_runner), script});
    return run_elevated(program, std::move(prefix), key_fd, log_fd);
}

bool is_executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// apt-get takes an argument for a file only when it begins with "/" or "./"; and pkexec starts
// its program in root's home folder, not in the app's working folder, so a package named
// relative to that folder is made absolute here.
std::string absolute_package_path(const std::string& package) {
    if (package.empty() || package.front() == '/') return package;
    std::error_code failed;
    const std::filesystem::path here = std::filesystem::current_path(failed);
    if (failed) return package;
    return (here / package).string();
}

std::string key_file_name(const Clock& clock) {
    const auto since = clock.system_now().time_since_epoch();
    long long nanos = 0;
    if (since.count() > 0) {
        nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
    }
    return "quillon-edge-key-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

}  // namespace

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
    auto text = read_stream_to_end(err.get(), k_error_text_limit);
    err.reset();
    auto status = (*child)->wait();
    run.text = text ? lossy_utf8(*text) : std::string();
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    return run;
}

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

KeyFile::KeyFile(KeyFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(std::move(other.m_path)) {
    other.m_path.clear();
}

KeyFile::~KeyFile() {
    if (!m_path.empty()) (void)::unlink(m_path.c_str());
}

Result<KeyFile> write_key_file(const std::string& folder, std::string_view key,
                               const Clock& clock) {
    const std::string path = folder + "/" + key_file_name(clock);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return fail(error_from_string(std::strerror(errno)));
    KeyFile file(std::move(fd), path);
    std::string line(key);
    line.push_back('\n');
    auto wrote = write_all(file.fd(), line);
    std::fill(line.begin(), line.end(), '\0');
    if (!wrote || ::lseek(file.fd(), 0, SEEK_SET) != 0) {
        const int e = wrote ? errno : wrote.error().os_error();
        return fail(error_from_string(std::strerror(e != 0 ? e : EIO)));
    }
    return file;
}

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

std::string build_install_script(const std::string& log_path, const std::string& package,
                                 const PrivilegedEnv& penv) {
    const std::string probe = service_probe(penv);
    std::string s;
    s += "PATH=/usr/bin:/bin:/usr/sbin:/sbin; export PATH\n";
    // No one answers a question while the package installs: its scripts take their defaults.
    s += "DEBIAN_FRONTEND=noninteractive; export DEBIAN_FRONTEND\n";
    s += "LOG=" + shell_quote(lossy_utf8(log_path)) + "\n";
    s += R"SH(step() { name="$1"; shift; echo "[$(date -u '+%Y-%m-%dT%H:%M:%SZ')] $name (as $(id -un))" >&3; "$@" >&3 2>&1 || { rc=$?; echo "[$(date -u '+%Y-%m-%dT%H:%M:%SZ')] $name FAILED, exit $rc" >&3; echo "$name failed (exit $rc). The setup log is at $LOG." >&2; exit $rc; }; })SH";
    s += "\n";
    s += stamp_line("before the install: " + probe);
    s += "FLAG=" + shell_quote(penv.marker_path) + "\n";
    s += "trap 'rm -f \"$FLAG\"' EXIT\n";
    s += "echo \"$LOG\" > \"$FLAG\"\n";
    // apt-get resolves the package's dependencies. Standard input is the null device: "-y"
    // answers its question, an administrator's changed configuration file is kept without a
    // question, and a package manager busy elsewhere (an automatic upgrade) is waited for. The
    // key's descriptor is closed for this step: the package's scripts may start processes that
    // outlive the setup.
    s += "step 'install package' " + shell_quote(penv.tools.path(platform::Tool::AptGet)) +
         " install -y -o DPkg::Lock::Timeout=300 -o Dpkg::Options::=--force-confdef"
         " -o Dpkg::Options::=--force-confold " +
         shell_quote(lossy_utf8(package)) + " 4<&-\n";
    s += "rm -f \"$FLAG\"\n";
    s += stamp_line("after the package: " + probe);
    s += "step 'store operator key' /bin/sh -c " +
         shell_quote(shell_quote(penv.configure_program) +
                     " configure --operator-key - --auto-env <&4") +
         "\n";
    // The key's handle is closed as soon as the key is stored; the app removes the file.
    s += "exec 4<&-\n";
    s += "step 'start service' " + shell_quote(penv.service_program) + " service restart\n";
    s += stamp_line("after the start: " + probe);
    s += R"(echo "[$(date -u '+%Y-%m-%dT%H:%M:%SZ')] privileged steps done" >&3)";
    s += "\n";
    // The public copy. The service account owns the public folder and may swap any name in it at
    // any moment, so root resolves the folder once (its working folder from then on) and never
    // looks a name up there twice: the copy is created exclusively without following a link,
    // gets its mode from the mask at creation, and is renamed into place; a name swapped in
    // between is only renamed, never written, read or given another mode.
    const std::string name(k_setup_log_name);
    s += "( cd -P -- " + shell_quote(penv.public_folder) + " && umask 022 && t=$(mktemp -u ." +
         name + ".XXXXXXXX) && { dd if=/proc/self/fd/3 of=\"$t\" conv=excl oflag=nofollow "
         "status=none && mv -fT -- \"$t\" " + name +
         " || { rm -f -- \"$t\"; false; }; } ) 2>/dev/null || true\n";
    return s;
}

std::optional<InstallOutcome> outcome_from_marker(std::string_view text) {
    const auto at = text.find(k_result_marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = trim_text(text.substr(at + k_result_marker.size()));
    int status = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) {
        return InstallFailed{"the privileged part ended without a result"};
    }
    if (status == 0) return InstallDone{};
    std::string line = last_line(text.substr(0, at));
    if (line.empty()) line = "the installer returned an error (exit " + std::to_string(status) + ")";
    return InstallFailed{std::move(line)};
}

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

    auto key_file = write_key_file(*folder, key, *penv.clock);
    if (!key_file) return InstallFailed{std::string(k_key_handoff) + key_file.error().plain_text()};
    UniqueFd log_fd(open_setup_log(log_path, true));
    if (!log_fd.ok()) {
        return InstallFailed{"The setup log (" + log_path + ") could not be opened: " +
                             std::strerror(errno)};
    }

    const std::string script = build_install_script(log_path, absolute_package_path(package), penv);
    if (script.find('\0') != std::string::npos) {
        return InstallFailed{"the privileged part cannot run a text with a NUL byte"};
    }

    const std::string& sudo = penv.tools.path(platform::Tool::Sudo);
    auto sudo_road = [&]() -> InstallOutcome {
        ElevatedRun run = run_road(sudo, {"-n"}, script, key_file->fd(), log_fd.get());
        if (!run.started) return InstallFailed{"sudo could not run: " + run.start_error};
        if (auto outcome = outcome_from_marker(run.text)) return *outcome;
        std::string text = last_line(run.text);
        if (text.empty()) text = "the installer returned an error";
        return InstallFailed{std::move(text)};
    };

    // QUIL_SETUP_AUTH=sudo goes straight to `sudo -n`, for a machine whose pkexec cannot ask.
    const auto forced = env.get("QUIL_SETUP_AUTH");
    if (forced && *forced == "sudo") {
        append_setup_log(log_path, "authorization through sudo -n (forced)", *penv.clock);
        return sudo_road();
    }

    std::this_thread::sleep_for(penv.prompt_delay);
    const std::string& pkexec = penv.tools.path(platform::Tool::Pkexec);
    std::string unavailable;
    if (!is_executable(pkexec)) {
        unavailable = "pkexec is not installed";
    } else {
        ElevatedRun run = run_road(pkexec, {}, script, key_file->fd(), log_fd.get());
        if (!run.started) {
            unavailable = "pkexec could not run: " + run.start_error;
        } else if (auto outcome = outcome_from_marker(run.text)) {
            return *outcome;
        } else if (run.status == 126) {
            return InstallCancelled{};
        } else if (run.status == 127 && run.text.find("Not authorized") != std::string::npos) {
            return InstallFailed{"The system did not accept that administrator name and password."};
        } else {
            unavailable = last_line(run.text);
            if (unavailable.empty()) unavailable = "pkexec exit " + std::to_string(run.status);
        }
    }
    append_setup_log(log_path,
                     "direct authorization unavailable (" + unavailable + "); using sudo -n",
                     *penv.clock);
    return sudo_road();
}

}  // namespace quil::app
