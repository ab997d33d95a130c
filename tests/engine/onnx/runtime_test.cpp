#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/onnx/runtime.hpp"
#include "engine/onnx/session.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::onnx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The runtime the set-up laid out.
fs::path real_library() { return QUIL_ORT_LIBRARY; }

// A runtime folder whose `variant` folder holds `library` under the runtime's file name.
void lay_out(const fs::path& runtime, std::string_view variant, const fs::path& library) {
    // Existing folders are accepted, so one runtime folder can be given several variants by
    // repeated calls.
    fs::create_directories(runtime / std::string(variant));
    // A symbolic link may point at a file that does not exist, which the dangling cases below rely
    // on.
    fs::create_symlink(library, runtime / std::string(variant) / "libonnxruntime.so");
}

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual error chain.
std::string text_of(const Result<RuntimeVariant>& r) {
    return r ? std::string(variant_name(*r)) : r.error().chain_text();
}

TEST(RuntimeLoading, EmptyFolderHasNothingToLoad) {
    // Nothing here unloads the runtime, so the checks for an unloaded state hold only if no
    // earlier test in this process has loaded it.
    if (loaded_variant()) GTEST_SKIP() << "the runtime is loaded in this process already";
    TempDir dir;
    EXPECT_TRUE(installed_runtime_variants(dir.path()).empty());
    EXPECT_EQ(text_of(load_onnx_runtime(dir.path(), RuntimeVariant::Cpu)),
              "ONNX Runtime variant `cpu` not installed under " + dir.path());
    EXPECT_FALSE(loaded_variant());
    EXPECT_FALSE(loaded_api());
}

TEST(RuntimeLoading, LoadsTheInstalledVariantOnceAndKeepsIt) {
    if (loaded_variant()) GTEST_SKIP() << "the runtime is loaded in this process already";
    TempDir dir;
    lay_out(dir.path(), "cpu", real_library());
    // Folders of variants this platform does not look for are not listed.
    lay_out(dir.path(), "cuda", real_library());
    EXPECT_EQ(installed_runtime_variants(dir.path()), std::vector{RuntimeVariant::Cpu});
    // A variant that is not installed is an error while nothing is loaded, even though `cpu` lies
    // beside it: there is no silent fallback. The same request succeeds further down, once a
    // runtime is in effect.
    EXPECT_EQ(text_of(load_onnx_runtime(dir.path(), RuntimeVariant::Coreml)),
              "ONNX Runtime variant `coreml` not installed under " + dir.path());
    EXPECT_EQ(text_of(load_onnx_runtime(dir.path(), RuntimeVariant::Cpu)), "cpu");
    ASSERT_NE(ort_api(), nullptr);
    ASSERT_NE(ort_env(), nullptr);
    // Another variant asked later, even from an empty folder, gets the one in effect.
    TempDir empty;
    EXPECT_EQ(text_of(load_onnx_runtime(empty.path(), RuntimeVariant::Coreml)), "cpu");
    EXPECT_EQ(loaded_variant(), RuntimeVariant::Cpu);
}

// Needs no skip, since listing neither loads anything nor depends on what is loaded. `cpu` is laid
// out first and still comes second, so the order is not that of creation, and the dangling
// `coreml` link is listed because the link's target is not required to exist.
TEST(RuntimeLoading, BothVariantsAreListedCoremlFirst) {
    TempDir dir;
    lay_out(dir.path(), "cpu", real_library());
    lay_out(dir.path(), "coreml", "/nonexistent/dangling");
    EXPECT_EQ(installed_runtime_variants(dir.path()),
              (std::vector{RuntimeVariant::Coreml, RuntimeVariant::Cpu}));
}

TEST(RuntimeLoading, RelativeFolderOpensTheLibraryByAbsolutePath) {
    if (loaded_variant()) GTEST_SKIP() << "the runtime is loaded in this process already";
    TempDir dir;
    lay_out(fs::path(dir.path()) / "rt", "cpu", "/nonexistent/libonnxruntime.so");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto r = load_onnx_runtime("rt", RuntimeVariant::Cpu);
    // The working folder belongs to the whole process. It is put back before the first assertion,
    // because a failing ASSERT returns at once and would leave later tests in the temporary
    // folder.
    fs::current_path(before);
    // The dangling link cannot be made canonical: the path is joined to the current folder.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain_text().starts_with("cannot load " + dir.path() +
                                                   "/rt/cpu/libonnxruntime.so: "))
        << r.error().chain_text();
}

