// The generated model folders as the tests load them: a model record listing every file of a
// folder (as the registry lists a bundle's files), and the runtimes of the dependency folder
// chosen for the CPU.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/runtime_selection.hpp"
#include "engine/onnx/runtime.hpp"
#include "records/model_description.hpp"

namespace quil::testing {

// Every file under the folder, relative, sorted.
inline std::vector<std::string> files_under(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (!e.is_directory())
            out.push_back(std::filesystem::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

inline records::ModelSpec folder_spec(std::string key, const std::filesystem::path& dir,
                                      std::string task_type,
                                      std::optional<bool> quantized = false) {
    records::ModelSpec spec;
    spec.key = std::move(key);
    spec.dir = dir;
    spec.task_type = std::move(task_type);
    spec.files = files_under(dir);
    spec.quantized = quantized;
    return spec;
}

// Loads ONNX Runtime's CPU build from `runtime_dir` (the "cpu" folder in it) and keeps its
// "llama/cpu" folder as the llama.cpp selection, with no GPU.
inline bool select_cpu_runtimes(const std::filesystem::path& runtime_dir) {
    if (!onnx::load_onnx_runtime(runtime_dir, records::RuntimeVariant::Cpu)) return false;
    engine::remember_runtime_selection({(runtime_dir / "llama/cpu").string(), {"none", 0, ""}});
    return true;
}

}  // namespace quil::testing
