/*
 * Turns a refused operator key into the next move of the registration loop. handle_key_rejected
 * takes one environment off env.fallback per rejection; once the list is empty it reports the
 * failure and either asks for slow retries or enters wait_for_new_operator_key. Both change the
 * caller's state through the references in KeyRejectedParts, so on RetryNow the environment,
 * address and key to use are already in place. After a change of address or key, hold_secret has
 * to run, since it hands the current values to the telemetry sender.
 */
#include "lifecycle/environment_fallback.hpp"

#include <algorithm>

#include "base/common.hpp"
#include "base/text.hpp"
#include "config/settings_resolution.hpp"
#include "lifecycle/cpu_priority.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil::lifecycle {

// Develop is never an answer: a key refused there moves on to Staging and then Production, while
// those two point only at each other. The empty list covers a value outside the enumerators.
std::vector<DeployEnvironment> fallback_after(DeployEnvironment known) {
    switch (known) {
        case DeployEnvironment::Develop:
            return {DeployEnvironment::Staging, DeployEnvironment::Production};
        case DeployEnvironment::Staging:
            return {DeployEnvironment::Production};
        case DeployEnvironment::Production:
            return {DeployEnvironment::Staging};
    }
    return {};
}

namespace {

std::string url_for(const KeyRejectedParts& parts, DeployEnvironment environment) {
    if (parts.registry_url_for) return parts.registry_url_for(environment);
    return std::string(default_registry_url(environment));
}

// Changes only the run's own state; the telemetry sender is not told until hold_secret is called.
void switch_environment(KeyRejectedParts& parts, DeployEnvironment environment) {
    parts.environment.environment = environment;
    parts.environment.registry_url = url_for(parts, environment);
    // The next recognised registration writes environment.json for the new environment.
    parts.environment.remembered.clear();
}

void hold_secret(const KeyRejectedParts& parts) {
    hold_secret_locked(parts.telemetry, parts.environment.registry_url, parts.operator_key,
                       parts.device_id);
}

}  // namespace

// The flag is cleared along with the ledger entry, so a second call cannot take back an older
// attempt as well.
void drop_pending_attempt(Ledger& ledger, bool& pending) {
    if (!pending) return;
    pending = false;
    take_back_attempt(ledger);
}

void hold_secret_locked(const registry::Telemetry& telemetry, std::string_view registry_url,
                        const LockedSecret& operator_key, const std::string& device_id) {
    registry::set_telemetry_credentials(telemetry, registry_url,
                                        platform::LockedBuffer::copy_of(operator_key.view()));
    registry::set_telemetry_device_id(telemetry, device_id);
}

RegisterOutcome handle_key_rejected(KeyRejectedParts& parts, std::uint16_t http_status) {
    EnvironmentState& env = parts.environment;
    if (!env.fallback.empty()) {
        const DeployEnvironment next = env.fallback.front();
        env.fallback.erase(env.fallback.begin());
        drop_pending_attempt(parts.ledger, parts.attempt_pending);
        // Read before switch_environment overwrites env.environment, or the message would name the
        // new environment twice.
        const std::string old_name(environment_word(env.environment));
        switch_environment(parts, next);
        hold_secret(parts);
        const std::string line = "the key is not known on " + old_name + "; trying " +
                                 std::string(environment_word(next));
        trace_line("environment: " + line);
        if (parts.status.activity) parts.status.activity(line);
        return {RegisterKind::RetryNow, {}};
    }
    // Refills the list so that a later rejection, after a slow retry or the key wait, walks the
    // environments again. From Production it becomes {Staging}; from Develop, {Staging,
    // Production}. A pinned environment gets no alternatives.
    if (env.mode != EnvironmentMode::Pinned) {
        for (const DeployEnvironment e :
             {DeployEnvironment::Staging, DeployEnvironment::Production})
            if (e != env.environment) env.fallback.push_back(e);
    }
    drop_pending_attempt(parts.ledger, parts.attempt_pending);
    const std::string status_text = std::to_string(http_status);
    parts.status.last_error = "operator key rejected (HTTP " + status_text + ")";
    set_status_word(parts.status, "auth_failed");
    registry::record_event(parts.telemetry, "register.failed",
                           {.code = std::string("auth"), .severity = std::string("error")});
    if (parts.retry_slow_on_auth_failure) {
        return {RegisterKind::RetrySlow, "auth failure (retry_slow)"};
    }
    diag::error(k_runloop_target,
                "registration rejected (" + status_text +
                    ") — waiting for a new operator key (quillon-edge configure --operator-key …)");
    return wait_for_new_operator_key(parts);
}

RegisterOutcome wait_for_new_operator_key(KeyRejectedParts& parts) {
    // Every copy here is a LockedBuffer or LockedSecret: zeroed on every way out.
    const platform::LockedBuffer rejected =
        platform::LockedBuffer::copy_of(parts.operator_key.view());
    bool told_not_text = false;
    for (std::uint32_t waits = 0;;) {
        if (!sleep_until(k_key_poll, parts.status)) return {RegisterKind::Stop, {}};
        ++waits;
        // Checked before the key is read: the 30th wake retries with the key already held, so one
        // wait reads the key at most 29 times.
        if (waits >= k_key_polls) {
            diag::info(k_runloop_target, "trying the same operator key again (" +
                                             std::to_string(k_key_polls) +
                                             " minutes after it was rejected)");
            return {RegisterKind::RetryNow, {}};
        }
        if (!parts.read_operator_key) continue;
        auto read = parts.read_operator_key();
        if (!read || !*read) continue;  // no key yet; a read error is the same for now
        // Refers into `read`, which lives only for this pass of the loop; hence the copy when the
        // key is stored below.
        const platform::LockedBuffer& key = **read;
        if (constant_time_equal(key.view(), rejected.view())) continue;
        if (!is_valid_utf8(key.view())) {
            // Sending the empty text in its place would only be rejected again, and hide why.
            if (!told_not_text) {
                told_not_text = true;
                trace_line("operator key: the new key is not UTF-8 text and is not used");
                diag::warn(k_runloop_target,
                           "the new operator key is not UTF-8 text; still waiting");
            }
            continue;
        }
        diag::info(k_runloop_target, "operator key changed — retrying registration");
        parts.operator_key = LockedSecret(platform::LockedBuffer::copy_of(key.view()));
        // The new key may belong elsewhere than the old one, so the search starts over at Staging
        // with Production left to try. A pinned run keeps its environment and address.
        if (parts.environment.mode != EnvironmentMode::Pinned) {
            switch_environment(parts, DeployEnvironment::Staging);
            parts.environment.fallback = {DeployEnvironment::Production};
        }
        // Needed even when pinned, because the key itself has changed, and placed after both
        // assignments because it reads them.
        hold_secret(parts);
        return {RegisterKind::RetryNow, {}};
    }
}

}  // namespace quil::lifecycle