// A wrong library, then a library too old, leave the process unloaded; the real one still loads.
TEST(RuntimeLoading, FailedLoadsLeaveTheRuntimeUnloaded) {
    // The real library must come last: once it is loaded, the faulty folders would yield the
    // variant in effect instead of their errors.
    if (loaded_variant()) GTEST_SKIP() << "the runtime is loaded in this process already";
    TempDir none, old, good;
    lay_out(none.path(), "cpu", QUIL_FAKE_ORT_NO_ENTRY);
    lay_out(old.path(), "cpu", QUIL_FAKE_ORT_OLD);
    lay_out(good.path(), "cpu", real_library());

    const auto no_entry = load_onnx_runtime(none.path(), RuntimeVariant::Cpu);
    ASSERT_FALSE(no_entry);
    // The error names the file the link resolves to, not the link inside the runtime folder, so
    // the expected path is made canonical too.
    const std::string canonical_fake = fs::canonical(QUIL_FAKE_ORT_NO_ENTRY).string();
    // `rfind` with position 0 can match only at the start, so this is a prefix check; the text
    // after it is left open except for the symbol name.
    EXPECT_EQ(no_entry.error().chain_text().rfind("cannot load " + canonical_fake + ": ", 0), 0u)
        << no_entry.error().chain_text();
    EXPECT_NE(no_entry.error().chain_text().find("OrtGetApiBase"), std::string::npos);
    EXPECT_FALSE(loaded_variant());

    const auto too_old = load_onnx_runtime(old.path(), RuntimeVariant::Cpu);
    ASSERT_FALSE(too_old);
    // The whole text is compared here, including the version the library reports and the interface
    // version asked for.
    EXPECT_EQ(too_old.error().chain_text(),
              "cannot load " + fs::canonical(QUIL_FAKE_ORT_OLD).string() +
                  ": ONNX Runtime 1.9.0 does not provide the C interface version 17 (it is too "
                  "old)");
    EXPECT_FALSE(loaded_variant());

    TempDir text_file;
    write_file(text_file / "not-a-library.so", "just text\n");
    TempDir junk;
    // The link carries the runtime's file name, so the text file is found as installed and fails
    // only when it is opened as a library.
    lay_out(junk.path(), "cpu", text_file / "not-a-library.so");
    const auto not_elf = load_onnx_runtime(junk.path(), RuntimeVariant::Cpu);
    ASSERT_FALSE(not_elf);
    EXPECT_NE(not_elf.error().chain_text().find("cannot load "), std::string::npos);

    // Three failed attempts in the same process must not stop this one from succeeding.
    EXPECT_EQ(text_of(load_onnx_runtime(good.path(), RuntimeVariant::Cpu)), "cpu");
}

// The load runs once for the suite. If an earlier test has loaded the runtime already, the call
// returns the variant in effect, so the suite works alone or after the loading tests.
class Sessions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        TempDir dir;
        lay_out(dir.path(), "cpu", real_library());
        ASSERT_TRUE(load_onnx_runtime(dir.path(), RuntimeVariant::Cpu));
    }
};

// The full text is pinned, with the path in both the outer message and the cause.
TEST_F(Sessions, MissingFileIsReportedWithoutAskingTheRuntime) {
    const auto s = build_session("/nonexistent/model.onnx", records::Accelerator::cpu(), 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain_text(),
              "cannot load /nonexistent/model.onnx: File at `/nonexistent/model.onnx` does not "
              "exist");
}

TEST_F(Sessions, FilesThatAreNoModelsFailWithTheRuntimesMessage) {
    TempDir dir;
    write_file(dir / "text.onnx", "this is not a model\n");
    write_file(dir / "empty.onnx", "");
    for (const char* name : {"text.onnx", "empty.onnx"}) {
        const auto s = build_session(dir / name, records::Accelerator::cpu(), 1);
        ASSERT_FALSE(s) << name;
        // The chain has two links: ours, which names the file, and the runtime's own message below
        // it. The latter is only required to be non-empty, so its wording may change with the
        // library.
        const auto chain = s.error().chain();
        ASSERT_EQ(chain.size(), 2u) << s.error().chain_text();
        EXPECT_EQ(chain[0], "cannot load " + (dir / name));
        EXPECT_FALSE(chain[1].empty());
    }
}

TEST_F(Sessions, ProvidersAbsentHereFailTheBuildWithTheRuntimesMessage) {
    for (const auto& accelerator : {records::Accelerator::coreml(), records::Accelerator::cuda(0),
                                    records::Accelerator::directml(1)}) {
        // The failure already shows while the options are built, before any model file is
        // involved. The CPU options below succeed even with 0 as the second argument.
        const auto options = session_options(accelerator, 2);
        ASSERT_FALSE(options);
        EXPECT_FALSE(options.error().chain_text().empty());
    }
    EXPECT_TRUE(session_options(records::Accelerator::cpu(), 0));
}

// An empty row must keep its batch dimension: the shape is {1, 0}, two dimensions and no elements,
// not {0}.
TEST_F(Sessions, EmptyTokenRowIsAOneByZeroTensor) {
    std::vector<std::int64_t> none;
    auto t = int64_input_tensor(none);
    ASSERT_TRUE(t) << t.error().chain_text();
    const OrtApi& api = *ort_api();
    OrtTensorTypeAndShapeInfo* info = nullptr;
    // The C interface returns a null status on success, hence the comparisons with nullptr. The
    // info object belongs to the caller and is released once the shape has been copied out.
    ASSERT_EQ(api.GetTensorTypeAndShape(t->get(), &info), nullptr);
    std::size_t dims = 0;
    ASSERT_EQ(api.GetDimensionsCount(info, &dims), nullptr);
    std::vector<std::int64_t> shape(dims);
    ASSERT_EQ(api.GetDimensions(info, shape.data(), dims), nullptr);
    api.ReleaseTensorTypeAndShapeInfo(info);
    EXPECT_EQ(shape, (std::vector<std::int64_t>{1, 0}));
    // Not a float tensor: reading it as one is refused, not misread.
    const auto floats = read_floats(api, t->get(), "ids");
    ASSERT_FALSE(floats);
    EXPECT_EQ(floats.error().chain_text(), "ids is not a float tensor");
}

}  // namespace
}  // namespace quil::onnx
