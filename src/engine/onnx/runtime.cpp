#include "engine/onnx/runtime.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/text.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil::onnx {
namespace {

// The library-target filter of the diagnostic log governs these messages.
constexpr std::string_view k_log_target = "onnxruntime";

// The cells of the process: written once under the mutex by the loading thread, then only read.
struct LoadedRuntime {
    void* library = nullptr;
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    RuntimeVariant variant = RuntimeVariant::Cpu;
};
std::mutex g_load_mutex;
std::atomic<const LoadedRuntime*> g_loaded{nullptr};

// ONNX Runtime's own messages go to the diagnostic log and, while an engine is being created with
// the trace on, into the captured runtime text; never to the terminal.
void runtime_logger(void*, OrtLoggingLevel severity, const char* category, const char*,
                    const char* code_location, const char* message) {
    const std::string_view text = message != nullptr ? message : "";
    capture_runtime_text(std::string(text) + "\n");
    const diag::Level level = severity >= ORT_LOGGING_LEVEL_ERROR     ? diag::Level::Error
                              : severity >= ORT_LOGGING_LEVEL_WARNING ? diag::Level::Warn
                              : severity >= ORT_LOGGING_LEVEL_INFO    ? diag::Level::Info
                                                                      : diag::Level::Debug;
    if (!diag::enabled(level, k_log_target)) return;
    diag::event(level, k_log_target, text,
                {{"category", std::string(category != nullptr ? category : "")},
                 {"location", std::string(code_location != nullptr ? code_location : "")}});
}

// On Linux the runtime starts a telemetry uploader with its first environment unless this
// variable says no: a thread that keeps a device id and an event store in the user's cache folder
// and posts to the vendor's collector. That thread belongs to the library's process-wide platform
// object, not to the environment, so releasing the environment leaves it running; it ends only in
// the library's own static destructors, and an earlier one of those frees a string the thread
// still copies, so an exit on a busy machine reads freed memory. The library reads the variable
// once, when its platform object starts; set to "1" it never starts the uploader.
constexpr const char* k_telemetry_off_variable = "ORT_DISABLE_TELEMETRY";

void keep_runtime_telemetry_off() {
    const char* current = ::getenv(k_telemetry_off_variable);
    if (current != nullptr && std::string_view(current) == "1") return;
    // Whatever else it holds is replaced: "0", for one, would start the uploader.
    (void)::setenv(k_telemetry_off_variable, "1", 1);
}

std::string absolute_text(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::canonical(path, ec);
    if (ec) {
        out = std::filesystem::absolute(path, ec);
        if (ec) out = path;
    }
    return lossy_utf8(out.native());
}

std::string dl_error_text() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown loader error";
}

// The CUDA build needs its companions in memory before it is opened; without them the opening
// itself reports what is missing.
void preload_cuda_libraries(const std::filesystem::path& cuda_folder) {
    static constexpr const char* k_names[] = {"libcudart.so.12", "libcublasLt.so.12",
                                              "libcublas.so.12", "libcufft.so.11",
                                              "libcudnn.so.9"};
    for (const char* name : k_names)
        (void)::dlopen((cuda_folder / name).c_str(), RTLD_NOW | RTLD_GLOBAL);
}

Result<LoadedRuntime> open_library(const std::string& path) {
    const auto cannot = [&](const std::string& cause) {
        return fail(format_error("cannot load {}: {}", path, cause));
    };
    ::dlerror();
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return cannot(dl_error_text());
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
    if (get_base == nullptr) {
        std::string cause = dl_error_text();
        ::dlclose(library);
        return cannot(cause);
    }
    const OrtApiBase* base = get_base();
    const OrtApi* api = base != nullptr && base->GetApi != nullptr
                            ? base->GetApi(k_api_version)
                            : nullptr;
    if (api == nullptr) {
        const char* version =
            base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
        std::string cause = fmt::format(
            "ONNX Runtime {} does not provide the C interface version {} (it is too old)",
            version != nullptr ? version : "of unknown version", k_api_version);
        ::dlclose(library);
        return cannot(cause);
    }
    return LoadedRuntime{library, api, nullptr, RuntimeVariant::Cpu};
}

}  // namespace

