// One tray app per desktop session. The first start in tray mode owns the name
// "ai.quillon.dudo.App" on the session bus (GApplication's uniqueness); a later start hands over
// to it and ends, so that a second icon never appears: asked to open the window, the running app
// opens it, and a start from the session's autostart while it runs has nothing to do.
//
// Thread-safety: main thread only.
#pragma once

#include <functional>
#include <string>

namespace quil::app {

enum class InstanceRole {
    First,      // this process is the session's app
    HandedOver, // another process is; it was asked to open its window when that was wanted
    Alone,      // no session bus to tell by: this process runs on its own
};

struct InstanceClaim {
    InstanceRole role = InstanceRole::Alone;
    std::string detail;  // for Alone: why
};

// Claims the session's name; for a later start, asks the running app to open its window when
// `open_window` is set.
[[nodiscard]] InstanceClaim claim_session_instance(bool open_window);

// What the first process does when a later start asks for its window (on the main loop).
void on_second_start(std::function<void()> open_window);

// Gives the name back before the process is replaced (an upgrade's restart), so that the new
// program can take it at once.
void release_session_instance();

}  // namespace quil::app
