// The model files step against the simulator's model hub over HTTPS: missing files fetched,
// intact ones kept, damaged ones fetched again, .ql-meta.json written, the failures with their
// kinds, model folders that are links or files, colliding folder names; and the progress lines.
#include "lifecycle/model_files_step.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "../registry/pinned_world.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"
#include "records/json/reader.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quil::testing::PinnedWorld;
using quil::testing::TempDir;

// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest owns the object and deletes it; the pointer kept here must not be freed.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new quil::testing::ProcessTraceEnvironment);

TEST(ModelNames, KeyAndFolderName) {
    EXPECT_EQ(model_key("org/tiny bert", "7"), "org/tiny bert@7");
    EXPECT_EQ(model_dir_name("org/tiny bert", "7"), "org_tiny_bert@7");
    // The é is two bytes in UTF-8 but becomes a single underscore, while dots, dashes and
    // underscores stay as they are.
    EXPECT_EQ(model_dir_name("m\xc3\xa9-1.0_x", "v"), "m_-1.0_x@v") << "one _ per character";
    EXPECT_EQ(distinct_dir_name("org/a", "1").rfind("org_a@1~", 0), 0u);
    // The distinct name is the ordinary folder name, a tilde and 16 more characters.
    EXPECT_EQ(distinct_dir_name("org/a", "1").size(), std::string("org_a@1~").size() + 16);
    // Both ids give the ordinary folder name org_a@1, so the suffix has to come from the id as it
    // was before characters were replaced.
    EXPECT_NE(distinct_dir_name("org/a", "1"), distinct_dir_name("org_a", "1"));
}

// Waits until the trace holds `count` lines with `needle` (the reporter writes on its own thread).
bool await_trace(std::string_view needle, std::size_t count) {
    // Polls in real time, not on the fake clock, and gives up after 5000 sleeps of at least 1 ms
    // each. More than `count` lines also pass, so tests that need an exact number check it
    // separately.
    for (int i = 0; i < 5000; ++i) {
        if (testing::trace_lines_with(needle).size() >= count) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(FileProgress, OneLineEveryTenSecondsUntilAborted) {
    testing::FakeClock clock;
    models::DownloadProgress progress;
    std::stop_source stop;
    // Taken before the reporter starts, so lines already in the trace cannot satisfy the wait
    // below.
    const auto checking =
        testing::trace_lines_with("model p@1: files: still checking after").size();
    auto task = std::async(std::launch::async,
                           [&] { report_file_progress("p@1", progress, stop.get_token(), clock); });
    // The reporter must be waiting on the fake clock before time moves; otherwise the 10 s could
    // pass before it has begun to count.
    clock.await_waiters(1);
    clock.advance(10s);
    ASSERT_TRUE(await_trace("model p@1: files: still checking after 10 s", checking + 1));
    // Setting a label turns the line from "still checking" to "fetching" with amounts.
    progress.set_label("p");
    // The 5 extra bytes show that amounts are rounded down to whole units of 1,048,576 bytes: the
    // line says 3, not 4.
    progress.downloaded = 3 * 1'048'576 + 5;
    progress.total = 10 * 1'048'576;
    clock.advance(10s);
    ASSERT_TRUE(await_trace("model p@1: files: fetching, 3 of 10 MB after 20 s", 1));
    clock.advance(5s);  // the step ends 25 s after it began
    stop.request_stop();
    // Waits for the reporter thread to finish, so the count below cannot miss a line still being
    // written.
    task.get();
    // The two lines are those of 10 s and 20 s; the stop at 25 s comes before a third is due and
    // adds no closing line.
    EXPECT_EQ(testing::trace_lines_with("model p@1: files:").size(), checking + 2)
        << "nothing after the abort";
}

// A xorshift generator: the same size and seed give the same bytes on each call, so served content
// and expected content can be built apart. Different seeds give files of equal length that only
// their content tells apart. The state must not start at zero, where xorshift would stay; the
// small seeds used here keep it nonzero.
std::string bytes_of(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return out;
}

// Runs check_model_files against one simulated hub. The world, the listening port and the HTTP
// clients are static and outlive a test, while the folders, the progress and the clock are new for
// each. A test usually puts content on the hub with serve(), describes the wanted files with
// required() and model(), calls run(), and then compares the folder on disk and the hub's request
// log.
class FilesStep : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        world().trust_both();
        // Zero means that the hub is not listening yet. The first test starts it and later ones
        // reuse its port.
        if (port() == 0) port() = sim().listen({{"name", "hub"}, {"tls", world().other_tls()}});
        // The hub outlives each test, so its files and request log are emptied here; counts such
        // as an expected zero fetches depend on it.
        sim().command({{"op", "clear"}, {"server", "hub"}});
        hub.base = "https://other.example.test:" + std::to_string(port());
        hub.host = "other.example.test";
    }
    static PinnedWorld& world() { return PinnedWorld::get(); }
    static quil::testing::RegistrySim& sim() { return world().sim(); }
    static int& port() {
        static int p = 0;
        return p;
    }
    static const registry::HttpClients& clients() {
        // Built once, on the first run(), which comes after SetUp has called trust_both(). If
        // building fails, the throw leaves the static unset and the next call tries again.
        static const registry::HttpClients c = [] {
            auto made = registry::build_http_clients(registry::NetworkSettings{});
            if (!made) throw std::runtime_error(made.error().chain_text());
            return std::move(*made);
        }();
        return c;
    }
    void serve(const std::string& repo, const std::string& name, const std::string& content,
               nlohmann::json options = nlohmann::json::object()) {
        // The counter gives each call its own backing file, so serving the same name twice does
        // not overwrite the content served before.
        const std::string file = files / std::to_string(++m_served);
        testing::write_file(file, content);
        options["op"] = "hub_file";
        options["server"] = "hub";
        options["path"] = "/" + repo + "/resolve/main/" + name;
        options["file"] = file;
        sim().command(options);
    }
    // The digest is taken from a temporary copy of the expected content, not from what the hub
    // serves, so a test can make the two disagree on purpose.
    static records::RequiredFile required(const std::string& name, const std::string& content) {
        TempDir d;
        testing::write_file(d / "x", content);
        const auto digests = models::digest_file(d / "x");
        records::RequiredFile f;
        f.name = name;
        f.md5 = digests->md5;
        return f;
    }
    records::SlmConfig model(const std::string& id,
                             std::vector<records::RequiredFile> required_files) {
        records::SlmConfig m;
        m.model_id = id;
        m.model_version = "1";
        m.task_type = "embedding";
        // The repository stays the same whatever the model id is, so serve() is given "org/m" even
        // for models with other ids.
        m.model_repo_id = "org/m";
        m.size_bytes = 123;
        m.required_files = std::move(required_files);
        return m;
    }
    tl::expected<records::CachedModelMeta, FileError> run(const records::SlmConfig& m) {
        // The context is made anew for each call, but the folder, progress and clock behind it
        // stay, so a second run() in a test sees what the first left.
        FilesStepContext context{.models_folder = models_folder,
                                 .clients = clients(),
                                 .progress = progress,
                                 .hub = hub,
                                 .clock = clock,
                                 .stop = {}};
        return check_model_files(m, context);
    }
    // Counts requests and not files: one file that is resumed and then fetched whole adds two.
    std::size_t fetches() { return sim().requests("hub").size(); }

    TempDir files;
    TempDir models_dir;
    // Must be declared after `models_dir`, which its initializer uses. The fixture does not create
    // this subfolder, so the step has to make it.
    std::string models_folder = models_dir / "models";
    models::ModelHub hub;
    models::DownloadProgress progress;
    testing::FakeClock clock;
    int m_served = 0;
};

