// What the llama.cpp tests share: the process trace in a file of its own, the laid-out runtime
// folder, the generated models and a small way to read what the trace got.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "trace/trace.hpp"

namespace quil::engine::llama_test {

inline std::filesystem::path runtime_dir() {
    return QUIL_LLAMA_RUNTIME_DIR;
}
inline std::filesystem::path models_dir() {
    return QUIL_TEST_MODELS_DIR;
}
inline std::filesystem::path source_dir() {
    return QUIL_TEST_SOURCE_DIR;
}

// Starts the process trace once, in a file of the test binary's own.
inline const std::string& trace_file() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() /
                         ("quil-llama-trace-" + std::to_string(::getpid()) + ".log"))
                            .string();
        start_trace(p, "dev");
        return p;
    }();
    return path;
}

// The trace's text from `offset` on (offsets come from trace_size()).
inline std::string trace_since(std::size_t offset) {
    std::ifstream in(trace_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    return offset < all.size() ? all.substr(offset) : std::string();
}
inline std::size_t trace_size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(trace_file(), ec);
    return ec ? 0 : static_cast<std::size_t>(n);
}

// The messages (after "] ") of the lines since `offset` that contain `needle`.
inline std::vector<std::string> trace_messages(std::size_t offset, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream lines(trace_since(offset));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("] ");
        if (at == std::string::npos) continue;
        std::string message = line.substr(at + 2);
        if (message.find(needle) != std::string::npos) out.push_back(message);
    }
    return out;
}

}  // namespace quil::engine::llama_test
