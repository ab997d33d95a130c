// Starts this test process's trace once, in a temporary folder, for test binaries whose code
// writes trace lines. Register with ::testing::AddGlobalTestEnvironment(new
// ProcessTraceEnvironment).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fakes/temp_dir.hpp"
#include "trace/trace.hpp"

namespace quil::testing {

class ProcessTraceEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        dir() = new TempDir;
        start_trace(path(), "service");
    }
    void TearDown() override {
        delete dir();
        dir() = nullptr;
    }
    static std::string path() { return (*dir()) / "trace.log"; }
    static std::string contents() { return read_file(path()); }

  private:
    static TempDir*& dir() {
        static TempDir* d = nullptr;
        return d;
    }
};

// Lines of the process trace whose message contains `needle`.
inline std::vector<std::string> trace_lines_with(std::string_view needle) {
    std::vector<std::string> out;
    const std::string text = ProcessTraceEnvironment::contents();
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        if (line.find(needle) != std::string::npos) out.push_back(line);
        start = nl + 1;
    }
    return out;
}

}  // namespace quil::testing
