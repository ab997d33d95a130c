// Download throughput from the simulator's model hub over HTTPS, ours against the curl program
// fetching the same file in the same run, and the one-pass digest check against md5sum followed
// by sha256sum. Run by hand on a Release build (as root, for the private mount namespace):
//   build-release/tests/registry_download_bench [MiB] [1.1|2]
// Rounds alternate between the two sides so that drifts of the shared machine hit both alike.
// Both sides use the HTTP version given (1.1 unless told otherwise): the simulator offers only
// HTTP/1.1, or HTTP/2 first, curl is told which to use, and the server's record of every request
// is checked before the figures count, so that a ratio never compares two protocols.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/model_files.hpp"
#include "../pinned_world.hpp"
#include "registry/model_download.hpp"
#include "bench_support/machine_load.hpp"

namespace {

using namespace quil;
using Timer = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted, so a difference is always real
// elapsed time.
double seconds_since(Timer::time_point t) {
    return std::chrono::duration<double>(Timer::now() - t).count();
}

// Runs a program found through PATH, waits for it and returns its exit code, or -1 when a signal
// ended it. Its standard output is discarded but its error output stays visible. A program that
// cannot be started gives 127, as in a shell.
int run(const std::vector<std::string>& argv) {
    // The pointers borrow the strings in `argv`, which outlive the call. `execvp` needs the list
    // to end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Text still buffered at the fork would be copied into the child and written out there a
    // second time when `freopen` flushes the stream.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const quil::bench::MachineLoadReport load_report;
    // The size is in MiB and doubles as the number of 1 MiB blocks written below.
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const std::string http = argc > 2 ? argv[2] : "1.1";
    if (http != "1.1" && http != "2") {
        std::fprintf(stderr, "the HTTP version is 1.1 or 2, not %s\n", http.c_str());
        return 1;
    }
    const bool http2 = http == "2";
    // An empty text means that the world is ready, otherwise it is the reason why not. Ask this
    // before `get()`.
    const std::string why = quil::testing::PinnedWorld::ready();
    if (!why.empty()) {
        std::fprintf(stderr, "cannot set up the loopback world: %s\n", why.c_str());
        return 1;
    }
    auto& world = quil::testing::PinnedWorld::get();
    world.trust_both();
    const std::string dir = world.dir().path();
    const std::string source = dir + "/bench-source.bin";
    {
        // The stream lives in its own block, so the file is flushed and closed before the server
        // is told to serve it.
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        // A xorshift generator with a fixed seed: every run gets the same bytes, and they hardly
        // compress. The state carries over from block to block, so the blocks are not copies of
        // one another.
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < mib; ++i) {
            for (char& c : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const int port = world.sim().listen(
        {{"name", "bench"}, {"tls", world.other_tls()}, {"http2", http2}});
    // The path has to agree with the repo id and file name given to our client and with the URL
    // given to curl, as all three name the same file.
    world.sim().command({{"op", "hub_file"},
                         {"server", "bench"},
                         {"path", "/org/m/resolve/main/model.bin"},
                         {"file", source},
                         {"etag", "\"b1\""},
                         {"chunkSize", 1 << 20}});
    models::ModelHub hub{"https://other.example.test:" + std::to_string(port), "other.example.test"};
    const std::string url = hub.base + "/org/m/resolve/main/model.bin";

    // Built once and used for all rounds, whereas curl starts as a new process each time and has
    // to set up its connection again.
    auto clients = registry::build_http_clients(registry::NetworkSettings{});
    if (!clients) {
        std::fprintf(stderr, "%s\n", clients.error().chain_text().c_str());
        return 1;
    }
    records::SlmConfig model;
    model.model_id = "bench";
    model.model_repo_id = "org/m";
    records::RequiredFile file;
    file.name = "model.bin";
    models::DownloadProgress progress;
    registry::ModelDownloadContext context{*clients, progress, hub};
    // Both copies land in memory (tmpfs): the final sync, which curl does not do, then costs
    // nothing, and the comparison is of the transfer alone.
    char shm[] = "/dev/shm/quil-bench-XXXXXX";
    // `mkdtemp` writes the final name over the X characters, which is why this is a writable array
    // and not a string literal.
    if (::mkdtemp(shm) == nullptr) return 1;
    const std::string out_dir = shm;
    // Nothing here creates the "ours" folder, so the download has to do it. Removing a file that
    // is not there is no error, so the first round needs no special case.
    const std::string ours_dest = out_dir + "/ours/model.bin";
    const std::string curl_dest = out_dir + "/curl-model.bin";

    // Converts MiB to decimal megabytes: 256 MiB are 268435456 bytes, or about 268.4 MB.
    const double megabytes = static_cast<double>(mib << 20) / 1e6;
    std::vector<double> ours_all;
    std::vector<double> curl_all;
    // Takes a copy, so sorting leaves the order of rounds alone. With five values it picks index
    // 2. The list must not be empty.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double ours_best = 1e9;
    double curl_best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto ours_run = [&]() -> double {
            // The old copy goes before the clock starts, so each round fetches the whole file and
            // the removal is not counted.
            std::filesystem::remove(ours_dest);
            const auto t = Timer::now();
            auto done = registry::download_model_file(context, model, file, ours_dest);
            if (!done) {
                std::fprintf(stderr, "download failed: %s\n", done.error().chain_text().c_str());
                std::exit(1);
            }
            return seconds_since(t);
        };
        const auto curl_run = [&]() -> double {
            std::filesystem::remove(curl_dest);
            const auto t = Timer::now();
            // With --fail an HTTP error becomes a non-zero exit code instead of an error page
            // saved as the model. The measured time includes starting the process.
            const int rc = run({"curl", "-sS", "--fail", http2 ? "--http2" : "--http1.1",
                                "--cacert", dir + "/trust.pem", "-o", curl_dest, url});
            if (rc != 0) {
                std::fprintf(stderr, "curl failed with %d\n", rc);
                std::exit(1);
            }
            return seconds_since(t);
        };
        // Alternating which goes first.
        double ours = 0;
        double by_curl = 0;
        // Rounds 1, 3 and 5 as printed start with ours, rounds 2 and 4 with curl.
        if (round % 2 == 0) {
            ours = ours_run();
            by_curl = curl_run();
        } else {
            by_curl = curl_run();
            ours = ours_run();
        }
        std::printf("round %d: ours %.1f MB/s, curl %.1f MB/s\n", round + 1, megabytes / ours,
                    megabytes / by_curl);
        ours_best = std::min(ours_best, ours);
        curl_best = std::min(curl_best, by_curl);
        ours_all.push_back(ours);
        curl_all.push_back(by_curl);
    }
    // curl's --http2 is a request that may fall back to HTTP/1.1, so the flag alone proves
    // nothing. A record without a version reads as "" and also ends the run before the summary is
    // printed.
    std::size_t requests = 0;
    for (const auto& request : world.sim().requests("bench")) {
        ++requests;
        const std::string version = request.value("httpVersion", "");
        // Node's server names HTTP/2 "2.0".
        if (version != (http2 ? "2.0" : "1.1")) {
            std::fprintf(stderr, "a request came over HTTP/%s, not %s: the sides differ\n",
                         version.c_str(), http.c_str());
            return 1;
        }
    }
    std::printf("both sides over HTTP/%s (%zu requests)\n", http.c_str(), requests);
    // The ratio divides times, curl's by ours, which equals our speed over curl's. With 2.0 s for
    // curl and 1.6 s for ours it is 1.25, so above 1 means ours is faster.
    std::printf("download %zu MiB, best of 5: ours %.1f MB/s, curl %.1f MB/s, ours/curl %.3f\n",
                mib, megabytes / ours_best, megabytes / curl_best, curl_best / ours_best);
    std::printf("download median of 5: ours %.1f MB/s, curl %.1f MB/s, ours/curl %.3f\n",
                megabytes / median(ours_all), megabytes / median(curl_all),
                median(curl_all) / median(ours_all));

    double one_best = 1e9;
    double tools_best = 1e9;
    // Uses the copy left by the last download round, which lies in memory, so no disk reads enter
    // the figures.
    for (int round = 0; round < 3; ++round) {
        auto t = Timer::now();
        auto d = models::digest_file(ours_dest);
        const double one = seconds_since(t);
        if (!d) return 1;
        t = Timer::now();
        // The two programs run one after the other and each reads the whole file, so their time is
        // a sum, set against a single pass that yields both digests.
        run({"md5sum", ours_dest});
        run({"sha256sum", ours_dest});
        const double tools = seconds_since(t);
        std::printf("round %d: one pass %.3f s, md5sum + sha256sum %.3f s\n", round + 1, one,
                    tools);
        one_best = std::min(one_best, one);
        tools_best = std::min(tools_best, tools);
    }
    // Here too a ratio above 1 speaks for ours: the tools' time is divided by that of the single
    // pass.
    std::printf("digest %zu MiB, best of 3: one pass %.3f s, md5sum + sha256sum %.3f s, "
                "tools/one pass %.3f\n",
                mib, one_best, tools_best, tools_best / one_best);
    std::filesystem::remove_all(out_dir);
    return 0;
}
