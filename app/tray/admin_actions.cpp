/*
 * Builds and runs the actions that need administrator rights, and asks for the service's state. An
 * action becomes a HelperRequest, then an AdminCommand with arguments and a prompt.
 * run_as_administrator checks the program, asks for the rights and reads the result from the
 * helper's output, and outcome_notice words that result for the person. An operator key takes the
 * same road but travels through a pipe, not in the arguments. Probe results are shared between
 * threads in one cache under a mutex, and forget_service_probe makes the next probe ask again.
 */
#include "tray/admin_actions.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include "applog/app_log.hpp"
#include "helper/admin_helper.hpp"
#include "base/text.hpp"
#include "config/setting_table.hpp"
#include "platform/root_owned_path.hpp"
#include "status/local_time.hpp"
#include "status/plain_words.hpp"
#include "setup/app_folders.hpp"
#include "setup/setup_page.hpp"
#include "supervise/package_install.hpp"
#include "supervise/service_control.hpp"

namespace quil::app {

namespace {

constexpr std::size_t k_failure_text_limit = 160;
constexpr std::string_view k_key_handoff = "the key could not be handed to the administrator step: ";

// The text trimmed and cut to its first 160 characters (not bytes: the text is UTF-8).
std::string cut_text(std::string_view text) {
    std::string t(trim_text(text));
    std::size_t chars = 0;
    for (std::size_t at = 0; at < t.size(); ++at) {
        // Bytes of the form 10xxxxxx continue a character, so only first bytes are counted.
        if ((static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) continue;
        // True at the first byte of character 161. Cutting there keeps exactly 160 characters and
        // never splits one; a text of 160 or fewer is left whole.
        if (chars++ == k_failure_text_limit) {
            t.resize(at);
            break;
        }
    }
    return t;
}

// The outcome when the runner's marker came back; none when the road ended before it.
std::optional<ActionOutcome> outcome_from_runner(std::string_view text) {
    // The last marker counts, because the command's own output comes before it and might contain
    // the same text.
    const auto at = text.rfind(k_result_marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = trim_text(text.substr(at + k_result_marker.size()));
    int status = -1;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    // All that follows the marker must be one number. An empty rest, or "0" followed by other
    // text, is a failure and not a success.
    if (ec != std::errc() || end != rest.data() + rest.size()) {
        return ActionFailed{"the administrator step ended without a result"};
    }
    if (status == 0) return ActionDone{};
    // What the command printed before the marker explains the failure better than its number, so
    // the exit status is named only when nothing was printed.
    std::string said = cut_text(text.substr(0, at));
    if (said.empty()) said = "the command ended with exit status " + std::to_string(status);
    return ActionFailed{std::move(said)};
}

// Lists the helper among the programs, which is what makes run_as_administrator check its path
// before any prompt.
AdminCommand helper_command(const AdminEnv& env, const HelperRequest& request, std::string prompt) {
    return {helper_arguments(request), std::move(prompt), {env.helper}};
}

HelperRequest setting_request(std::string setting, std::uint8_t value) {
    HelperRequest r;
    r.verb = HelperVerb::settings;
    r.setting = std::move(setting);
    r.value = value;
    return r;
}

HelperRequest verb_request(HelperVerb verb) {
    HelperRequest r;
    r.verb = verb;
    return r;
}

// The mutex guards both other fields. An empty probed_at means that result must not be used,
// whatever it holds.
struct ProbeCache {
    std::mutex mutex;
    std::optional<Clock::SteadyTime> probed_at;
    LaunchdState result = LaunchdState::Undetermined;
};

ProbeCache& probe_cache() {
    static ProbeCache cache;
    return cache;
}

}  // namespace

// Zero and the powers of two up to 16 are accepted; 3 or 32 is not.
bool tasks_value_allowed(unsigned value) {
    return value == 0 || value == 1 || value == 2 || value == 4 || value == 8 || value == 16;
}

bool aside_value_allowed(unsigned value) {
    return value <= 2;
}

// Works in two steps: three actions are allowed in any state, and the rest are first refused while
// the service is changing and then judged one by one. A kind that neither switch names is refused.
bool action_allowed(AdminAction kind, std::uint8_t value, const ServiceFacts& facts) {
    switch (kind) {
        case AdminAction::Updates:
        case AdminAction::Check:
        case AdminAction::Setup: return true;
        default: break;
    }
    if (facts.changing) return false;
    switch (kind) {
        case AdminAction::Start: return !facts.running;
        case AdminAction::Stop: return facts.running;
        // Reset is refused as long as the service still needs a key.
        case AdminAction::Reset: return !facts.needs_key;
        case AdminAction::Tasks: return tasks_value_allowed(value);
        case AdminAction::Aside: return aside_value_allowed(value);
        default: return false;
    }
}

// Gives a flag followed by its value for each share-of-machine setting, in the order of the
// setting table. Other kinds of setting are skipped.
std::vector<std::string> aside_arguments(std::uint8_t level) {
    const OwnerLines preset = aside_preset(level);
    std::vector<std::string> out;
    for (const SettingInfo& info : k_setting_infos) {
        if (info.check != SettingCheck::share_of_machine) continue;
        out.push_back(option_flag(info));
        const std::optional<double>& value = preset.*info.line;
        // A line the preset leaves open is written as "0" rather than left out, so every flag has
        // a value after it. At the k_aside_service level all of them are "0".
        if (level == k_aside_service || !value) {
            out.emplace_back("0");
            continue;
        }
        // The shortest text that reads back as the same number: 0.3, not 0.29999999999999999.
        char text[32];
        const auto [end, ec] = std::to_chars(text, text + sizeof text, *value);
        out.emplace_back(text, ec == std::errc() ? end : text);
    }
    return out;
}

// Pairs each action with its helper request and its prompt. The value matters only for Updates,
// Tasks and Aside; the empty command at the end is for a kind outside the enumerators.
AdminCommand admin_command(AdminAction kind, std::uint8_t value, const AdminEnv& env) {
    switch (kind) {
        case AdminAction::Start:
            return helper_command(env, verb_request(HelperVerb::start),
                                  "Quillon Dudo wants to start its background service.");
        case AdminAction::Stop:
            return helper_command(env, verb_request(HelperVerb::stop),
                                  "Quillon Dudo wants to stop its background service.");
        case AdminAction::Reset:
            return helper_command(env, verb_request(HelperVerb::reset),
                                  "Quillon Dudo wants to reset its service and register it afresh.");
        case AdminAction::Updates:
            // Any value other than zero turns updates on, and the helper receives exactly 1 or 0.
            return helper_command(env, setting_request("auto-updates", value ? 1 : 0),
                                  value ? "Quillon Dudo wants to turn automatic updates on."
                                        : "Quillon Dudo wants to turn automatic updates off.");
        case AdminAction::Check:
            return helper_command(
                env, verb_request(HelperVerb::check_updates),
                "Quillon Dudo wants to check for updates and install one if there is.");
        case AdminAction::Tasks:
            return helper_command(env, setting_request("tasks", value),
                                  "Quillon Dudo wants to change how many tasks it runs at once; "
                                  "the service restarts.");
        case AdminAction::Aside:
            return helper_command(
                env, setting_request("aside", value),
                "Quillon Dudo wants to change when it steps aside for your programs.");
        case AdminAction::Setup: return key_change_command(env);
    }
    return {};
}

// The key is not part of this command; store_operator_key supplies it on the helper's standard
// input.
AdminCommand key_change_command(const AdminEnv& env) {
    return helper_command(
        env, verb_request(HelperVerb::operator_key),
        "Quillon Dudo wants to store the new operator key and restart its service.");
}

ActionOutcome run_as_administrator(const AdminCommand& command, const AdminEnv& env,
                                   int stdin_fd) {
    // Before any prompt: an administrator who approves must not be running a program that the
    // app's user, or anyone else, could have put there.
    for (const std::string& program : command.programs) {
        // The first program that fails the check ends the action, so the person is not asked to
        // approve it. The reason goes both to the log and to the caller.
        if (auto checked = platform::check_root_owned_path(program); !checked) {
            const std::string why = "refusing to run " + program + " as administrator: " +
                                    checked.error().plain_text();
            write_app_log_text(why);
            return ActionFailed{why};
        }
    }
    // The prompt shows the policy's message of the helper's action; the log keeps what was asked.
    write_app_log_text("asking for administrator rights: " + command.prompt);
    const Elevation e = run_helper_elevated(env.helper, env.tools, command.argv, stdin_fd, -1);
    switch (e.end) {
        case Elevation::End::ran: {
            // Having run is not yet success: the runner's marker decides, and output without it is
            // reported as a failure.
            if (auto outcome = outcome_from_runner(e.text)) return *outcome;
            return ActionFailed{"the administrator step ended without a result"};
        }
        // Kept apart from failure so that outcome_notice can say that nothing was changed.
        case Elevation::End::cancelled: return ActionCancelled{};
        default: break;
    }
    // The caller gets only the short reason, while the log also names the road taken and what it
    // said.
    const std::string why = elevation_failure(e);
    write_app_log_text("administrator rights not obtained: " + why +
                       (e.text.empty() ? std::string() : " (" + e.road + " said: " + e.text + ")"));
    return ActionFailed{why};
}

ActionOutcome run_admin_action(AdminAction kind, std::uint8_t value, const AdminEnv& env) {
    return run_as_administrator(admin_command(kind, value, env), env);
}

ActionOutcome store_operator_key(std::string key, const AdminEnv& env) {
    auto pipe = key_pipe(key);
    std::fill(key.begin(), key.end(), '\0');
    // Tested before pipe->get() is used, since a failed pipe has no descriptor to pass on. The
    // pipe object lives until this function returns, and so through the whole elevated run.
    if (!pipe) return ActionFailed{std::string(k_key_handoff) + pipe.error().plain_text()};
    return run_as_administrator(key_change_command(env), env, pipe->get());
}

// No value means that the key's format is accepted; otherwise the text says what to do. An empty
// key has its own sentence, and every other result reads as refused.
std::optional<std::string> key_change_notice(std::string_view key) {
    switch (check_operator_key_format(key)) {
        case KeyCheck::Accepted: return std::nullopt;
        case KeyCheck::Empty:
            return "Paste the operator key first. It starts with " +
                   std::string(k_operator_key_prefix) + ".";
        case KeyCheck::Refused: return refused_key_notice();
    }
    return refused_key_notice();
}

// The flag in the notice is true for a failure and false for a cancellation. Success gives no
// notice. Failure text goes through plain_words before it is shown.
std::optional<NoticeText> outcome_notice(AdminAction kind, const ActionOutcome& outcome) {
    if (std::holds_alternative<ActionCancelled>(outcome)) {
        return NoticeText{"Cancelled. Nothing was changed.", false};
    }
    if (const auto* f = std::get_if<ActionFailed>(&outcome)) {
        return NoticeText{std::string(action_failure_phrase(kind)) + ": " + plain_words(f->text).text,
                          true};
    }
    return std::nullopt;
}

LaunchdState service_state_from_status(int exit_code, std::string_view out) {
    if (exit_code == 0) {
        // The tab and the line end belong to the match, so a longer word after "running" or a
        // longer name before "state" does not count. Exit code 0 without that line means loaded
        // but not running.
        return out.find("\tstate = running\n") != std::string_view::npos ? LaunchdState::Running
                                                                          : LaunchdState::Loaded;
    }
    if (exit_code == supervise::k_control_not_running ||
        exit_code == supervise::k_control_not_installed) {
        return LaunchdState::NotLoaded;
    }
    return LaunchdState::Undetermined;
}

// The lock is held while the command runs, so a second caller waits and can then reuse the new
// result instead of starting another command.
LaunchdState probe_service_state(std::uint64_t max_age_seconds, const platform::ToolPaths& tools,
                                 const Clock& clock) {
    ProbeCache& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    const Clock::SteadyTime now = clock.steady_now();
    // The comparison keeps the age from being negative, which would turn into a huge number in the
    // unsigned cast below.
    if (cache.probed_at && now >= *cache.probed_at) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *cache.probed_at);
        // With a limit of 5 seconds an age of 4 is reused and an age of 5 is not. A limit of 0
        // probes every time.
        if (static_cast<std::uint64_t>(age.count()) < max_age_seconds) return cache.result;
    }
    LaunchdState state = LaunchdState::Undetermined;
    auto run =
        supervise::service_control_command(tools, {"status", std::string(supervise::k_service_unit)});
    // A command that could not be run, or that a signal ended, has no exit code to read, so the
    // state stays undetermined.
    if (run && WIFEXITED(run->status)) {
        state = service_state_from_status(WEXITSTATUS(run->status), lossy_utf8(run->stdout_bytes));
    }
    // The clock is read again so that the age counts from the end of the command, however long it
    // took. An undetermined result is cached as well.
    cache.probed_at = clock.steady_now();
    cache.result = state;
    return state;
}

void forget_service_probe() {
    ProbeCache& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    // Clearing the time is enough, because a result without one is never returned. The lock makes
    // this wait for a probe in progress, so that its result is forgotten too.
    cache.probed_at.reset();
}

}  // namespace quil::app
