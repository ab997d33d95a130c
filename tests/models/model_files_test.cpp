// Download addresses, part file names and the one-pass digest check of a model file.
#include "models/model_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fakes/planted_fifo.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::models {
namespace {

using quil::testing::TempDir;
using quil::testing::write_file;

records::SlmConfig model(std::string url, std::optional<std::string> repo = std::nullopt) {
    records::SlmConfig m;
    m.model_id = "m-1";
    m.model_url = std::move(url);
    m.model_repo_id = std::move(repo);
    return m;
}

TEST(DownloadAddresses, Table) {
    const ModelHub hub{"https://hub.test", "hub.test"};
    struct Case {
        const char* label;
        records::SlmConfig model;
        std::string name;
        std::vector<std::string> addresses;
    } cases[] = {
        {"repository id only", model("", "org/m"), "onnx/model.onnx",
         {"https://hub.test/org/m/resolve/main/onnx/model.onnx"}},
        {"hub address with a trailing slash", model("https://hub.test/org/m/"), "a.bin",
         {"https://hub.test/org/m/a.bin", "https://hub.test/org/m/resolve/main/a.bin"}},
        {"hub address already resolving", model("https://hub.test/org/m/resolve/main//"), "a.bin",
         {"https://hub.test/org/m/resolve/main/a.bin"}},
        {"address elsewhere", model("https://cdn.example/x", "org/ignored"), "a.bin",
         {"https://cdn.example/x/a.bin"}},
        {"not https: the repository id", model("org/m"), "a.bin",
         {"https://hub.test/org/m/resolve/main/a.bin"}},
        {"repository id wins over a non-https text", model("org/x", "org/m"), "a.bin",
         {"https://hub.test/org/m/resolve/main/a.bin"}},
        {"empty repository id falls back to the text", model("org/m", ""), "a.bin",
         {"https://hub.test/org/m/resolve/main/a.bin"}},
        {"leading slashes of the name go", model("", "org/m"), "//onnx/model.onnx",
         {"https://hub.test/org/m/resolve/main/onnx/model.onnx"}},
        {"odd characters are escaped, never cut the address", model("", "org/m"),
         "dir/a b?#%41.bin", {"https://hub.test/org/m/resolve/main/dir/a%20b%3F%23%2541.bin"}},
        {"empty and dot parts are dropped", model("", "org/m"), "./a//b",
         {"https://hub.test/org/m/resolve/main/a/b"}},
        {"nothing at all", model(""), "a.bin", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = download_addresses(c.model, c.name, hub);
        ASSERT_TRUE(got) << got.error().chain_text();
        EXPECT_EQ(*got, c.addresses);
    }
}

TEST(DownloadAddresses, RefusedNamesAndAddresses) {
    const ModelHub hub{"https://hub.test", "hub.test"};
    struct Case {
        const char* label;
        records::SlmConfig model;
        std::string name;
        const char* text;
    } cases[] = {
        {"dot-dot", model("", "org/m"), "onnx/../../x", R"(refusing file name "onnx/../../x")"},
        {"absolute then dot-dot", model("", "org/m"), "/../etc/passwd",
         R"(refusing file name "../etc/passwd")"},
        {"NUL byte", model("", "org/m"), std::string("a\0b", 3), R"(refusing file name "a\u{0}b")"},
        {"encoded slash", model("", "org/m"), "a%2F..%2Fb", R"(refusing file name "a%2F..%2Fb")"},
        {"encoded dots", model("", "org/m"), "%2e%2e/x", R"(refusing file name "%2e%2e/x")"},
        {"backslash", model("", "org/m"), "..\\x", R"(refusing file name "..\\x")"},
        {"only a slash", model("", "org/m"), "/", R"(refusing file name "")"},
        {"repository id stepping up", model("", "../m"), "a", R"(refusing repository id "../m")"},
        {"plain http", model("http://hub.test/org/m"), "a",
         "refusing the address of model m-1: only https addresses are fetched"},
        {"capital HTTPS is no https address", model("HTTPS://hub.test/org/m"), "a",
         "refusing the address of model m-1: only https addresses are fetched"},
        {"another scheme", model("ftp://hub.test/org/m"), "a",
         "refusing the address of model m-1: only https addresses are fetched"},
        {"credentials", model("https://user:secret@hub.test/org/m"), "a",
         "refusing the address of model m-1: it carries user credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = download_addresses(c.model, c.name, hub);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().chain_text(), c.text);
    }
}

TEST(PartFile, NamesThatDifferOnlyInTheirExtensionKeepApart) {
    EXPECT_EQ(part_file_path("/m/onnx/model.onnx"), "/m/onnx/model.onnx.part");
    EXPECT_NE(part_file_path("/m/model.onnx"), part_file_path("/m/model.onnx_data"));
    EXPECT_NE(part_file_path("/m/weights.bin"), part_file_path("/m/weights.gguf"));
    EXPECT_EQ(part_file_path("/m/README"), "/m/README.part");
}

std::string tool_digest(const char* tool, const std::string& path) {
    const std::string command = std::string(tool) + " '" + path + "'";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {};
    char buf[256] = {0};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    const std::string out(buf, n);
    return out.substr(0, out.find(' '));
}

TEST(FileCheck, DigestsMatchTheStandardToolsAcrossPieceBoundaries) {
    TempDir dir;
    for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{1048576},
                                   std::size_t{1048576 * 2 + 17}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        const std::string path = dir / ("f" + std::to_string(size));
        write_file(path, bytes);
        auto d = digest_file(path);
        ASSERT_TRUE(d) << d.error().chain_text();
        EXPECT_EQ(d->md5, tool_digest("md5sum", path));
        EXPECT_EQ(d->sha256, tool_digest("sha256sum", path));
        EXPECT_EQ(d->size, size);
    }
}

// A pipe in a model file's place is refused, not waited on.
TEST(FileCheck, APipeInAFilesPlaceIsRefused) {
    TempDir dir;
    quil::testing::PlantedFifo fifo(dir / "model.onnx");
    bool stuck = false;
    const auto d = fifo.run([&] { return digest_file(dir / "model.onnx"); }, stuck);
    EXPECT_FALSE(stuck) << "the read waited for a writer";
    EXPECT_EQ(d ? std::string("<ok>") : d.error().chain_text(),
              "read " + dir / "model.onnx" + ": not a regular file");
}

TEST(FileCheck, MatchingCases) {
    TempDir dir;
    const std::string abc = dir / "abc";
    write_file(abc, "abc");
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string empty = dir / "empty";
    write_file(empty, "");
    struct Case {
        const char* label;
        std::string path;
        std::optional<std::string> md5;
        std::optional<std::string> sha256;
        bool matches;
    } cases[] = {
        {"both right", abc, md5, sha, true},
        {"capitals and a trailing newline", abc, " 900150983CD24FB0D6963F7D28E17F72\n", std::nullopt,
         true},
        {"sha256 alone", abc, std::nullopt, sha, true},
        {"md5 wrong", abc, "900150983cd24fb0d6963f7d28e17f73", sha, false},
        {"sha256 wrong", abc, md5, std::string(64, '0'), false},
        {"a digest cut short", abc, md5.substr(0, 31), std::nullopt, false},
        {"neither: an empty file exists", empty, std::nullopt, std::nullopt, true},
        {"neither: missing", dir / "missing", std::nullopt, std::nullopt, false},
        {"missing with a digest", dir / "missing", md5, std::nullopt, false},
        {"a folder is not readable as a file", dir.path(), md5, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        records::RequiredFile f;
        f.name = "x";
        f.md5 = c.md5;
        f.sha256 = c.sha256;
        EXPECT_EQ(run_model_file_work(c.path, f), c.matches);
    }
    // A check that says no removes nothing.
    EXPECT_EQ(quil::testing::read_file(abc), "abc");
}

}  // namespace
}  // namespace quil::models
