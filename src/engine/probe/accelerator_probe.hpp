// The accelerator probe: which ONNX Runtime variant and execution provider the node's ONNX
// models run on. The parent (`accelerator_probe`) reuses a fresh decision from accelerator.json
// or tries each candidate in a child (`probe`) and records the decision; the child
// (`run_probe_child`) loads one variant, runs the test graph on its provider, checks and times
// it, and answers one ProbeResult.
//
// Thread-safety: the parent runs on the calling thread and starts one child at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "engine/probe/child_process.hpp"
#include "records/accelerator.hpp"

namespace quil::engine {

// A GPU as hardware detection reports it.
struct GpuInfo {
    std::string name;
    std::string vendor = "unknown";
    std::optional<std::uint64_t> vram_mb;
    std::optional<std::string> driver;
};

struct AcceleratorProbeInput {
    std::filesystem::path runtime_folder;
    std::string selection_path;  // accelerator.json
    std::vector<GpuInfo> gpus;
    std::string accelerator_setting = "auto";  // auto, cpu, cuda, directml, coreml
    std::optional<std::uint32_t> gpu_index;
};

// 24 lower-case hexadecimal characters: the first 12 bytes of SHA-256 over the version, each
// GPU's name and driver, and the installed variants' names.
[[nodiscard]] std::string accelerator_fingerprint(
    const std::vector<GpuInfo>& gpus, const std::vector<records::RuntimeVariant>& installed);

// Whether a stored decision still holds (same fingerprint, at most 604799 s old and not from
// the future, its library installed, the setting allowing it).
[[nodiscard]] bool selection_is_current(const records::Selection& stored,
                                        const AcceleratorProbeInput& input,
                                        const std::string& fingerprint, Clock::SystemTime now);

// The device number and the chosen GPU's index (none when no GPU is chosen).
struct DeviceChoice {
    std::uint32_t device = 0;
    std::optional<std::size_t> gpu;
};
[[nodiscard]] DeviceChoice choose_device(const std::vector<GpuInfo>& gpus,
                                         std::optional<std::uint32_t> gpu_index);

// The variants to try, in order (never coreml); with a setting other than auto only cpu and the
// named variant remain.
[[nodiscard]] std::vector<records::RuntimeVariant> probe_candidates(
    const std::filesystem::path& runtime_folder, std::string_view setting);

// Decides, running children as needed; fails when no candidate passed.
[[nodiscard]] Result<records::Selection> accelerator_probe(const AcceleratorProbeInput& input,
                                                           const ChildRunEnv& env = {});

// The child's side: the verdict for one variant and device. Fails (no answer) only for a
// variant word that is not known.
[[nodiscard]] Result<records::ProbeResult> run_probe_child(std::string_view variant,
                                                           std::uint32_t device,
                                                           const std::filesystem::path& runtime_dir);
// The answer line, compact, with its line end.
[[nodiscard]] std::string probe_result_line(const records::ProbeResult& result);
// Why a first run's output cannot be judged by its largest difference: fewer than 16 values, or
// values that are not numbers; none when all 16 are numbers.
[[nodiscard]] std::optional<std::string> unusable_test_output(const std::vector<float>& output);
// "1.23e-2": two decimals, the exponent without a plus sign or leading zeros.
[[nodiscard]] std::string exponent_text(double value);

}  // namespace quil::engine
