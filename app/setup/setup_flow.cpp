/*
 * Runs the setup window as a state machine: page messages, the install outcome and a periodic tick
 * change the phase, and render turns the state into a script for the web view. Ask leads to
 * Installing, which ends in Done, Failed or back in Ask, and a retry takes Failed to Ask again.
 * Progress during the install comes from the setup log, read from an offset noted just before the
 * installer starts. After a success, tick polls the status file until the service is serving or
 * the time limit has passed.
 */
#include "setup/setup_flow.hpp"

#include <unistd.h>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "platform/child_process.hpp"
#include "records/json/reader.hpp"
#include "records/json/value.hpp"
#include "status/plain_words.hpp"

namespace quil::app {

namespace {

constexpr std::uint64_t k_status_limit = 4ull << 20;

// A missing field and one that isn't a string both give an empty string, so a partial status file
// still yields a line.
std::string string_field(const json::Value& v, std::string_view key) {
    const json::Value* f = v.get(key);
    const std::string* s = f ? f->as_string() : nullptr;
    return s ? *s : std::string();
}

// The " / phase (" layout matters beyond the log: follow_service searches this text to learn that
// the service is serving.
std::string status_line(const std::string& path) {
    auto bytes = read_file_bytes(path, k_status_limit);
    if (!bytes) return "no status published yet";
    auto value = json::parse_json_bytes(*bytes);
    if (!value) return "no status published yet";
    return string_field(*value, "state") + " / " + string_field(*value, "phase") + " (" +
           string_field(*value, "activity") + ")";
}

}  // namespace

std::string memory_report() {
    return run_shell_capture(
        "/bin/sh",
        {"-c",
         "head -1 /proc/pressure/memory 2>/dev/null; "
         "grep -E '^(MemAvailable|SwapTotal|SwapFree):' /proc/meminfo 2>/dev/null | tr -s ' '"});
}

// The later members read m_cfg, not config, which has been moved from by then. This relies on
// m_cfg being declared first in the class, as members are initialised in declaration order.
SetupFlow::SetupFlow(SetupConfig config, SetupWindow& window, InstallStarter start_install)
    : m_cfg(std::move(config)),
      m_window(window),
      m_start_install(std::move(start_install)),
      m_phase(m_cfg.unsupported ? SetupPhase::Unsupported : SetupPhase::Ask),
      m_created(m_cfg.clock->steady_now()) {}

void SetupFlow::log(std::string_view text) const {
    append_setup_log(m_cfg.log_path, text, *m_cfg.clock);
}

void SetupFlow::on_loop_start() {
    m_window.install_menu();
}

void SetupFlow::on_close_request() {
    // Leaving m_exit unset keeps the event loop alive, so the install outcome still finds a
    // controller to report to.
    if (m_phase == SetupPhase::Installing) {
        m_notice = "Please wait: the installation is finishing.";
        render(true);
        return;
    }
    m_exit = 0;
}

// Text that doesn't parse, isn't an object or has no string "type" is dropped without a log line,
// and so is an unknown type.
void SetupFlow::on_page_message(std::string_view text) {
    auto parsed = json::parse_json_text(text);
    if (!parsed || !parsed->is_object()) return;
    const json::Value* type_value = parsed->get("type");
    const std::string* type = type_value ? type_value->as_string() : nullptr;
    if (!type) return;

    if (*type == "ready") {
        log("window shown");
        // tick may have shown the window already if the page was slow. The render below is forced
        // because a page that has just loaded has no state, even when the state equals
        // m_last_render.
        if (!m_shown) {
            m_shown = true;
            m_window.show();
            m_window.focus();
        }
        render(true);
    } else if (*type == "install") {
        // Stops a repeated message from starting a second install, and keeps an unsupported
        // computer from starting one at all.
        if (m_phase != SetupPhase::Ask) return;
        json::Value* key_value = parsed->as_object()->find("key");
        std::string* key = key_value ? key_value->as_string() : nullptr;
        const std::string_view trimmed = key ? trim_text(*key) : std::string_view();
        const KeyCheck check = check_operator_key_format(trimmed);
        if (check != KeyCheck::Accepted) {
            log("operator key rejected by the format check (length " +
                std::to_string(trimmed.size()) + ")");
            m_notice = check == KeyCheck::Empty ? empty_key_notice() : refused_key_notice();
            render(true);
        } else {
            start_install(trimmed);
        }
        // trimmed is a view into this string, so the overwrite has to come after start_install,
        // which hands the starter its own copy.
        if (key) std::fill(key->begin(), key->end(), '\0');
    } else if (*type == "open") {
        if (start_detached(m_cfg.installed_app, {})) {
            log("app window requested");
        } else {
            log("the app could not be started: " + m_cfg.installed_app + " is not there to run");
        }
        // Setup ends whether or not the app could be started; a failure shows only in the log.
        m_exit = 0;
    } else if (*type == "retry") {
        if (m_phase != SetupPhase::Failed) return;
        m_phase = SetupPhase::Ask;
        m_failure.reset();
        m_notice.reset();
        render(true);
    } else if (*type == "close") {
        if (m_phase != SetupPhase::Installing) m_exit = 0;
    }
}

// The phase, offset and focus rule are set before the starter is called, so the window is already
// held back when the password prompt appears.
void SetupFlow::start_install(std::string_view key) {
    log("operator key accepted (length " + std::to_string(key.size()) +
        ", not logged); the service finds its environment");
    log("asking for the administrator password");
    // Taken after the two lines above, so the step reader and the log tail see this attempt only.
    // An earlier failed attempt in the same log would otherwise mark its steps as failed again.
    m_log_offset = setup_log_size(m_cfg.log_path);
    m_phase = SetupPhase::Installing;
    m_install_started = m_cfg.clock->steady_now();
    m_refocused = false;
    m_notice.reset();
    m_failure.reset();
    m_window.set_can_take_focus(false);
    m_start_install(m_cfg.package, std::string(key));
    render(true);
}

void SetupFlow::on_install_finished(const InstallOutcome& outcome) {
    m_window.set_can_take_focus(true);
    // tick may have taken the focus back when the first step was logged. After a cancelled prompt
    // no step has been logged, so it happens here.
    if (!m_refocused) {
        m_refocused = true;
        m_window.focus();
    }
    if (std::holds_alternative<InstallCancelled>(outcome)) {
        log("cancelled at the administrator prompt; nothing was changed");
        m_phase = SetupPhase::Ask;
        m_notice = "Cancelled at the password prompt. Nothing was changed; press Install to try again.";
    } else if (std::holds_alternative<InstallDone>(outcome)) {
        log("installed, configured and started");
        m_app_installed = ::access(m_cfg.installed_app.c_str(), X_OK) == 0;
        if (!m_app_installed) log("the tray app is not installed: the done page says so");
        log("memory: " + memory_report());
        m_phase = SetupPhase::Done;
        m_follow_since = m_cfg.clock->steady_now();
        // An empty string, not an empty optional: having a value is what switches the following
        // on. status_line never returns empty text, so the first poll always counts as a change.
        m_last_status_line = std::string();
    } else {
        const auto& failed = std::get<InstallFailed>(outcome);
        log("ERROR: " + failed.text);
        m_phase = SetupPhase::Failed;
        // The page gets the sentence in plain words; the setup log above keeps it as it came.
        m_failure = plain_words(failed.text).text;
    }
    render(true);
    m_window.unminimize();
    if (!m_window.has_focus()) m_window.request_attention();
}

void SetupFlow::tick() {
    const auto now = m_cfg.clock->steady_now();
    // Shows the window even if the page never sends "ready", so a page that fails to load doesn't
    // leave setup running unseen.
    if (!m_shown && now - m_created > std::chrono::seconds(2)) {
        m_shown = true;
        m_window.show();
        m_window.focus();
    }
    if (m_phase == SetupPhase::Installing && !m_refocused) {
        const StepStates steps =
            read_step_states(read_setup_log_tail(m_cfg.log_path, m_log_offset, k_all_lines));
        // A logged step means the privileged part is running and the prompt is over, so the window
        // may have the keyboard again. m_refocused limits this to once per install.
        if (steps.started) {
            m_refocused = true;
            m_window.set_can_take_focus(true);
            m_window.focus();
        }
    }
    // Not forced, so a script runs only when the state text differs. The elapsed seconds in it
    // make that about once a second even when the log is quiet.
    if (m_phase == SetupPhase::Installing) render(false);
    if (m_phase == SetupPhase::Done && m_last_status_line) follow_service();
}

// Needs m_last_status_line to hold a value, which tick checks first. Only changed lines are
// logged, and resetting the optional ends the following for good until another install succeeds.
void SetupFlow::follow_service() {
    const auto since = m_cfg.clock->steady_now() - m_follow_since;
    if (since > k_follow_limit) {
        log("following the service ends here (15 minutes)");
        m_last_status_line.reset();
        return;
    }
    const std::string line = status_line(m_cfg.status_file);
    if (line == *m_last_status_line) return;
    log("service status after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
        " s: " + line);
    // The trailing blank makes this a whole-word match: "ok / serving (idle)" counts, "ok /
    // serving_soon (idle)" doesn't.
    if (line.find("/ serving ") != std::string::npos) {
        log("the service is serving; memory: " + memory_report());
        m_last_status_line.reset();
    } else {
        m_last_status_line = line;
    }
}

// Builds the full state each time and drops it if it equals the last one sent, unless force is
// set. The inputs point at members of this object, so they are good for this call only.
void SetupFlow::render(bool force) {
    PageInputs in;
    in.phase = m_phase;
    in.system = &m_cfg.unsupported;
    in.notice = &m_notice;
    in.failure = &m_failure;
    in.log_path = m_cfg.log_path;
    in.app_installed = m_app_installed;
    if (m_phase == SetupPhase::Installing || m_phase == SetupPhase::Failed) {
        in.steps = read_step_states(read_setup_log_tail(m_cfg.log_path, m_log_offset, k_all_lines));
    }
    if (m_install_started) {
        in.since_install = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_cfg.clock->steady_now() - *m_install_started);
    }
    if (m_phase == SetupPhase::Failed) {
        in.log_tail = read_setup_log_tail(m_cfg.log_path, m_log_offset, 12);
    }
    std::string state = page_state_json(in);
    if (!force && state == m_last_render) return;
    m_window.run_script(render_script(state));
    m_last_render = std::move(state);
}

}  // namespace quil::app
