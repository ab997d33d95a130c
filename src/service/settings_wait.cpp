/*
 * Loads the settings for a start and, for a service without an operator key, waits until one can
 * be found. Each round reads the sources again, merges and resolves them, so a key added meanwhile
 * is picked up without a restart. The loop ends with resolved settings, a step failure or a stop.
 * While it waits, status.json in the public folder tells readers what is needed.
 */
#include "service/settings_wait.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/version.hpp"
#include "config/settings_sources.hpp"
#include "config/work_folders.hpp"
#include "records/public_status.hpp"
#include "service/start_status.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

// Matched against the error text of resolve_settings: if that wording changes without this one,
// the wait turns into a failed start.
constexpr std::string_view k_missing_key = "no operator key configured";

// write may accept only part of the text: if 12 of 30 bytes go out, the next call sends the
// remaining 18. Errors other than EINTR drop the rest, since the message is not worth failing the
// start.
void write_to(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// The note changes only the activity and the hint; the state is "needs_key" either way.
std::string waiting_status_text(const std::string& environment,
                                const std::optional<std::string>& stored_key_note,
                                Clock::SystemTime now) {
    records::PublicStatus s;
    s.version = std::string(k_version);
    s.state = "needs_key";
    s.environment = environment;
    s.updated_at = rfc3339_utc_text(now);
    s.phase = "needs_key";
    if (stored_key_note) {
        s.activity = "A stored operator key cannot be read (" + *stored_key_note + ")";
        s.hint = "Enter your operator key in the Quillon Dudo app; it replaces the unreadable one";
    } else {
        s.activity = std::string(k_waiting_for_key_activity);
        s.hint = "Enter your operator key in the Quillon Dudo app";
    }
    s.stop_note = "Stop";
    return records::write_public_status(s);
}

SettingsOutcome load_settings_for_start(const Settings& caller_layer, const Paths& paths,
                                        const StopReceiver& stop, bool started_by_service_manager,
                                        std::string& environment, const ServiceEnv& env) {
    bool first_wait = true;
    for (;;) {
        auto sources = load_settings_sources(paths.config_file, caller_layer, env.env,
                                             env.managed_preferences_path, env.accounts,
                                             [&stop] { return stop.stop_requested(); });
        // A stop that cut a long read short is a stop, not a settings failure.
        if (!sources && stop.stop_requested()) return StartupStop{};
        if (!sources) return step_failure(FailureKey::Settings, std::move(sources).error());
        // Merged before the sources are moved into resolve_settings, so that the caller and the
        // waiting status have the configured environment even when resolving fails. It is empty
        // when no source sets it, and the resolved word replaces it on success.
        const Settings raw = merge_settings_sources(*sources);
        environment = raw.environment.value_or(std::string());

        auto resolved = resolve_settings(std::move(*sources), paths, env.operator_key_store);
        if (resolved) {
            environment = std::string(environment_word(resolved->environment));
            return std::move(*resolved);
        }
        const std::string text = resolved.error().chain_text();
        if (!started_by_service_manager || text.find(k_missing_key) == std::string::npos) {
            return step_failure(FailureKey::Settings, std::move(resolved).error());
        }

        // The terminal and trace messages appear once, while the status file is rewritten each
        // round with a new time and the current key note.
        if (first_wait) {
            first_wait = false;
            write_to(env.terminal_fd, "waiting for configuration: " + text + "\n");
            trace_text("no operator key is configured yet: waiting for one (checked every 15 s)");
        }
        // If the folder cannot be made, the status is skipped and the wait goes on.
        if (create_folder(paths.public_dir, FileAccess::Public, env.accounts)) {
            (void)write_file_atomically(
                join_path(paths.public_dir, "status.json"),
                waiting_status_text(environment, env.stored_key_problem(), env.clock.system_now()),
                FileAccess::Public, env.accounts);
        }
        if (stop.stop_requested()) return StartupStop{};
        if (await_stop_or_15s(stop, env.clock) == WaitOutcome::Stop) return StartupStop{};
    }
}

}  // namespace quil
