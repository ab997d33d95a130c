// The binding over a runtime folder: the real libraries of the laid-out folder, and stand-in
// libllama builds that lack an entry point, export one as null or report another parameter
// layout. Also the log callback's way into the trace, standard error and the diagnostic log.
#include "engine/llama/llama_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/unique_fd.hpp"
#include "fakes/temp_dir.hpp"
#include "llama_test_support.hpp"
#include "trace/diagnostic_log.hpp"

namespace quil::engine {
namespace {

using llama_test::runtime_dir;
using llama_test::trace_messages;
using llama_test::trace_size;
using quil::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes when the file does not exist.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The kernel lists each mapped file by path, so a library that is still loaded shows up here.
bool mapped(const std::string& path) {
    return read_file("/proc/self/maps").find(path) != std::string::npos;
}

// A variant folder with the real ggml libraries and the named stand-in libllama.
class FakeFolder {
  public:
    explicit FakeFolder(const std::string& variant, bool with_llama = true) {
        namespace fs = std::filesystem;
        fs::create_symlink(runtime_dir() / "libggml-base.so", m_dir / "libggml-base.so");
        fs::create_symlink(runtime_dir() / "libggml.so", m_dir / "libggml.so");
        if (with_llama) {
            // A copy and not a link: a linked library would be listed in the process maps under
            // its target's path, and mapped() could not find it by the folder's path.
            fs::copy_file(fs::path(QUIL_FAKE_LLAMA_DIR) / variant / "libllama.so",
                          m_dir / "libllama.so");
        }
    }
    [[nodiscard]] std::filesystem::path path() const { return m_dir.path(); }
    [[nodiscard]] std::string llama() const { return m_dir / "libllama.so"; }

  private:
    TempDir m_dir;
};

TEST(LlamaBinding, BindsEveryEntryPointOfTheLaidOutFolder) {
    auto runtime = bind_llama_symbols(runtime_dir());
    ASSERT_TRUE(runtime) << runtime.error().chain_text();
    // One handle for each of libggml-base, libggml and libllama.
    EXPECT_EQ(runtime->handles.size(), 3u);
    // A slot holds the address of the function pointer to fill, so it is dereferenced to see what
    // was bound.
    for (auto& [info, slot] : runtime->slots())
        EXPECT_NE(*slot, nullptr) << info.name;
    close_llama_handles(*runtime);
    EXPECT_TRUE(runtime->handles.empty());
}

// One variant for each way to fail: an entry point that is absent, one that is exported but null,
// and a parameter layout other than the expected one. The whole error text is compared, so no
// further cause may be attached.
TEST(LlamaBinding, RefusesWhatItCannotUse) {
    struct Case {
        std::string variant;
        std::string message;
    };
    const Case cases[] = {
        {"no_decode", "llama.cpp symbol llama_decode missing"},
        {"null_free", "llama.cpp symbol llama_free is null"},
        {"bad_layout",
         "llama.cpp parameter layout does not match this build (wrong runtime version?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        // Made anew for each row, so every variant has its own path and a library from an earlier
        // row cannot satisfy or spoil the check of the maps.
        FakeFolder folder(c.variant);
        auto runtime = init_llama_runtime(folder.path());
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().chain_text(), c.message);
        // Every library it opened is closed again.
        EXPECT_FALSE(mapped(folder.llama()));
    }
}

// An optional entry point that is absent is no error, but its pointer stays null, so code using it
// must test it first. The required ones are still bound.
TEST(LlamaBinding, AMissingOptionalEntryPointLeavesItEmpty) {
    FakeFolder folder("no_n_ctx_seq");
    auto runtime = init_llama_runtime(folder.path());
    ASSERT_TRUE(runtime) << runtime.error().chain_text();
    EXPECT_EQ(runtime->llama_n_ctx_seq, nullptr);
    EXPECT_NE(runtime->llama_batch_init, nullptr);
    EXPECT_NE(runtime->llama_decode, nullptr);
    close_llama_handles(*runtime);
}

TEST(LlamaBinding, AFolderWithoutLibllamaNamesTheLibraryAndTheLoadersReason) {
    FakeFolder folder("full", /*with_llama=*/false);
    auto runtime = bind_llama_symbols(folder.path());
    ASSERT_FALSE(runtime);
    const auto chain = runtime.error().chain();
    // Fatal, since the three links are indexed below. They run from the outermost message to the
    // innermost cause.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], "load " + folder.llama());
    EXPECT_EQ(chain[1], "dlopen failed");
    // Searched for and not compared whole, because the rest of the text is the dynamic loader's
    // own wording.
    EXPECT_NE(chain[2].find("No such file or directory"), std::string::npos) << chain[2];
}

TEST(LlamaBinding, TheCellKeepsItsFirstOutcome) {
    TempDir tmp;
    const std::string log = tmp / "opens";
    ASSERT_EQ(::setenv("FAKE_LLAMA_OPEN_LOG", log.c_str(), 1), 0);
    FakeFolder broken("no_decode");
    LlamaRuntimeCell cell;
    auto first = cell.get(broken.path());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().chain_text(), "llama.cpp symbol llama_decode missing");
    // A later user, even with a good folder, gets the same text; nothing is opened again.
    auto second = cell.get(runtime_dir());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain_text(), "llama.cpp symbol llama_decode missing");
    EXPECT_EQ(read_file(log), "open\n");
    ::unsetenv("FAKE_LLAMA_OPEN_LOG");
}