TEST_F(FilesStep, MissingFetchedPresentKeptMetaRewritten) {
    const std::string onnx = bytes_of(200000, 1), vocab = "a\nb\n";
    serve("org/m", "onnx/model.onnx", onnx);
    serve("org/m", "vocab.txt", vocab);
    auto free_of_digest = required("vocab.txt", vocab);
    // With no digest there is nothing to compare, so on the second run this file passes as intact
    // by being present.
    free_of_digest.md5.reset();
    const auto m = model("org/m", {required("onnx/model.onnx", onnx), free_of_digest});

    auto first = run(m);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(fetches(), 2u);
    const std::string folder = models_folder + "/org_m@1";
    EXPECT_EQ(testing::read_file(folder + "/onnx/model.onnx"), onnx);
    const std::string meta_text = testing::read_file(folder + "/.ql-meta.json");
    // A search from the end limited to position 0 tests for a prefix; it fixes the key order and
    // the two-space indent of the note.
    EXPECT_EQ(meta_text.rfind("{\n  \"modelId\": \"org/m\",\n  \"modelVersion\": \"1\",\n", 0), 0u)
        << meta_text;
    // Absent values are written as null, not left out.
    EXPECT_NE(meta_text.find("\"inferenceFramework\": null"), std::string::npos);
    EXPECT_NE(meta_text.find("\"md5\": null"), std::string::npos) << "no digest given";
    EXPECT_NE(meta_text.back(), '\n');
    const auto meta = records::read_cached_model_meta(meta_text);
    ASSERT_TRUE(meta);
    // What the step returns is the same record that it stored on disk.
    EXPECT_EQ(*meta, *first);

    // More than a whole second, so `verified_at` changes even if it is kept only to the second.
    clock.advance(1500ms);
    auto second = run(m);
    ASSERT_TRUE(second);
    EXPECT_EQ(fetches(), 2u) << "intact files are not fetched again";
    EXPECT_NE(second->verified_at, first->verified_at);
    EXPECT_EQ(
        records::read_cached_model_meta(testing::read_file(folder + "/.ql-meta.json"))->verified_at,
        second->verified_at);
    // A label left set would make the progress lines go on saying "fetching" after the files are
    // done.
    EXPECT_TRUE(progress.label().empty());
}

