// The setup page: the document held in the program, the state the app pushes into it, the
// install steps read out of the setup log, and the check of the operator key the page sends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quil::app {

// The page, one HTML document with its styles and script inside.
[[nodiscard]] std::string_view setup_page_html();

enum class SetupPhase : std::uint8_t { Unsupported = 0, Ask = 1, Installing = 2, Done = 3, Failed = 4 };
[[nodiscard]] std::string_view phase_name(SetupPhase phase);

// A failed requirement check: the system this computer runs and the one the packages are built
// for, both as people name them.
struct SystemMismatch {
    std::string have;
    std::string needs;
};

enum class StepState : std::uint8_t { Todo = 0, Running = 1, Done = 2, Failed = 3 };
[[nodiscard]] std::string_view step_state_name(StepState state);

struct InstallStep {
    std::string_view name;   // as the privileged script logs it
    std::string_view label;  // as the page shows it
};
inline constexpr std::array<InstallStep, 3> k_install_steps{{
    {"install package", "Install the Quillon Dudo files"},
    {"store operator key", "Store the operator key"},
    {"start service", "Start the background service"},
}};
inline constexpr std::string_view k_steps_done_line = "privileged steps done";

struct StepStates {
    std::string last_line;
    bool started = false;
    bool finished = false;
    std::array<StepState, 3> steps{StepState::Todo, StepState::Todo, StepState::Todo};
};

// The steps' states from the setup log's text since Install was accepted.
[[nodiscard]] StepStates read_step_states(std::string_view log_text);

// What the page is told; built by the setup flow from its state and the setup log.
struct PageInputs {
    SetupPhase phase = SetupPhase::Ask;
    const std::optional<SystemMismatch>* system = nullptr;
    const std::optional<std::string>* notice = nullptr;
    const std::optional<std::string>* failure = nullptr;
    StepStates steps;  // read from the log in phases installing and failed only
    // Since Install was last accepted; none before the first time.
    std::optional<std::chrono::milliseconds> since_install;
    std::string log_tail;  // phase failed only
    std::string log_path;
    bool app_installed = true;  // phase done: the tray app's program is there to open
};

// The page state as compact JSON, keys in the page's order.
[[nodiscard]] std::string page_state_json(const PageInputs& in);

// The script that hands a state to the page; it does nothing until the page is ready for it.
[[nodiscard]] std::string render_script(std::string_view state_json);

enum class KeyCheck { Accepted, Empty, Refused };

// The operator key as typed, after trimming: refused unless it begins with the vendor prefix, is
// at least 16 bytes, holds no white space and nothing outside ASCII, and is a key the daemon's
// `configure` would store (at most 512 bytes, no control character).
[[nodiscard]] KeyCheck check_operator_key_format(std::string_view trimmed_key);

[[nodiscard]] std::string empty_key_notice();
[[nodiscard]] std::string refused_key_notice();

}  // namespace quil::app