TEST(LlamaBinding, KindsListOnlyFoldersWithTheThreeLibraries) {
    TempDir root;
    namespace fs = std::filesystem;
    // A root without a llama folder gives an empty list and no failure.
    EXPECT_TRUE(llama_device_kinds(root.path()).empty());
    const fs::path cpu = fs::path(root.path()) / "llama" / "cpu";
    const fs::path metal = fs::path(root.path()) / "llama" / "metal";
    fs::create_directories(cpu);
    fs::create_directories(metal / "libllama.so");  // a folder in the library's place
    for (const char* name : {"libggml-base.so", "libggml.so", "libllama.so"})
        fs::create_symlink(runtime_dir() / name, cpu / name);
    // With these two links metal has all three names, yet it must not be listed because its
    // libllama.so is a directory. A test for the name alone would accept it.
    for (const char* name : {"libggml-base.so", "libggml.so"})
        fs::create_symlink(runtime_dir() / name, metal / name);
    auto kinds = llama_device_kinds(root.path());
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds[0].first, "cpu");
    EXPECT_EQ(kinds[0].second, cpu);
    // A dangling link is no library either.
    fs::remove(cpu / "libggml.so");
    // The old link is removed first because a link cannot be created over an existing name. The
    // new one has no target, so the check has to follow links to notice.
    fs::create_symlink(cpu / "gone.so", cpu / "libggml.so");
    EXPECT_TRUE(llama_device_kinds(root.path()).empty());
}

TEST(LlamaBinding, FreeingNoContextDoesNothing) {
    llama_test::trace_file();
    const auto offset = trace_size();
    // The null context has to be noticed before an entry point is called or a trace line is
    // written.
    LlamaRuntime empty;  // every entry null: a call would crash
    free_llama_context(empty, nullptr);
    EXPECT_TRUE(llama_test::trace_since(offset).empty());
}

// The diagnostic log, installed once for this binary, writing its lines to a file.
const std::string& event_file() {
    // Runs on first use and once per process. The process id in the name keeps test binaries
    // running at the same time out of each other's file.
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() /
                         ("quil-llama-events-" + std::to_string(::getpid()) + ".log"))
                            .string();
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The descriptor is handed to the log and not closed here, as the log goes on writing to
        // it. The filter admits warnings, so a missing warning was held back before it reached the
        // log.
        diag::install(std::make_unique<diag::DiagnosticLog>(
            diag::Filter::everything_at(diag::Level::Warn), std::nullopt, fd));
        return p;
    }();
    return path;
}

