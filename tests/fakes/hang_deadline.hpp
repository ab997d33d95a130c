// The one deadline of every test wait for a program, a window, a peer or another thread: it only
// turns a hang into a failure with the test's own message, and never measures the machine. CI
// runs on loaded machines, where a start that takes a second alone takes a minute, and under the
// sanitizers the program's start (models loaded, probe children run) has taken minutes; so it is
// minutes, more under the sanitizers.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quil::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool k_sanitized = true;
#else
inline constexpr bool k_sanitized = false;
#endif
#else
inline constexpr bool k_sanitized = false;
#endif

inline constexpr std::chrono::seconds k_hang_deadline =
    k_sanitized ? std::chrono::minutes(8) : std::chrono::minutes(3);

// Looks at `done` every `step` until it holds (true) or the deadline passed (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + k_hang_deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace quil::testing