std::string_view variant_name(RuntimeVariant variant) {
    switch (variant) {
        case RuntimeVariant::Cuda:
            return "cuda";
        case RuntimeVariant::Directml:
            return "directml";
        case RuntimeVariant::Coreml:
            return "coreml";
        case RuntimeVariant::Cpu:
            return "cpu";
    }
    return "cpu";
}

std::string_view variant_display_name(RuntimeVariant variant) {
    switch (variant) {
        case RuntimeVariant::Cuda:
            return "CUDA";
        case RuntimeVariant::Directml:
            return "DirectML";
        case RuntimeVariant::Coreml:
            return "CoreML";
        case RuntimeVariant::Cpu:
            return "CPU";
    }
    return "CPU";
}

std::optional<std::filesystem::path> onnx_runtime_path(const std::filesystem::path& runtime_folder,
                                                       RuntimeVariant variant) {
    std::filesystem::path path =
        runtime_folder / std::string(variant_name(variant)) / "libonnxruntime.so";
    std::error_code ec;
    // Any kind of entry counts, a dangling link included.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    return path;
}

std::vector<RuntimeVariant> installed_runtime_variants(const std::filesystem::path& runtime_folder) {
    std::vector<RuntimeVariant> out;
    for (const RuntimeVariant v : {RuntimeVariant::Coreml, RuntimeVariant::Cpu})
        if (onnx_runtime_path(runtime_folder, v)) out.push_back(v);
    return out;
}

Result<RuntimeVariant> load_onnx_runtime(const std::filesystem::path& runtime_folder,
                                         RuntimeVariant variant) {
    std::lock_guard lock(g_load_mutex);
    if (const LoadedRuntime* loaded = g_loaded.load()) return loaded->variant;
    const auto found = onnx_runtime_path(runtime_folder, variant);
    if (!found)
        return fail(format_error("ONNX Runtime variant `{}` not installed under {}",
                                 variant_name(variant), lossy_utf8(runtime_folder.native())));
    const std::string path = absolute_text(*found);
    keep_runtime_telemetry_off();
    if (variant == RuntimeVariant::Cuda) preload_cuda_libraries(runtime_folder / "cuda");
    QUIL_TRY(LoadedRuntime opened, open_library(path));
    OrtEnv* env = nullptr;
    if (OrtStatus* status = opened.api->CreateEnvWithCustomLogger(
            runtime_logger, nullptr, ORT_LOGGING_LEVEL_WARNING, "quillon-edge", &env)) {
        std::string cause = opened.api->GetErrorMessage(status);
        opened.api->ReleaseStatus(status);
        ::dlclose(opened.library);
        return fail(format_error("cannot load {}: {}", path, cause));
    }
    opened.env = env;
    opened.variant = variant;
    // Lives until the process ends, as the library does.
    g_loaded.store(new LoadedRuntime(opened));
    diag::info(k_log_target, "inference runtime loaded",
               {{"variant", std::string(variant_name(variant))}, {"library", path}});
    return variant;
}

std::optional<RuntimeVariant> loaded_variant() {
    const LoadedRuntime* loaded = g_loaded.load();
    if (loaded == nullptr) return std::nullopt;
    return loaded->variant;
}

const OrtApi* ort_api() {
    const LoadedRuntime* loaded = g_loaded.load();
    return loaded != nullptr ? loaded->api : nullptr;
}

OrtEnv* ort_env() {
    const LoadedRuntime* loaded = g_loaded.load();
    return loaded != nullptr ? loaded->env : nullptr;
}

Result<const OrtApi*> loaded_api() {
    const OrtApi* api = ort_api();
    if (api == nullptr) return fail(error_from_static("the inference runtime is not loaded"));
    return api;
}

}  // namespace quil::onnx

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: the runtime library keeps a few bytes of its own for the life of the
// process that LeakSanitizer cannot trace back to a live pointer; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libonnxruntime.so\n";
}
// Keeps a command's standard error to its own lines.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