// Text arrives in fragments and is joined until a newline completes a line. The list further down
// shows which lines come out and in what form.
TEST(LlamaLog, LinesReachTheTraceWhole) {
    llama_test::trace_file();
    const auto offset = trace_size();
    set_runtime_capture(true);
    forward_llama_log(GGML_LOG_LEVEL_DEBUG, "debug is dropped\n", nullptr);
    // The first line is complete and is traced at once, while "second " waits for its newline.
    forward_llama_log(GGML_LOG_LEVEL_INFO, "load_tensors: first line\nsecond ", nullptr);
    EXPECT_EQ(trace_messages(offset, "runtime: ").size(), 1u);
    // Continues the waiting text, giving "second line ends here" with the blanks at the end
    // removed.
    forward_llama_log(GGML_LOG_LEVEL_CONT, "line ends here  \n", nullptr);
    // Rows of progress dots and blank lines are dropped. Blanks at the start of a real line are
    // kept, as the indented "- kv" line shows.
    forward_llama_log(GGML_LOG_LEVEL_INFO, ".......\n", nullptr);
    forward_llama_log(GGML_LOG_LEVEL_INFO, "   \n", nullptr);
    forward_llama_log(GGML_LOG_LEVEL_INFO, "  - kv   0: general.architecture str = llama\n",
                      nullptr);
    // llama.cpp's text may be null here, and the call must pass without a trace line.
    forward_llama_log(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
    // The lone 0xff is not valid UTF-8 and comes out as the replacement character, bytes ef bf bd.
    forward_llama_log(GGML_LOG_LEVEL_WARN, "bad \xff byte\n", nullptr);
    // Has no newline at all, yet comes out as one line cut to 400 characters. The other 2100 are
    // dropped and do not run into the next message.
    const std::string long_line(2500, 'x');
    forward_llama_log(GGML_LOG_LEVEL_INFO, long_line.c_str(), nullptr);
    // Still waiting when the list is compared, which is why the list does not contain it.
    forward_llama_log(GGML_LOG_LEVEL_INFO, "unfinished", nullptr);
    EXPECT_EQ(trace_messages(offset, "runtime: "),
              (std::vector<std::string>{
                  "runtime: load_tensors: first line",
                  "runtime: second line ends here",
                  "runtime:   - kv   0: general.architecture str = llama",
                  "runtime: bad \xef\xbf\xbd byte",
                  "runtime: " + std::string(400, 'x'),
              }));
    trace_runtime_line();  // the capture's end takes the rest
    EXPECT_EQ(trace_messages(offset, "runtime: unfinished").size(), 1u);
    // With the capture over, even a complete line leaves no trace.
    forward_llama_log(GGML_LOG_LEVEL_INFO, "after the capture\n", nullptr);
    EXPECT_TRUE(trace_messages(offset, "after the capture").empty());
    EXPECT_TRUE(trace_messages(offset, "debug is dropped").empty());
}

TEST(LlamaLog, ErrorsBecomeWarningEventsOrGoToStandardError) {
    // Fetching the path also installs the log, so this must come before the first message is
    // forwarded.
    const std::string events = event_file();
    const std::string error_text =
        "  llama_model_load: error loading model: " + std::string(300, 'e') + "\n";
    // The log's filter would let a warning through, so it is the forwarding itself that turns
    // errors alone into events.
    forward_llama_log(GGML_LOG_LEVEL_WARN, "a warning is no event\n", nullptr);
    forward_llama_log(GGML_LOG_LEVEL_ERROR, error_text.c_str(), nullptr);
    const std::string logged = read_file(events);
    EXPECT_EQ(logged.find("a warning is no event"), std::string::npos);
    // The two leading blanks are dropped and 200 characters kept: 39 of message and 161 of the 300
    // e's. The newline in the search below makes the cut exact, as a longer event would not match.
    const std::string expected =
        "llama: " + std::string(std::string_view(error_text).substr(2, 200));
    EXPECT_NE(logged.find(expected + "\n"), std::string::npos) << logged;

    // In the probe child: the text goes to standard error as received, and no event.
    TempDir tmp;
    const std::string err_path = tmp / "stderr";
    // Keeps the real standard error so that it can be put back once the redirected part is done.
    const int saved = ::dup(2);
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Checked before descriptor 2 is replaced, so a failure here leaves standard error as it was.
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    // Switched on after the redirection and off before the restoring, so the copied text lands in
    // the file alone. The setting outlasts the call, and leaving it on would affect later tests.
    set_llama_stderr_copy(true);
    // Has no newline and is still written as it arrives. The information text that follows is
    // copied too, so in this mode the level does not hold it back.
    forward_llama_log(GGML_LOG_LEVEL_ERROR, "probe error", nullptr);
    forward_llama_log(GGML_LOG_LEVEL_INFO, " and more\n", nullptr);
    set_llama_stderr_copy(false);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(read_file(err_path), "probe error and more\n");
    EXPECT_EQ(read_file(events).find("probe error"), std::string::npos);
}

}  // namespace
}  // namespace quil::engine
