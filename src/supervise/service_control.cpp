#include "supervise/service_control.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fd_write.hpp"
#include "base/text.hpp"
#include "supervise/package_install.hpp"
#include "trace/bounded_command.hpp"
#include "trace/trace.hpp"

namespace quil::supervise {

using namespace std::chrono_literals;

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

void note(const ServiceControlEnv& env, std::string_view text) {
    const std::string line = restart_note_line(env.clock, text);
    if (env.note_line) {
        env.note_line(line);
    } else {
        (void)write_all(STDERR_FILENO, line);
    }
}

void sleep_for(const ServiceControlEnv& env, Clock::Duration d) {
    env.clock.wait_for(d, std::stop_token());
}

std::optional<pid_t> read_pid(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::int32_t pid = 0;
    const char* end = value->data() + value->size();
    const auto [p, ec] = std::from_chars(value->data(), end, pid);
    if (ec != std::errc() || p != end) return std::nullopt;
    return pid;
}

}  // namespace

Result<CommandOutput> launchctl_command(const platform::ToolPaths& tools,
                                        const std::vector<std::string>& args) {
    return run_bounded_command(tools.path(platform::Tool::Launchctl), args,
                               k_launchctl_limit_seconds);
}

std::string restart_note_line(const Clock& clock, std::string_view text) {
    return fmt::format("[{}] service restart: {}\n", utc_millis_text(clock.system_now()), text);
}

Result<std::string> run_launchctl(const std::vector<std::string>& args,
                                  const ServiceControlEnv& env) {
    const std::string& program = env.tools.path(platform::Tool::Launchctl);
    auto ran = launchctl_command(env.tools, args);
    if (!ran) {
        if (ran.error().os_error() != 0) {
            return fail(Error::from_os(ran.error().os_error()).context("cannot run " + program));
        }
        return fail(format_error("{} {} failed: {}", program, joined(args),
                                 ran.error().chain_text()));
    }
    std::string text = lossy_utf8(ran->stdout_bytes) + lossy_utf8(ran->stderr_bytes);
    if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
        return fail(format_error("{} {} failed: {}", program, joined(args), trim_text(text)));
    }
    return text;
}

VoidResult launchctl_kill_term(const ServiceControlEnv& env) {
    auto r = run_launchctl({"kill", "TERM", std::string(k_service_target)}, env);
    if (!r) return fail(std::move(r).error());
    return {};
}

VoidResult launchctl_kickstart(const ServiceControlEnv& env) {
    auto r = run_launchctl({"kickstart", "-k", std::string(k_service_target)}, env);
    if (!r) return fail(std::move(r).error());
    return {};
}

Result<std::string> launchctl_print(const ServiceControlEnv& env) {
    return run_launchctl({"print", std::string(k_service_target)}, env);
}

std::optional<std::string> print_pid_value(std::string_view print_output) {
    while (!print_output.empty()) {
        const auto nl = print_output.find('\n');
        const std::string_view line = trim_text(print_output.substr(0, nl));
        if (starts_with(line, "pid = ")) return std::string(trim_text(line.substr(6)));
        if (nl == std::string_view::npos) break;
        print_output.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

VoidResult restart_service(const ServiceControlEnv& env) {
    // 1. What runs now.
    std::optional<pid_t> old_pid;
    if (auto printed = launchctl_print(env); !printed) {
        note(env, "no service is loaded");
    } else {
        const auto value = print_pid_value(*printed);
        old_pid = read_pid(value);
        note(env, fmt::format("a service is loaded (pid {})", value.value_or("none")));
    }

    // 2. Stop.
    if (auto stopped = run_launchctl({"bootout", std::string(k_service_target)}, env); stopped) {
        note(env, "stop requested: accepted");
    } else {
        const std::string chain = stopped.error().chain_text();
        std::string_view last = trim_end(chain);
        if (const auto nl = last.rfind('\n'); nl != std::string_view::npos) {
            last = last.substr(nl + 1);
        }
        note(env, fmt::format("stop requested: launchctl answered: {}", trim_text(last)));
    }

    // 3. Wait until the old service is gone: launchd must have let go of the job, and the old
    // process must have ended, or the new one may meet it (its lock, its port, its files).
    const auto start = env.clock.steady_now();
    auto is_loaded = [&] { return launchctl_print(env).has_value(); };
    auto old_exists = [&] { return old_pid && *old_pid > 0 && env.process_exists(*old_pid); };
    std::string state;
    for (int check = 1; check <= 70; ++check) {
        if (!is_loaded() && !old_exists()) {
            state = "gone";
            break;
        }
        sleep_for(env, 500ms);
    }
    if (state.empty()) {
        state = fmt::format("STILL THERE (systemd: {}, process {}: {})",
                            is_loaded() ? "loaded" : "not loaded", old_pid.value_or(0),
                            old_exists() ? "exists" : "gone");
    }
    const double waited = std::chrono::duration<double>(env.clock.steady_now() - start).count();
    note(env, fmt::format("the old service is {} after {:.1f} s", state, waited));

    // 4. Load it again.
    std::optional<Error> last_error;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        auto loaded = run_launchctl({"bootstrap", "system", std::string(k_service_plist)}, env);
        if (loaded) {
            note(env, fmt::format("start requested (attempt {}): accepted", attempt));
            last_error.reset();
            break;
        }
        note(env, fmt::format("start requested (attempt {}): {}", attempt,
                              loaded.error().chain_text()));
        last_error.emplace(std::move(loaded).error());
        if (attempt < 10) sleep_for(env, 3s);
    }

    // 5. The new process, when launchd already knows it.
    sleep_for(env, 700ms);
    if (auto printed = launchctl_print(env)) {
        note(env, fmt::format("the new service process is pid {}",
                              print_pid_value(*printed).value_or("not yet known")));
    }
    if (last_error) return fail(std::move(*last_error));
    return {};
}

}  // namespace quil::supervise
