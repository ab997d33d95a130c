// The inference runtime (ONNX Runtime) of this process: which builds the runtime folder holds,
// the one-time opening of one of them, and the process-wide memory of what was opened.
//
// The library is never linked: it is opened by absolute path and entered through OrtGetApiBase.
// Once opened, the library, its interface table and the environment "quillon-edge" stay until
// the process ends. The library's telemetry uploader is kept from starting (ORT_DISABLE_TELEMETRY
// is set to 1 before the library is opened), so no thread of the library is left running while
// the process's exit handlers free what such a thread would read.
//
// Thread-safety: loading runs on one thread (start-up, or a command's main thread); the first
// load may change the process environment (setenv), which no other thread may read meanwhile. The
// loaded cells are set once and read without a lock afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "base/error.hpp"
#include "records/accelerator.hpp"

namespace quil::onnx {

using records::RuntimeVariant;

// The interface version asked of the library; every call the engines make exists in it.
inline constexpr std::uint32_t k_api_version = 17;

// "cuda", "directml", "coreml", "cpu" (the folder and JSON word).
[[nodiscard]] std::string_view variant_name(RuntimeVariant variant);
// "CUDA", "DirectML", "CoreML", "CPU".
[[nodiscard]] std::string_view variant_display_name(RuntimeVariant variant);

// The variant's library in the runtime folder when that path exists (it is not opened).
[[nodiscard]] std::optional<std::filesystem::path> onnx_runtime_path(
    const std::filesystem::path& runtime_folder, RuntimeVariant variant);
// The installed variants among coreml and cpu, in that order.
[[nodiscard]] std::vector<RuntimeVariant> installed_runtime_variants(
    const std::filesystem::path& runtime_folder);

// Opens the variant's library once per process and creates the environment. A process that
// already loaded a variant answers that variant at once, whatever is asked. Fails with
// "ONNX Runtime variant `V` not installed under FOLDER" or "cannot load PATH: CAUSE"; a failed
// attempt leaves the process unloaded, so a later one may succeed.
[[nodiscard]] Result<RuntimeVariant> load_onnx_runtime(const std::filesystem::path& runtime_folder,
                                                       RuntimeVariant variant);

// The loaded variant, or none before the first successful load.
[[nodiscard]] std::optional<RuntimeVariant> loaded_variant();
// The interface table and the environment; null before the first successful load.
[[nodiscard]] const OrtApi* ort_api();
[[nodiscard]] OrtEnv* ort_env();
// The interface table, or the error "the inference runtime is not loaded".
[[nodiscard]] Result<const OrtApi*> loaded_api();

}  // namespace quil::onnx
