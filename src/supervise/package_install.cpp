#include "supervise/package_install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_write.hpp"
#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "base/version.hpp"
#include "config/work_folders.hpp"
#include "supervise/debian_installer.hpp"
#include "supervise/update_manifest.hpp"
#include "supervise/service_control_tool.hpp"
#include "supervise/update_store.hpp"
#include "trace/bounded_command.hpp"

namespace quil::supervise {

std::string updates_folder(const Paths& paths) {
    return updates_dir(paths);
}

Result<PrivateFolder> open_updates_folder(const Paths& paths,
                                          const platform::Accounts& accounts) {
    const std::string path = updates_folder(paths);
    return with_context(open_private_folder(path, accounts.effective_uid()),
                        [&] { return "cannot use the updates folder " + path; });
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        return fmt::format("signal: {}{}", WTERMSIG(wait_status),
                           WCOREDUMP(wait_status) ? " (core dumped)" : "");
    }
    return fmt::format("wait status: {}", wait_status);
}

namespace {

// The process named by the marker when it still runs (and is not this one).
std::optional<pid_t> marker_owner(const std::string& marker) {
    auto text = read_file_bytes(marker, 64, FollowLinks::No);
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    pid_t pid = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid == ::getpid()) return std::nullopt;
    if (::kill(pid, 0) == 0 || errno == EPERM) return pid;
    return std::nullopt;
}

void write_marker(const std::string& marker) {
    // Replaced, never followed: /run is root's, but a planted link must not redirect the write.
    (void)::unlink(marker.c_str());
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.ok()) (void)write_all(fd.get(), std::to_string(::getpid()));
}

bool runs_ok(const std::string& program, std::vector<std::string> args) {
    auto out = run_bounded_command(program, args, k_service_control_limit_seconds);
    return out && WIFEXITED(out->status) && WEXITSTATUS(out->status) == 0;
}

// Starts the service again when the failed installer left it stopped.
std::string service_note(const InstallEnv& env) {
    const std::string& control = env.tools.path(platform::Tool::ServiceControl);
    if (runs_ok(control, {"status", std::string(k_service_unit)})) {
        return "the service was still running";
    }
    const bool started = runs_ok(control, {"start", std::string(k_service_unit)});
    (void)runs_ok(control, {"start", std::string(k_watchdog_unit)});
    return started ? "the service was started again"
                   : "and the service could not be started again";
}

// The end of what a program wrote into `fd`, at most `k_tail` bytes: the installer's log, where
// apt-get and dpkg say why they failed, or apt-get's plan.
std::string log_tail(int fd, off_t k_tail = 64 * 1024) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    const off_t from = st.st_size > k_tail ? st.st_size - k_tail : 0;
    std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// apt-get's plan for the package, or none where apt-get is not installed or could not make one
// (the installation then fails the same way, with apt-get's reason). What it printed goes into
// the log before the installation's own output.
std::optional<InstallPlan> read_plan(const InstallEnv& env, const std::string& package_path,
                                     int log) {
    const auto call = plan_call(env.tools, package_path);
    if (!call) return std::nullopt;
    UniqueFd out(::memfd_create("apt-get-plan", MFD_CLOEXEC));
    if (!out.ok()) return std::nullopt;
    auto ran = run_bounded_command_into(call->program, call->args, k_plan_limit_seconds, out.get(),
                                        system_clock(), platform::system_launcher(),
                                        platform::system_info(), plan_environment());
    const std::string said = log_tail(out.get(), 16 << 20);
    if (log >= 0) (void)write_all(log, said);
    if (!ran || !WIFEXITED(*ran) || WEXITSTATUS(*ran) != 0) return std::nullopt;
    return read_install_plan(said);
}

}  // namespace

