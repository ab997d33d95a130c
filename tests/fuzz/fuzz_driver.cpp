// The main of every fuzz target in the normal build: it feeds LLVMFuzzerTestOneInput each file
// named on the command line, and every regular file inside each folder named there, once and in
// name order. libFuzzer's own main replaces this one in the builds of tests/fuzz/run_fuzz.sh, so
// the suite replays the committed inputs under the compiler and sanitizers that CI uses, and a
// crash found by hand stays fixed once its input joins the seeds.
//
// Each input is copied into a heap block of exactly its size, as libFuzzer does, so that a read
// one byte past the end is a sanitizer report and not a quiet read of the next file's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool read_whole(const fs::path& path, std::vector<char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void run_one(const std::vector<char>& bytes) {
    // new[] of zero bytes still gives a distinct block that may not be read.
    const auto block = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block.get());
    (void)LLVMFuzzerTestOneInput(block.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) (void)LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path named(argv[i]);
        std::error_code ec;
        if (fs::is_directory(named, ec)) {
            std::vector<fs::path> found;
            for (const auto& entry : fs::directory_iterator(named, ec)) {
                if (entry.is_regular_file(ec)) found.push_back(entry.path());
            }
            if (ec) {
                std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
                return 2;
            }
            std::sort(found.begin(), found.end());
            inputs.insert(inputs.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(named, ec)) {
            inputs.push_back(named);
        } else {
            std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    // An empty seed folder would make the check pass while checking nothing.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs found\n");
        return 2;
    }
    std::vector<char> bytes;
    for (const auto& path : inputs) {
        if (!read_whole(path, bytes)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
        run_one(bytes);
    }
    std::fprintf(stderr, "ran %zu inputs\n", inputs.size());
    return 0;
}
