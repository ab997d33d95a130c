// The threads of this process as /proc/self/task lists them: all of them, or those whose
// system name (the first 15 bytes that set_thread_name gave) is `name`. A thread that has been
// joined is gone from the list; a detached one stays until it has ended. And the descriptors
// this process holds open, as /proc/self/fd lists them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/hang_deadline.hpp"

namespace quil::testing {

inline std::size_t count_threads(std::string_view name = {}) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (name.empty()) {
            ++count;
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name.substr(0, 15)) ++count;
    }
    return count;
}

// The count once it reached `expected`, or at the hang deadline whatever it is then: a thread
// started a moment ago may not have named itself yet.
inline std::size_t count_threads_reaching(std::string_view name, std::size_t expected) {
    std::size_t count = 0;
    (void)eventually([&] {
        count = count_threads(name);
        return count >= expected;
    });
    return count;
}

inline std::size_t count_descriptors() {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

}  // namespace quil::testing