Result<std::string> install_package(const Paths& paths, std::string_view version,
                                    const std::string& package_path, bool remove_package,
                                    const InstallEnv& env) {
    if (const auto owner = marker_owner(env.marker_path)) {
        return fail(format_error("another installation is still running (process {})", *owner));
    }
    const std::string version_text(version);
    {
        records::UpdateInfo info = records::read_update_state(paths.public_dir);
        if (info.current.empty()) info.current = std::string(k_version);
        if (!info.checked_at) info.checked_at = now_rfc3339(env.clock);
        info.outcome = "installing";
        info.detail = "Installing " + version_text;
        info.latest = version_text;
        info.installing_since = now_rfc3339(env.clock);
        replace_update_record(paths.public_dir, info, env.accounts);
    }
    // The log lives with the downloads, where only root can write; without that folder the
    // installer runs without a log.
    auto folder = open_updates_folder(paths, env.accounts);
    const std::string log_path =
        join_path(folder ? folder->path : updates_folder(paths), k_install_log);
    UniqueFd log;
    if (folder) {
        (void)::unlinkat(folder->fd.get(), std::string(k_install_log).c_str(), 0);
        log.reset(::openat(folder->fd.get(), std::string(k_install_log).c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (log.ok()) (void)::fchmod(log.get(), 0644);
    }

    auto failed = [&](Error error) -> Result<std::string> {
        records::UpdateInfo info = records::read_update_state(paths.public_dir);
        info.outcome = "failed";
        info.installing_since.reset();
        info.detail = version_text + " could not be installed: " +
                      first_characters(error.chain_text(), 160);
        replace_update_record(paths.public_dir, info, env.accounts);
        return fail(std::move(error));
    };

    write_marker(env.marker_path);
    // Only a version older than the running one, which only a pinned version or an
    // administrator's own file brings, may move the node back.
    const MoveBack move_back =
        is_newer_version(k_version, version_text) ? MoveBack::Allowed : MoveBack::Refused;
    const std::optional<InstallPlan> plan = read_plan(env, package_path, log.get());
    if (plan) {
        if (const auto refusal = plan_refusal(*plan, move_back)) {
            (void)::unlink(env.marker_path.c_str());
            log.reset();
            if (remove_package) (void)::unlink(package_path.c_str());
            return failed(format_error(
                "{} \xe2\x80\x94 refused before dpkg ran; nothing was changed (installer log: {})",
                *refusal, log_path));
        }
    }
    const InstallerCall call = installer_call(env.tools, package_path, move_back);
    const std::string& installer = call.program;
    // One descriptor for both streams: the log keeps the order the installer wrote in, and an
    // installation cut short leaves what it had written.
    auto ran = run_bounded_command_into(installer, call.args, k_installer_limit_seconds, log.get(),
                                        system_clock(), platform::system_launcher(),
                                        platform::system_info(), installer_environment());
    (void)::unlink(env.marker_path.c_str());
    const std::string reason = ran ? installer_failure_reason(log_tail(log.get())) : std::string();
    log.reset();
    if (remove_package) (void)::unlink(package_path.c_str());

    if (!ran && ran.error().os_error() != 0) {
        return failed(Error::from_os(ran.error().os_error()).context("cannot run " + installer));
    }
    if (ran && WIFEXITED(*ran) && WEXITSTATUS(*ran) == 0) {
        records::UpdateInfo info = records::read_update_state(paths.public_dir);
        info.outcome = "installed";
        // What apt-get put in, where its plan said.
        const std::string packages = plan ? installed_packages_text(*plan) : std::string();
        info.detail = packages.empty()
                          ? fmt::format("Installed {}; the service restarts with it", version_text)
                          : fmt::format("Installed {} ({}); the service restarts with it",
                                        version_text, packages);
        info.installed_at = now_rfc3339(env.clock);
        info.installing_since.reset();
        info.latest.reset();
        replace_update_record(paths.public_dir, info, env.accounts);
        return "installed " + version_text;
    }
    // apt-get's or dpkg's own words for why, which update.json then shows.
    const std::string how =
        ran ? exit_status_text(*ran) + (reason.empty() ? "" : " (" + reason + ")")
            : fmt::format("did not end within {} s", k_installer_limit_seconds);
    return failed(format_error("package installer failed: {}; {} (installer log: {})", how,
                               service_note(env), log_path));
}

}  // namespace quil::supervise