// The note is replaced as a whole: a second name planted on it is not written
// through, and no temporary file is left beside it.
TEST_F(FilesStep, MetaNoteReplacedNotWrittenThrough) {
    const std::string vocab = "a\nb\n";
    serve("org/m", "vocab.txt", vocab);
    const auto m = model("org/m", {required("vocab.txt", vocab)});
    const std::string folder = models_folder + "/org_m@1";
    fs::create_directories(folder);
    const std::string outside = files / "outside.txt";
    testing::write_file(outside, "keep me");
    // Both names now share one file on disk, so writing the note in place would also change
    // outside.txt.
    fs::create_hard_link(outside, folder + "/.ql-meta.json");

    auto result = run(m);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(testing::read_file(outside), "keep me");
    EXPECT_EQ(*records::read_cached_model_meta(testing::read_file(folder + "/.ql-meta.json")),
              *result);
    // A count of 1 shows that the note is a new file and no longer the one shared with
    // outside.txt.
    EXPECT_EQ(fs::hard_link_count(folder + "/.ql-meta.json"), 1u);
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().string().find("tmp-write"), std::string::npos) << entry.path();
    }
}

TEST_F(FilesStep, DamagedFileFetchedAgainAndAWrongCopyDeleted) {
    const std::string good = bytes_of(50000, 2);
    // The length equals that of the wanted file, so only the digest can reveal the wrong content.
    serve("org/m", "w.bin", bytes_of(50000, 3));  // the hub serves the wrong bytes
    const auto m = model("org/m", {required("w.bin", good)});
    fs::create_directories(models_folder + "/org_m@1");
    testing::write_file(models_folder + "/org_m@1/w.bin", "damaged");
    auto result = run(m);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FileErrorKind::Md5Mismatch);
    EXPECT_EQ(result.error().text, "org/m/w.bin");
    // One request only: this download was not a resumed one, so the mismatch earns no second
    // fetch.
    EXPECT_EQ(fetches(), 1u);
    EXPECT_FALSE(fs::exists(models_folder + "/org_m@1/w.bin"));
    // The note is not written when a file fails, so it never vouches for a folder that lacks one.
    EXPECT_FALSE(fs::exists(models_folder + "/org_m@1/.ql-meta.json"));
}

// A hub that names no version cannot say whether the file changed since a download was cut, so
// the resumed file may be two versions spliced: a mismatch then earns one fetch from the start,
// and only a file still wrong after it is refused.
TEST_F(FilesStep, AResumedFileThatDoesNotMatchIsFetchedOnceMoreWhole) {
    // Three contents of equal length, so a splice or a wrong version cannot be noticed by size.
    const std::string first = bytes_of(300000, 4), wanted = bytes_of(300000, 5);
    const std::string wrong = bytes_of(300000, 6);
    struct Case {
        const char* label;
        const std::string* served_after_the_cut;
        bool fetched;
    } cases[] = {
        {"the file changed between attempts: fetched whole, it matches", &wanted, true},
        {"the hub serves bytes that never match: refused after the whole fetch", &wrong, false},
    };
    const auto m = model("org/m", {required("w.bin", wanted)});
    const std::string path = models_folder + "/org_m@1/w.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both the local folder and the hub are reset, so the second case does not start from the
        // first one's files.
        fs::remove_all(models_folder);
        sim().command({{"op", "clear"}, {"server", "hub"}});
        // The hub stops after 100,000 of the 300,000 bytes, which leaves a part file for the next
        // run to resume.
        serve("org/m", "w.bin", first, {{"cutAfter", 100000}, {"chunkSize", 16384}});
        auto cut = run(m);
        ASSERT_FALSE(cut);
        ASSERT_EQ(cut.error().kind, FileErrorKind::Network);
        const auto kept = fs::file_size(models::part_file_path(path));
        // With an empty part file there would be nothing to resume, and the range check below
        // would test nothing.
        ASSERT_GT(kept, 0u);

        serve("org/m", "w.bin", *c.served_after_the_cut);
        // The cut download is already in the hub's log, so the new requests are found by their
        // offset from here.
        const auto seen_before = fetches();
        // The same trace line is written in both cases, so each compares with the count before its
        // own run.
        const auto retries = testing::trace_lines_with("does not match its digest after a resumed "
                                                       "download").size();
        auto result = run(m);
        const auto seen = sim().requests("hub");
        ASSERT_EQ(seen.size(), seen_before + 2);
        // The first request asks only for the bytes after the `kept` ones already on disk; the
        // second, without a range, starts from the beginning.
        EXPECT_EQ(seen[seen_before]["headers"].value("range", "<none>"),
                  "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(seen[seen_before + 1]["headers"].value("range", "<none>"), "<none>");
        EXPECT_EQ(testing::trace_lines_with("model org/m@1: files: w.bin does not match its digest "
                                            "after a resumed download; fetching it again from "
                                            "the start")
                      .size(),
                  retries + 1);
        if (c.fetched) {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_EQ(testing::read_file(path), wanted);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, FileErrorKind::Md5Mismatch);
            EXPECT_EQ(result.error().text, "org/m/w.bin");
            EXPECT_FALSE(fs::exists(path));
        }
        // The part file goes in both outcomes, so a later run cannot resume from bytes already
        // found wrong.
        EXPECT_FALSE(fs::exists(models::part_file_path(path)));
    }
}

