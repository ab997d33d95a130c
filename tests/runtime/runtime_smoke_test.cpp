// Loads the runtimes exactly as laid out by scripts/setup.sh and asks each who it is.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "ggml-backend.h"
#include "llama.h"
#include "onnxruntime_c_api.h"

namespace {

const std::string k_runtime = QUIL_TEST_RUNTIME_DIR;

void* open_library(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << path << ": " << dlerror();
    return h;
}

TEST(RuntimeSmoke, OnnxRuntimeVersion) {
    void* ort = open_library(k_runtime + "/cpu/libonnxruntime.so");
    ASSERT_NE(ort, nullptr);
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(dlsym(ort, "OrtGetApiBase"));
    ASSERT_NE(get_base, nullptr);
    const OrtApiBase* base = get_base();
    EXPECT_STREQ(base->GetVersionString(), "1.30.0");
    // The header's API version and the library's newest must both be served.
    EXPECT_NE(base->GetApi(ORT_API_VERSION), nullptr);
    EXPECT_NE(base->GetApi(30), nullptr);
}

TEST(RuntimeSmoke, LlamaCppLoadsCpuBackends) {
    const std::string dir = k_runtime + "/llama/cpu";
    // Only plain names: the links must lead to the shipped libraries.
    void* base = open_library(dir + "/libggml-base.so");
    void* ggml = open_library(dir + "/libggml.so");
    void* llama = open_library(dir + "/libllama.so");
    ASSERT_TRUE(base && ggml && llama);

    auto load_all = reinterpret_cast<decltype(&ggml_backend_load_all_from_path)>(
        dlsym(ggml, "ggml_backend_load_all_from_path"));
    auto dev_count =
        reinterpret_cast<decltype(&ggml_backend_dev_count)>(dlsym(ggml, "ggml_backend_dev_count"));
    auto system_info = reinterpret_cast<decltype(&llama_print_system_info)>(
        dlsym(llama, "llama_print_system_info"));
    ASSERT_TRUE(load_all && dev_count && system_info);

    load_all(dir.c_str());
    EXPECT_GE(dev_count(), 1u) << "no CPU backend was loaded from " << dir;
    const std::string info = system_info();
    EXPECT_NE(info.find("CPU"), std::string::npos) << info;
}

}  // namespace
