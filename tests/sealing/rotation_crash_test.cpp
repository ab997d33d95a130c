// A start that acts on `keys rotate`, killed at every step that changes the disk (each rename,
// unlink and fsync, one at a time, through strace's fault injection): the next start must carry
// the rotation out, with a device id that derives from its key, and leave no request behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fakes/temp_dir.hpp"

namespace quil {
namespace {

using testing::read_file;
using testing::write_file;

const std::string k_helper = QUIL_IDENTITY_HELPER;

struct Outcome {
    std::string device_id;
    std::string key_id;
    std::string matches;
};

// The helper's line, or none when it was killed before it printed one.
std::optional<Outcome> outcome_of(const std::string& out) {
    const auto a = out.find(' ');
    const auto b = out.find(' ', a + 1);
    if (out.empty() || a == std::string::npos || b == std::string::npos ||
        out.rfind("error", 0) == 0) {
        return std::nullopt;
    }
    auto end = out.find('\n', b);
    return Outcome{out.substr(0, a), out.substr(a + 1, b - a - 1), out.substr(b + 1, end - b - 1)};
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

std::optional<Outcome> start(const std::string& data, const std::string& store,
                             const std::string& out) {
    (void)run(k_helper + " " + data + " " + store + " > " + out + " 2>&1");
    return outcome_of(read_file(out));
}

class RotationCrash : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (the keychain stand-in is root's)";
        if (run("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
    }
    testing::TempDir dir;
};

TEST_P(RotationCrash, NoCrashPointLosesTheRotation) {
    const std::string store = GetParam();
    const std::string seed = dir / "seed";
    const auto first = start(seed, store, dir / "first.out");
    ASSERT_TRUE(first) << read_file(dir / "first.out");
    write_file(seed + "/state/identity-reset.json",
               R"({"reason":"operator_rotation","device_id":")" + first->device_id +
                   R"(","at":"2024-05-06T12:00:00+00:00"})");

    int crashes = 0;
    for (const char* call : {"renameat", "unlinkat", "fsync"}) {
        for (int n = 1; n < 40; ++n) {
            const std::string data = dir / ("run-" + std::string(call) + "-" + std::to_string(n));
            ASSERT_EQ(run("cp -a " + seed + " " + data), 0);
            const std::string out = data + ".out";
            // The leak checker cannot work under a tracer; nothing else changes.
            (void)run(
                "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e trace=" + std::string(call) +
                " -e inject=" + call + ":signal=KILL:when=" + std::to_string(n) + " " + k_helper +
                " " + data + " " + store + " > " + out + " 2>&1");
            if (outcome_of(read_file(out))) {
                // Fewer such calls than n: the start went through; the rotation is done.
                EXPECT_NE(outcome_of(read_file(out))->device_id, first->device_id);
                break;
            }
            ++crashes;
            const std::string where = std::string(call) + " #" + std::to_string(n);
            const auto next = start(data, store, data + ".next");
            ASSERT_TRUE(next) << where << ": " << read_file(data + ".next");
            EXPECT_EQ(next->matches, "matches") << where;
            EXPECT_NE(next->device_id, first->device_id) << where << ": the rotation was lost";
            EXPECT_NE(next->key_id, first->key_id) << where;
            // Done with: the request does not come back at the start after.
            EXPECT_NE(::access((data + "/state/identity-reset.json").c_str(), F_OK), 0) << where;
            (void)run("rm -rf " + data + " " + data + ".out " + data + ".next");
        }
    }
    EXPECT_GT(crashes, 3) << "the start was killed at its steps";
}

INSTANTIATE_TEST_SUITE_P(Stores, RotationCrash, ::testing::Values("file", "keychain"));

}  // namespace
}  // namespace quil
