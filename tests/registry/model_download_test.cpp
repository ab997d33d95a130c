// Model file downloads from the simulator's model hub over HTTPS: whole files, resumes after a
// cut or a killed process, servers that ignore ranges, change the file or name no version, 416,
// redirects, a full disk, progress figures, links planted at the part file or on the way, and
// names or addresses that must never be fetched.
#include "registry/model_download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "../fakes/fake_clock.hpp"
#include "../fakes/temp_dir.hpp"
#include "pinned_world.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::registry {
namespace {

using namespace std::chrono_literals;
using quil::testing::PinnedWorld;
using quil::testing::read_file;
using quil::testing::TempDir;
using quil::testing::write_file;
namespace fs = std::filesystem;

// A xorshift generator, so the same size and seed give the same bytes on each run. The seeds used
// here keep the starting state nonzero, which matters because a zero state would yield nothing but
// zero bytes. Two seeds give two contents of equal length, as v1 and v2 need in
// WhatIsNeverSpliced, where size alone must not tell them apart.
std::string bytes_of(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

// A missing or unreadable file counts as 0 bytes, so a loop can poll a part file before it exists.
// Zero therefore doesn't prove that a file is there, and the tests that need a part file check for
// more than 0.
std::uint64_t size_of(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        world().trust_both();
        // The ports live in function statics, so the three servers are started by the first test
        // that gets here and shared by later ones in the same process. Port 0 means not started
        // yet.
        if (hub_port() == 0) {
            hub_port() = sim().listen({{"name", "hub"}, {"tls", world().other_tls()}});
            pinned_port() = sim().listen({{"name", "pinned-hub"}, {"tls", world().pinned_tls()}});
            plain_port() = sim().listen({{"name", "plain-hub"}});
        }
        // The servers outlive a test, so what an earlier one served or requested has to go first.
        // Checks such as seen.size() == 1 or an empty request list count from here.
        for (const char* s : {"hub", "pinned-hub", "plain-hub"})
            sim().command({{"op", "clear"}, {"server", s}});
        // With an empty model_url and the repo "org/m", a file "a.bin" is asked for at this base
        // plus /org/m/resolve/main/a.bin, which is where serve() puts it by default.
        hub.base = "https://other.example.test:" + std::to_string(hub_port());
        hub.host = "other.example.test";
    }
    static PinnedWorld& world() { return PinnedWorld::get(); }
    static quil::testing::RegistrySim& sim() { return world().sim(); }
    static int& hub_port() {
        static int p = 0;
        return p;
    }
    static int& pinned_port() {
        static int p = 0;
        return p;
    }
    static int& plain_port() {
        static int p = 0;
        return p;
    }
    // Built on first use and shared by the tests. A failed build throws out of the initializer,
    // which leaves the static unset, so the next call tries again.
    static const HttpClients& clients() {
        static const HttpClients c = [] {
            auto made = build_http_clients(NetworkSettings{});
            if (!made) throw std::runtime_error(made.error().chain_text());
            return std::move(*made);
        }();
        return c;
    }

    // Puts `content` on the hub at /org/m/resolve/main/<name> with the given options.
    void serve(const std::string& name, const std::string& content, nlohmann::json options = {},
               const std::string& server = "hub", const std::string& under = "/org/m/resolve/main/") {
        // The counter gives each call a backing file of its own, "hub-1" and then "hub-2", so
        // serving the same name again doesn't overwrite the bytes behind the earlier answer.
        const std::string file = files / (server + "-" + std::to_string(++m_served));
        write_file(file, content);
        // The default for options is a null JSON value, which the first assignment by key turns
        // into an object. The fixed keys are set last, so they win over the same keys in the
        // caller's options.
        options["op"] = "hub_file";
        options["server"] = server;
        options["path"] = under + name;
        options["file"] = file;
        sim().command(options);
    }

    // The defaults leave the hub as the one source of addresses. Passing a URL and std::nullopt
    // tests model_url alone, and an empty URL with std::nullopt leaves nothing to fetch from.
    records::SlmConfig model(std::string url = "", std::optional<std::string> repo = "org/m") {
        records::SlmConfig m;
        m.model_id = "org/m@1";
        m.model_url = std::move(url);
        m.model_repo_id = std::move(repo);
        return m;
    }
    // The digests are taken from `content` itself, not from what the hub serves, so they can
    // expose a wrongly spliced download. The temporary file is there because digest_file reads
    // from a path.
    static records::RequiredFile required(const std::string& name, const std::string& content) {
        records::RequiredFile f;
        f.name = name;
        TempDir d;
        write_file(d / "x", content);
        auto digests = models::digest_file(d / "x");
        f.md5 = digests->md5;
        f.sha256 = digests->sha256;
        return f;
    }

    // The context is rebuilt for each call, so a resume in a later fetch has to come from the part
    // and version files on disk. The clients and the progress figures are shared between calls.
    Result<DownloadedFile> fetch(const records::SlmConfig& m, const records::RequiredFile& f,
                                 const std::string& destination) {
        ModelDownloadContext context{clients(), progress, hub};
        return download_model_file(context, m, f, destination);
    }
    Result<DownloadedFile> fetch(const records::RequiredFile& f) {
        return fetch(model(), f, dest(f.name));
    }
    std::string dest(const std::string& name) const { return models_dir / name; }
    nlohmann::json requests(const std::string& server = "hub") { return sim().requests(server); }
    static std::string header(const nlohmann::json& request, const char* name) {
        return request["headers"].value(name, std::string("<none>"));
    }

    TempDir files;
    TempDir models_dir;
    models::ModelHub hub;
    models::DownloadProgress progress;
    int m_served = 0;
};

TEST_F(Download, WholeFileMovedIntoPlaceWithItsDigests) {
    const std::string content = bytes_of(300000, 1);
    serve("onnx/model.onnx", content, {{"etag", "\"v1\""}});
    // The entry's name starts with a slash but the served path does not repeat it: the request
    // must be for main/onnx/model.onnx, not main//onnx/model.onnx.
    const auto f = required("/onnx/model.onnx", content);
    // The folder onnx does not exist under models_dir yet, so the download has to make the parent
    // folder itself.
    ASSERT_TRUE(fetch(model(), f, dest("onnx/model.onnx")));
    EXPECT_TRUE(models::run_model_file_work(dest("onnx/model.onnx"), f));
    EXPECT_FALSE(fs::exists(models::part_file_path(dest("onnx/model.onnx"))));
    EXPECT_FALSE(fs::exists(models::part_version_path(dest("onnx/model.onnx"))));
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/org/m/resolve/main/onnx/model.onnx");
    EXPECT_EQ(header(seen[0], "range"), "<none>");
    EXPECT_EQ(progress.downloaded.load(), content.size());
    EXPECT_EQ(progress.total.load(), content.size());
    EXPECT_EQ(progress.label(), "org/m@1");
}

// A cut answer leaves a part file; the next call asks for the rest of the same version and
// splices it on.
TEST_F(Download, CutOffThenResumedFromThePartFile) {
    const std::string content = bytes_of(500000, 2);
    // The cut applies to the first answer alone, which is why the second fetch can finish without
    // serving the file again. Small chunks let part of the 200000 bytes reach the disk before the
    // connection ends.
    serve("a.bin", content, {{"etag", "\"v1\""}, {"cutAfter", 200000}, {"chunkSize", 16384}});
    write_file(dest("keep.txt"), "not the node's");
    const auto f = required("a.bin", content);
    auto first = fetch(f);
    ASSERT_FALSE(first);
    // rfind with position 0 is a starts-with test. The address in front is fixed, while the words
    // after it come from the transport and are left open.
    EXPECT_EQ(first.error().chain_text().rfind(hub.base + "/org/m/resolve/main/a.bin: ", 0), 0u)
        << first.error().chain_text();
    const std::uint64_t kept = size_of(models::part_file_path(dest("a.bin")));
    EXPECT_GT(kept, 0u);
    // An upper bound and not an exact size, since bytes sent just before the cut may not have
    // reached the part file. The range checked below is built from the size found on disk for the
    // same reason.
    EXPECT_LE(kept, 200000u);
    EXPECT_FALSE(fs::exists(dest("a.bin")));

    ASSERT_TRUE(fetch(f));
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(header(seen[1], "range"), "bytes=" + std::to_string(kept) + "-");
    // If-Range makes the server send the rest only while the file still has this ETag. After a
    // change it answers with the whole new file, so old and new bytes are not joined.
    EXPECT_EQ(header(seen[1], "if-range"), "\"v1\"");
    EXPECT_EQ(read_file(dest("a.bin")), content);
    EXPECT_TRUE(models::run_model_file_work(dest("a.bin"), f));
    EXPECT_EQ(read_file(dest("keep.txt")), "not the node's");
}

// The process doing the download is killed; a new one resumes from what reached the part file.
TEST_F(Download, KilledMidWayResumesWith206) {
    const std::string content = bytes_of(4 << 20, 3);
    // 4 MiB in chunks of 64 KiB is 64 chunks, and at 20 ms each the transfer lasts over a second.
    // That leaves room to kill the child at 512 KiB, about 8 chunks in.
    serve("big.bin", content,
          {{"lastModified", "Tue, 15 Dec 2026 10:00:00 GMT"}, {"chunkSize", 65536},
           {"chunkDelayMs", 20}});
    const auto f = required("big.bin", content);
    const std::string part = models::part_file_path(dest("big.bin"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // After a fork only the calling thread exists in the child, so it builds its own clients
        // rather than use the shared ones, whose state may rely on threads of the parent.
        auto made = build_http_clients(NetworkSettings{});
        if (!made) ::_exit(2);
        models::DownloadProgress p;
        ModelDownloadContext context{*made, p, hub};
        (void)download_model_file(context, model(), f, dest("big.bin"));
        ::_exit(0);
    }
    // Polls for at most 12000 times 5 ms, about a minute. If the size is not reached the loop just
    // ends, and the checks after the kill decide whether the test still means something.
    for (int i = 0; i < 12000 && size_of(part) < (512u << 10); ++i)
        std::this_thread::sleep_for(5ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that left by _exit either finished the file or could not build its clients. In both
    // cases there was no interrupted download, so the rest would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the download ended before it was killed";
    const std::uint64_t kept = size_of(part);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, content.size());

    // Served again without the delay but with the same date. No ETag is given, so Last-Modified is
    // the version that was stored beside the part and must come back in If-Range.
    serve("big.bin", content, {{"lastModified", "Tue, 15 Dec 2026 10:00:00 GMT"}});
    ASSERT_TRUE(fetch(f));
    const auto seen = requests();
    EXPECT_EQ(header(seen.back(), "range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(header(seen.back(), "if-range"), "Tue, 15 Dec 2026 10:00:00 GMT");
    EXPECT_TRUE(models::run_model_file_work(dest("big.bin"), f));
    // The total is the size of the whole file, not the shorter length announced by the 206 answer,
    // so progress does not appear to shrink after a resume.
    EXPECT_EQ(progress.total.load(), content.size());
}

// What the server says to the range request decides whether the part is kept or started over;
// the destination ends with the server's present file every time.
TEST_F(Download, WhatIsNeverSpliced) {
    const std::string v1 = bytes_of(300000, 4);
    const std::string v2 = bytes_of(300000, 5);
    struct Case {
        const char* label;
        nlohmann::json second;  // how the file is served the second time
        const std::string* second_content;
        // False marks the case where the second call must fail and clear the part, so that a third
        // call can fetch the file whole.
        bool second_call_succeeds;
        bool range_sent;
        bool digest = true;  // whether the file's entry gives digests to check a splice with
    } cases[] = {
        {"server ignores the range: 200, restarted", {{"etag", "\"v1\""}, {"ignoreRange", true}},
         &v1, true, true},
        {"file changed: If-Range gets the whole new file", {{"etag", "\"v2\""}}, &v2, true, true},
        {"file changed, server answers 206 regardless: refused, part dropped",
         {{"etag", "\"v2\""}, {"ignoreIfRange", true}}, &v2, false, true},
        {"a weak validator proves nothing and no digest checks a splice: no range asked",
         {{"etag", "W/\"v1\""}}, &v1, true, false, false},
        {"no validator and no digest: no range asked", nlohmann::json::object(), &v1, true, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(models_dir.path());
        fs::create_directories(models_dir.path());
        sim().command({{"op", "clear"}, {"server", "hub"}});
        // The first answer is derived from the second: the same validator, or v1 where the second
        // has v2, without the options that bend range handling, and cut after 100000 of 300000
        // bytes. Each case thus begins with a real part file.
        nlohmann::json first = c.second;
        first.erase("ignoreRange");
        first.erase("ignoreIfRange");
        // value() throws on a null JSON value, so the case without a validator must pass
        // json::object() and not empty braces.
        if (c.second.value("etag", "") == "\"v2\"") first["etag"] = "\"v1\"";
        first["cutAfter"] = 100000;
        first["chunkSize"] = 16384;
        serve("a.bin", v1, first);
        const auto entry = [&](const std::string& content) {
            auto f = required("a.bin", content);
            // Without digests a strong validator is the only evidence that two pieces belong
            // together, so with a weak one or none the download has to start over.
            if (!c.digest) f.md5.reset(), f.sha256.reset();
            return f;
        };
        ASSERT_FALSE(fetch(entry(v1)));
        ASSERT_GT(size_of(models::part_file_path(dest("a.bin"))), 0u);

        serve("a.bin", *c.second_content, c.second);
        const auto f = entry(*c.second_content);
        auto second = fetch(f);
        EXPECT_EQ(header(requests().back(), "range") != "<none>", c.range_sent);
        // The 206 carries v2 while the part holds v1. The call must fail before the destination
        // appears and must drop the part, otherwise each later call would run into the same
        // mismatch.
        if (!c.second_call_succeeds) {
            ASSERT_FALSE(second);
            EXPECT_NE(second.error().chain_text().find("another version"), std::string::npos)
                << second.error().chain_text();
            EXPECT_FALSE(fs::exists(dest("a.bin")));
            EXPECT_FALSE(fs::exists(models::part_file_path(dest("a.bin"))));
            second = fetch(f);
        }
        ASSERT_TRUE(second) << second.error().chain_text();
        EXPECT_EQ(read_file(dest("a.bin")), *c.second_content);
        EXPECT_TRUE(models::run_model_file_work(dest("a.bin"), f));
    }
}

// A server that names no version is resumed all the same for a file with digests (the caller
// checks the whole file), so a file that needs several attempts gets further with each.
TEST_F(Download, WithoutAValidatorAFileWithDigestsIsResumedAttemptByAttempt) {
    const std::string content = bytes_of(350000, 13);
    // With cutCount 3 the first three answers each stop after at most 100000 bytes, so the part
    // can hold no more than 300000 of 350000 bytes. The fourth answer is not cut and brings the
    // rest.
    serve("a.bin", content, {{"cutAfter", 100000}, {"cutCount", 3}, {"chunkSize", 16384}});
    const auto f = required("a.bin", content);
    const std::string part = models::part_file_path(dest("a.bin"));
    std::vector<std::uint64_t> kept;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_FALSE(fetch(f));
        kept.push_back(size_of(part));
    }
    EXPECT_LT(kept[0], kept[1]);
    EXPECT_LT(kept[1], kept[2]);
    auto done = fetch(f);
    ASSERT_TRUE(done) << done.error().chain_text();
    EXPECT_TRUE(done->resumed);
    EXPECT_EQ(read_file(dest("a.bin")), content);
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(header(seen[0], "range"), "<none>");
    // Request i must start where attempt i - 1 stopped. If the part held 90000 bytes after the
    // first attempt, the second request would say bytes=90000-.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(header(seen[i], "range"), "bytes=" + std::to_string(kept[i - 1]) + "-");
        // There is no version to name, so no If-Range can be sent. A file changed between attempts
        // would be noticed by its digests alone.
        EXPECT_EQ(header(seen[i], "if-range"), "<none>");
    }
}

// What stands under the part file's name may have been planted by the folder's owner: it is
// replaced by a file of the download's own, never truncated, appended to or followed.
TEST_F(Download, APlantedLinkAtThePartFileIsReplacedNotWrittenThrough) {
    const std::string content = bytes_of(100000, 14);
    const auto f = required("a.bin", content);
    const std::string part = models::part_file_path(dest("a.bin"));
    const std::string outside = files / "outside.txt";
    struct Case {
        const char* label;
        bool symbolic;
        bool version_stored;  // a version beside it, as if a resume could continue it
    } cases[] = {
        {"a second name of another file", false, false},
        {"a second name of another file, with a version to resume", false, true},
        {"a symbolic link", true, false},
        {"a symbolic link, with a version to resume", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(models_dir.path());
        fs::create_directories(models_dir.path());
        sim().command({{"op", "clear"}, {"server", "hub"}});
        serve("a.bin", content, {{"etag", "\"v1\""}});
        // Written anew for each case, so damage done in one case can't carry over into the next.
        write_file(outside, "root's own file");
        if (c.symbolic) {
            fs::create_symlink(outside, part);
        } else {
            // A hard link shares the outside file's data, so truncating or appending to the part
            // would change that file too. Checking for symbolic links alone would miss this.
            fs::create_hard_link(outside, part);
        }
        // The stored version matches the ETag being served, so the planted part looks fit to
        // resume. The request must still go out without a range, which shows that the stored
        // version does not make the part acceptable.
        if (c.version_stored) write_file(models::part_version_path(dest("a.bin")), "etag \"v1\"");
        auto done = fetch(f);
        ASSERT_TRUE(done) << done.error().chain_text();
        EXPECT_FALSE(done->resumed);
        // Compared inside EXPECT_TRUE, as is the next check, so a failure doesn't print the
        // contents, which run to 100000 bytes for the model file.
        EXPECT_TRUE(read_file(outside) == "root's own file") << "written through";
        EXPECT_TRUE(read_file(dest("a.bin")) == content);
        // One link means the destination is a file newly made by the download. Renaming the
        // planted hard link into place would leave a count of 2.
        EXPECT_EQ(fs::hard_link_count(dest("a.bin")), 1u);
        EXPECT_EQ(header(requests().back(), "range"), "<none>");
    }
}

// As root, a folder on the way to the file that someone else could have swapped for a link is
// not followed: the file would land wherever the link points.
TEST_F(Download, ALinkedFolderWhereOthersCanWriteIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root refuses links on the way";
    const std::string content = bytes_of(1000, 15);
    serve("onnx/model.onnx", content);
    TempDir elsewhere;
    // Like a model folder of the service account's: not root's alone.
    ASSERT_EQ(::chmod(models_dir.path().c_str(), 0777), 0);
    // The link stands where the download would otherwise expect or make the folder onnx, so
    // following it would put the file in `elsewhere`.
    fs::create_directory_symlink(elsewhere.path(), dest("onnx"));
    auto r = fetch(model(), required("onnx/model.onnx", content), dest("onnx/model.onnx"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // The refusal comes before the network is used: the file is on the hub, yet no request
    // arrives.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Download, A416IsFinishedWhenThePartIsWholeElseStartedOver) {
    const std::string content = bytes_of(100000, 6);
    serve("a.bin", content, {{"etag", "\"v1\""}});
    const auto f = required("a.bin", content);
    const std::string part = models::part_file_path(dest("a.bin"));
    // The part already holds all 100000 bytes, as if the process had ended just before the move.
    // The range then starts one past the last byte, 99999, and the server answers 416, which here
    // means finished.
    write_file(part, content);
    write_file(models::part_version_path(dest("a.bin")), "etag \"v1\"");
    ASSERT_TRUE(fetch(f));
    EXPECT_EQ(header(requests().back(), "range"), "bytes=100000-");
    EXPECT_EQ(read_file(dest("a.bin")), content);
    EXPECT_FALSE(fs::exists(part));

    // A part longer than the file cannot be continued: dropped, and the next call is whole.
    fs::remove(dest("a.bin"));
    write_file(part, content + "extra");
    write_file(models::part_version_path(dest("a.bin")), "etag \"v1\"");
    auto refused = fetch(f);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain_text().find("HTTP status 416"), std::string::npos);
    EXPECT_FALSE(fs::exists(part));
    // Dropping the part is what makes this call work. Had it stayed, the range would again start
    // at 100005, beyond the end of the file, and get another 416.
    ASSERT_TRUE(fetch(f));
    EXPECT_TRUE(models::run_model_file_work(dest("a.bin"), f));
}

TEST_F(Download, AddressesAreTriedInOrderAndTheLastFailureIsReported) {
    const std::string content = bytes_of(1000, 7);
    const std::string base = hub.base + "/org/m";
    // The address without resolve/main comes first and fails with 503, so the file can only come
    // from the second one. A failed address must not end the search.
    sim().script("GET", "/org/m/a.bin", {{{"status", 503}}}, "hub");
    serve("a.bin", content);
    const auto f = required("a.bin", content);
    // The base ends in a slash here and not in the next fetch. Both must give paths with a single
    // slash, as the recorded requests show.
    ASSERT_TRUE(fetch(model(base + "/", std::nullopt), f, dest("a.bin")));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"], "/org/m/a.bin");
    EXPECT_EQ(seen[1]["path"], "/org/m/resolve/main/a.bin");

    // Nothing is served under this name, so both addresses fail, and the error names the
    // resolve/main one because it was tried last.
    auto none = fetch(model(base, std::nullopt), required("gone.bin", ""), dest("gone.bin"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain_text(),
              base + "/resolve/main/gone.bin: HTTP status 404");
    auto no_address = fetch(model("", std::nullopt), f, dest("a.bin"));
    ASSERT_FALSE(no_address);
    EXPECT_EQ(no_address.error().chain_text(), "no download URL for org/m@1");
}

// Through `api` (the registry's own domain) a redirect is a failure; `transfer` follows one to
// https but never to plain http.
TEST_F(Download, RedirectsByClient) {
    const std::string content = bytes_of(5000, 8);
    const std::string pinned = "https://registry.quillon.ai:" + std::to_string(pinned_port());
    serve("a.bin", content, {}, "pinned-hub", "/models/");
    serve("a.bin", content, {}, "hub", "/elsewhere/");
    serve("a.bin", content, {}, "plain-hub", "/plain/");
    const auto f = required("a.bin", content);

    EXPECT_EQ(&client_for_address(clients(), pinned + "/x"), clients().api.get());
    EXPECT_EQ(&client_for_address(clients(), hub.base + "/x"), clients().transfer.get());
    // The host ends in the same letters as the registry's domain without being part of it, so a
    // plain suffix comparison would pick the wrong client. An address that can't be parsed goes to
    // `transfer` as well.
    EXPECT_EQ(&client_for_address(clients(), "https://notquillon.ai/x"), clients().transfer.get());
    EXPECT_EQ(&client_for_address(clients(), "::not a url"), clients().transfer.get());

    ASSERT_TRUE(fetch(model(pinned + "/models", std::nullopt), f, dest("a.bin")));
    EXPECT_EQ(read_file(dest("a.bin")), content);
    // Removed so that the checks after the next fetch can't be met by the file this one left
    // behind.
    fs::remove(dest("a.bin"));

    // The target does serve the file, so the failure comes from refusing the redirect and not from
    // a missing file. The expected error is that of the first address, and the redirect's own body
    // must not end up in a part file.
    sim().script("GET", "/moved/a.bin",
                 {{{"status", 302}, {"headers", {{"location", hub.base + "/elsewhere/a.bin"}}}}},
                 "pinned-hub");
    auto through_api = fetch(model(pinned + "/moved", std::nullopt), f, dest("a.bin"));
    ASSERT_FALSE(through_api);
    EXPECT_EQ(through_api.error().chain_text(),
              pinned + "/moved/a.bin: HTTP status 302: a redirect is not a model file");
    EXPECT_FALSE(fs::exists(dest("a.bin")));
    EXPECT_FALSE(fs::exists(models::part_file_path(dest("a.bin"))));

    sim().script("GET", "/hop/a.bin",
                 {{{"status", 302}, {"headers", {{"location", hub.base + "/elsewhere/a.bin"}}}}},
                 "hub");
    ASSERT_TRUE(fetch(model(hub.base + "/hop", std::nullopt), f, dest("a.bin")));
    EXPECT_EQ(read_file(dest("a.bin")), content);
    fs::remove(dest("a.bin"));

    // The file is really served at this plain address. An empty request list there shows that the
    // redirect was refused before any connection was used, not that the fetch failed later.
    const std::string plain = "http://127.0.0.1:" + std::to_string(plain_port()) + "/plain/a.bin";
    sim().script("GET", "/down/a.bin", {{{"status", 302}, {"headers", {{"location", plain}}}}},
                 "hub");
    auto to_http = fetch(model(hub.base + "/down", std::nullopt), f, dest("a.bin"));
    ASSERT_FALSE(to_http);
    EXPECT_FALSE(fs::exists(dest("a.bin")));
    EXPECT_TRUE(requests("plain-hub").empty());
}

TEST_F(Download, ABodyLongerThanAnnouncedFailsAndTheWholePartIsFinishedNextTime) {
    const std::string content = bytes_of(200000, 9);
    const auto f = required("a.bin", content);
    const std::string part = models::part_file_path(dest("a.bin"));
    // With 50000 of 200000 bytes in place, the server announces the remaining 150000 and then
    // sends 4096 more.
    write_file(part, content.substr(0, 50000));
    write_file(models::part_version_path(dest("a.bin")), "etag \"v1\"");
    serve("a.bin", content, {{"etag", "\"v1\""}, {"overrun", 4096}});
    auto over = fetch(f);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().chain_text().find("the server sent more than the 150000 bytes it "
                                             "announced"),
              std::string::npos)
        << over.error().chain_text();
    EXPECT_FALSE(fs::exists(dest("a.bin")));
    // The surplus is not written: the part stops at exactly 200000 bytes. It can therefore be
    // kept, and the next call finds it complete.
    EXPECT_EQ(size_of(part), content.size());
    serve("a.bin", content, {{"etag", "\"v1\""}});
    ASSERT_TRUE(fetch(f));
    EXPECT_TRUE(models::run_model_file_work(dest("a.bin"), f));
}

// The model folder sits on a 1 MiB file system: the download fails with the system's words, the
// part file stays for a later resume, and the model file already there is untouched.
TEST_F(Download, FullDiskKeepsThePartAndTheOldFile) {
    const std::string small = models_dir / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Unmounts on every way out of the test, including a failed ASSERT, and before the fixture's
    // folders are destroyed. MNT_DETACH lets it succeed even if something still has a file open
    // there.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    // Written after the mount, so it lies on the small file system beside the part file. The new
    // content is 3 MiB and cannot fit into 1 MiB.
    write_file(small + "/a.bin", "the old model file");
    const std::string content = bytes_of(3 << 20, 10);
    serve("a.bin", content, {{"etag", "\"v1\""}});
    auto full = fetch(model(), required("a.bin", content), small + "/a.bin");
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().chain_text().find("No space left on device"), std::string::npos)
        << full.error().chain_text();
    EXPECT_EQ(read_file(small + "/a.bin"), "the old model file");
    EXPECT_GT(size_of(models::part_file_path(small + "/a.bin")), 0u);
}

TEST_F(Download, ProgressWhileALargeFileArrives) {
    const std::string content = bytes_of(6 << 20, 11);
    // 6 MiB in chunks of 128 KiB is 48 chunks, so at 10 ms each the transfer takes about half a
    // second. Sampling every 20 ms gives the reader some twenty looks, of which only two have to
    // fall midway.
    serve("big.bin", content, {{"chunkSize", 131072}, {"chunkDelayMs", 10}});
    const auto f = required("big.bin", content);
    std::atomic<bool> done{false};
    // Filled by the reader thread alone and read here after the join, so it needs no lock.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::thread reader([&] {
        while (!done) {
            seen.emplace_back(progress.downloaded.load(), progress.total.load());
            std::this_thread::sleep_for(20ms);
        }
    });
    auto result = fetch(f);
    // The reader must be stopped and joined before the first ASSERT. An early return with the
    // thread still joinable would end the whole test program.
    done = true;
    reader.join();
    ASSERT_TRUE(result) << result.error().chain_text();
    int midway = 0;
    for (const auto& [got, total] : seen) {
        if (got > 0 && got < content.size() && total == content.size()) ++midway;
        EXPECT_LE(got, content.size());
    }
    EXPECT_GE(midway, 2);
    EXPECT_EQ(progress.label(), "org/m@1");
}

// One attempt may take 900 s on the clients' clock, body included; then it ends and what arrived
// stays in the part file.
TEST_F(Download, AnAttemptEndsAfter900Seconds) {
    quil::testing::FakeClock clock;
    auto slow_clients = build_http_clients(NetworkSettings{}, clock);
    ASSERT_TRUE(slow_clients);
    const std::string content = bytes_of(1 << 20, 12);
    // 1 MiB in chunks of 8 KiB is 128 chunks, nearly 13 s at 100 ms each. The body is thus still
    // arriving in real time while the fake clock jumps ahead.
    serve("slow.bin", content, {{"etag", "\"v1\""}, {"chunkSize", 8192}, {"chunkDelayMs", 100}});
    const auto f = required("slow.bin", content);
    ModelDownloadContext context{*slow_clients, progress, hub};
    auto pending = std::async(std::launch::async, [&] {
        return download_model_file(context, model(), f, dest("slow.bin"));
    });
    (void)quil::testing::eventually([&] { return progress.downloaded.load() != 0; });
    // The first bytes are awaited before the clock moves, so the attempt has begun counting. One
    // second short of the limit it must still be running, and the next step reaches exactly 900 s,
    // or 900000 ms.
    clock.advance(899s);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    clock.advance(1s);
    // Bounded by a real-time deadline, so a limit that ignores the given clock shows up as a
    // failed check here.
    ASSERT_EQ(pending.wait_for(quil::testing::k_hang_deadline), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(),
              hub.base + "/org/m/resolve/main/slow.bin: operation timed out after 900000 ms");
    EXPECT_GT(size_of(models::part_file_path(dest("slow.bin"))), 0u);
    EXPECT_FALSE(fs::exists(dest("slow.bin")));
}

TEST_F(Download, BadNamesAndAddressesFetchNothing) {
    struct Case {
        const char* label;
        records::SlmConfig model;
        std::string name;
        const char* text;
    } cases[] = {
        {"dot-dot", model(), "../outside.bin", R"(refusing file name "../outside.bin")"},
        {"absolute path stepping up", model(), "/../../etc/passwd",
         R"(refusing file name "../../etc/passwd")"},
        {"NUL byte", model(), std::string("a\0.bin", 6), R"(refusing file name "a\u{0}.bin")"},
        {"encoded separators", model(), "x%2f..%2F..%5cy", R"(refusing file name "x%2f..%2F..%5cy")"},
        {"http model address", model("http://other.example.test/org/m", std::nullopt), "a.bin",
         "refusing the address of model org/m@1: only https addresses are fetched"},
        {"credentials in the address", model(hub.base.substr(0, 8) + "u:p@" + hub.base.substr(8),
                                             std::nullopt),
         "a.bin", "refusing the address of model org/m@1: it carries user credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        records::RequiredFile f;
        f.name = c.name;
        // The destination itself is harmless in each case, so a refusal can only come from the
        // name or the address. Its folder x must not be made either, which the check for an empty
        // models_dir covers.
        auto r = fetch(c.model, f, dest("x/file.bin"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(), c.text);
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(fs::is_empty(models_dir.path()));

    // A parent folder that cannot be made: the system's words.
    write_file(dest("plainfile"), "x");
    records::RequiredFile f;
    f.name = "a.bin";
    // "plainfile" is a regular file, so no folder can be made below it. The name and the address
    // are fine here, which leaves the file system's error as the one reported.
    auto r = fetch(model(), f, dest("plainfile/sub/a.bin"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "Not a directory");
}

}  // namespace
}  // namespace quil::registry
