// What the probe tests share: the fake child program, its variables, and a runtime folder laid
// out like the installed one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/probe/child_process.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::engine::testing {

namespace fs = std::filesystem;

// Sets the fake child's variables for one test and removes them afterwards.
class ChildScript {
  public:
    ChildScript() = default;
    ChildScript(const ChildScript&) = delete;
    ChildScript& operator=(const ChildScript&) = delete;
    ~ChildScript() {
        for (const auto& name : m_names)
            ::unsetenv(name.c_str());
    }
    ChildScript& set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        m_names.push_back(name);
        return *this;
    }

  private:
    std::vector<std::string> m_names;
};

inline ChildRunEnv fake_child_env() {
    ChildRunEnv env;
    env.program = QUIL_FAKE_CHILD;
    return env;
}

// A runtime folder with the CPU inference runtime of the build, and its llama.cpp variants when
// asked.
inline fs::path cpu_runtime_folder(const quil::testing::TempDir& dir) {
    const fs::path root = fs::path(dir.path()) / "runtime";
    fs::create_directories(root / "cpu");
    fs::create_symlink(fs::path(QUIL_RUNTIME_DIR) / "cpu/libonnxruntime.so",
                       root / "cpu/libonnxruntime.so");
    return root;
}

// Lines of a text that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
        start = nl + 1;
    }
    return out;
}

}  // namespace quil::engine::testing