TEST_F(FilesStep, FailuresWithTheirKinds) {
    auto none = run(model("org/m", {}));
    EXPECT_EQ(none.error().kind, FileErrorKind::FilesMissing);
    EXPECT_EQ(none.error().text, "recipe org/m has no requiredFiles");

    auto traversal = run(model("org/m", {required("../x", "x"), required("a", "a")}));
    EXPECT_EQ(traversal.error().kind, FileErrorKind::PathTraversal);
    EXPECT_EQ(traversal.error().text, "path_traversal: refusing file name \"../x\"");
    // Both refusals above, the empty list and the unsafe name, come before any request, even
    // though the second recipe also lists an acceptable file.
    EXPECT_EQ(fetches(), 0u);

    // Nothing is served under this name, and the hub's refusal counts as a network failure, not as
    // FilesMissing.
    auto missing = run(model("org/m", {required("nowhere.bin", "x")}));
    EXPECT_EQ(missing.error().kind, FileErrorKind::Network);
    EXPECT_EQ(file_error_word(missing.error().kind), "network");
}

TEST_F(FilesStep, ModelFolderThatIsAFileOrALinkIsNoNetworkFailure) {
    const auto m = model("org/m", {required("a", "a")});
    fs::create_directories(models_folder);
    testing::write_file(models_folder + "/org_m@1", "a file");
    auto on_file = run(m);
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().kind, FileErrorKind::FilesMissing);
    // Only the start is compared, as the rest is the reason for the failure.
    EXPECT_EQ(on_file.error().text.rfind("cannot create cache dir: ", 0), 0u);

    fs::remove(models_folder + "/org_m@1");
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), models_folder + "/org_m@1");
    auto on_link = run(m);
    ASSERT_FALSE(on_link);
    // This is the system's text for ELOOP, the error for a link met where links may not be
    // followed. The target is an ordinary empty folder, so following the link would have worked.
    EXPECT_EQ(on_link.error().text, "cannot create cache dir: Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    // Here the models folder itself cannot be made, because its parent org_m@1 is a plain file by
    // the time the step runs.
    auto under_file = FilesStepContext{.models_folder = models_folder + "/org_m@1/x",
                                       .clients = clients(),
                                       .progress = progress,
                                       .hub = hub,
                                       .clock = clock,
                                       .stop = {}};
    fs::remove(models_folder + "/org_m@1");
    testing::write_file(models_folder + "/org_m@1", "a file");
    auto result = check_model_files(m, under_file);
    EXPECT_EQ(result.error().kind, FileErrorKind::FilesMissing);
}

TEST_F(FilesStep, CollidingIdentitiesGetTheirOwnFolders) {
    serve("org/m", "a.bin", "first");
    auto first = model("org/a", {required("a.bin", "first")});
    ASSERT_TRUE(run(first));
    EXPECT_TRUE(fs::exists(models_folder + "/org_a@1/a.bin"));

    sim().command({{"op", "clear"}, {"server", "hub"}});
    serve("org/m", "a.bin", "second");
    // The id org_a maps to the folder org_a@1, which org/a already holds, so the second model must
    // move to its distinct name.
    auto second = model("org_a", {required("a.bin", "second")});
    ASSERT_TRUE(run(second));
    const std::string distinct = models_folder + "/" + distinct_dir_name("org_a", "1");
    EXPECT_EQ(testing::read_file(distinct + "/a.bin"), "second");
    EXPECT_EQ(testing::read_file(models_folder + "/org_a@1/a.bin"), "first");

    // Each finds its own folder again without fetching.
    const auto before = fetches();
    ASSERT_TRUE(run(first));
    // The second model has to pass over the ordinary folder, whose note names another model, and
    // find its distinct one.
    ASSERT_TRUE(run(second));
    EXPECT_EQ(fetches(), before);
}

}  // namespace
}  // namespace quil::lifecycle
