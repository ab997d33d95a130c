// The llama.cpp probe: which installed llama.cpp build can really use a GPU here. The parent
// (`llama_probe`) tries each installed variant in a child (`probe-llama`) and takes the first
// that reports a GPU backend, else the first that answered without one (CPU); the child
// (`run_probe_llama_child`) loads the libraries of one folder, lists the compute devices and
// picks the best GPU.
//
// Thread-safety: the parent runs on the calling thread and starts one child at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "engine/core/runtime_selection.hpp"
#include "engine/probe/child_process.hpp"
#include "records/accelerator.hpp"

namespace quil::engine {

// The chosen folder with its compute, or none when no variant answered. Never fails: every
// failure is a diagnostic event and the next variant is tried.
[[nodiscard]] std::optional<Selected> llama_probe(const std::filesystem::path& runtime_folder,
                                                        const ChildRunEnv& env = {});

// One listed device as the probe sees it.
struct LlamaDevice {
    std::string description;
    std::string backend;  // lower-cased; "mtl" written "metal"; empty without a registration
    int type = 0;         // 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator
    std::uint64_t total_mib = 0;
};
// "DESC [BACKEND] type=T, N MiB".
[[nodiscard]] std::string device_line(const LlamaDevice& device);
// The registration name as the report writes it.
[[nodiscard]] std::string backend_name(std::string_view registration_name);
// The best GPU (type 1 over type 2, then strictly more memory, ties keeping the earlier), or the
// "none" compute.
[[nodiscard]] records::GpuCompute choose_llama_gpu(const std::vector<LlamaDevice>& devices);

// The child's side for one folder: the report, or the failure to load the runtime.
[[nodiscard]] Result<records::ProbeReport> run_probe_llama_child(const std::filesystem::path& dir);
// The report's line, compact, with its line end.
[[nodiscard]] std::string probe_report_line(const records::ProbeReport& report);

}  // namespace quil::engine
