// The words the app uses for the node's state: the summary of the public status and the
// service's launchd state (headline, sentences, tone, flags, facts), and the update line.
//
// Thread-safety: pure functions; called from the main thread and from action workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "status/public_files.hpp"

namespace quil::app {

// The colour class of a state; the page and the tray dot know it by its word.
enum class Tone : std::uint8_t { Ok = 0, Idle = 1, Warn = 2, Off = 3, Busy = 4 };
[[nodiscard]] std::string_view tone_word(Tone tone);

// What launchd says about the service's job. 3 is never produced.
enum class LaunchdState : std::uint8_t { Running = 0, NotLoaded = 1, Loaded = 2, Undetermined = 4 };

struct StatusSummary {
    std::optional<std::uint64_t> maxInputTokens;
    std::optional<std::uint64_t> taskSlots;
    std::optional<std::uint64_t> taskCap;
    std::string model;
    std::string runsOn;
    std::string environment;
    std::string registered;
    std::string version;
    std::string device;
    std::string localApi;
    std::string taskType;
    std::string parallel;
    std::string asideLines;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    bool localApiAuth = false;
    std::uint8_t asideLevel = 0;
    std::string title;
    std::string tooltip;
    std::string activity;
    std::string hint;
    std::string taskLine;
    std::string stopLabel;
    std::string stopSentence;
    // The technical text the activity or hint held before it was put into plain words, for
    // app.log; empty when there was none.
    std::string technical;
    std::optional<std::uint8_t> progress;
    bool running = false;
    bool changing = false;
    bool live = false;
    bool needsKey = false;
    Tone tone = Tone::Off;
};

[[nodiscard]] StatusSummary describe_status(const std::optional<PublicStatus>& status,
                                            LaunchdState launchd, Clock::SystemTime now);
[[nodiscard]] std::string describe_update(const UpdateInfo& info, Clock::SystemTime now);

// The first character upper-cased (all of its upper-case characters), the rest unchanged.
[[nodiscard]] std::string capitalize_first(std::string_view text);
// Every "_" replaced by a blank.
[[nodiscard]] std::string underscores_to_blanks(std::string_view text);
// x times 100 to the nearest whole number (halves to even), a blank and "%".
[[nodiscard]] std::string percent_text(double fraction);

}  // namespace quil::app
