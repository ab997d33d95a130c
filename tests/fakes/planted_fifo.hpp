// A FIFO planted where a file is expected, to show that a reader refuses it instead of waiting
// for a writer that never comes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "hang_deadline.hpp"

namespace quil::testing {

class PlantedFifo {
  public:
    explicit PlantedFifo(std::string path) : m_path(std::move(path)) {
        if (::mkfifo(m_path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
    }

    // Runs `read` on a thread of its own and gives its result. A reader still stuck on the pipe
    // after a long while is let go by opening the write end once, so that the fault fails the
    // test (`stuck` is set) instead of hanging it.
    template <class F>
    auto run(F&& read, bool& stuck) {
        auto result = std::async(std::launch::async, std::forward<F>(read));
        stuck = result.wait_for(k_hang_deadline) != std::future_status::ready;
        while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        return result.get();
    }

  private:
    std::string m_path;
};

}  // namespace quil::testing
