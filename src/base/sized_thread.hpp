// A joinable thread with a stack of a chosen size (std::thread takes the process default, often
// 8 MiB). Failing to start is a value, not an exception.
//
// Thread-safety: like std::thread; one owner joins it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/error.hpp"

namespace quil {

class SizedThread {
  public:
    SizedThread() = default;
    SizedThread(SizedThread&& other) noexcept;
    SizedThread& operator=(SizedThread&& other) noexcept;
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;
    // Joins a thread still running (never leaves one behind).
    ~SizedThread();

    // Starts `body` on a new thread with `stack_bytes` of stack; fails with the system's text.
    [[nodiscard]] static Result<SizedThread> start(std::size_t stack_bytes,
                                                   std::function<void()> body);

    [[nodiscard]] bool joinable() const { return m_running; }
    // True when called on this thread itself.
    [[nodiscard]] bool is_current() const;
    void join();
    void detach();

  private:
    pthread_t m_thread{};
    bool m_running = false;
};

}  // namespace quil
