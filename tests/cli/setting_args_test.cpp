// Reading the operator key from standard input.
#include "cli/setting_args.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "fakes/temp_dir.hpp"

namespace quil::testing {
namespace {

using namespace quil::cli;

// A pipe holding `input`, closed for writing so that reading ends at its end.
int pipe_with(std::string_view input) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    if (!input.empty() &&
        ::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        return -1;
    }
    ::close(fds[1]);
    return fds[0];
}

TEST(KeyLine, OneTrimmedLine) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"quil-key-1\n", "quil-key-1"},
        {"quil-key-1", "quil-key-1"},  // no line end before the end of input
        {"\t quil-key-1 \r\n", "quil-key-1"},
        {"\xe2\x80\x83quil-key-1\xc2\xa0\n", "quil-key-1"},  // Unicode white space
        {"quil key 1\n", "quil key 1"},
        {"\n", ""},
        {"", ""},
        {"first\nsecond\n", "first"},
    };
    for (const auto& [input, key] : cases) {
        const int fd = pipe_with(input);
        ASSERT_GE(fd, 0);
        auto read = read_key_line(fd);
        ::close(fd);
        ASSERT_TRUE(read) << read.error().chain_text();
        EXPECT_EQ(read->view(), key);
    }
}

TEST(KeyLine, LongKeysAreReadWhole) {
    const std::string key(5000, 'k');
    const int fd = pipe_with(key + "\n");
    auto read = read_key_line(fd);
    ::close(fd);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->view(), key);
}

// Standard input may be anything, /dev/zero included: the line is read in blocks and refused
// beyond what a key file may hold, instead of growing without end.
TEST(KeyLine, AnEndlessLineIsRefused) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([w = fds[1]] {
        // The reader gives up early: the write then fails with EPIPE instead of a signal.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const std::string block(65536, 'k');
        for (int i = 0; i < 32; ++i) {
            if (::write(w, block.data(), block.size()) < 0) break;  // the reader has gone
        }
        ::close(w);
    });
    auto read = read_key_line(fds[0]);
    ::close(fds[0]);
    writer.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain_text(), "the key line is longer than 1048576 bytes");

    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    EXPECT_FALSE(read_key_line(zero));
    ::close(zero);
}

// From a file, what follows the key's line is left for whoever reads next.
TEST(KeyLine, AFileIsLeftJustAfterTheLine) {
    TempDir dir;
    write_file(dir / "input", "quil-key-1\nnext line\n");
    const int fd = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto read = read_key_line(fd);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->view(), "quil-key-1");
    char rest[32] = {};
    EXPECT_EQ(::read(fd, rest, sizeof rest), 10);
    EXPECT_EQ(std::string(rest), "next line\n");
    ::close(fd);
}

TEST(SettingArgsLayer, OnlyTheKeysHyphenReadsStandardInput) {
    SettingArgs args;
    args.operator_key = SecretText("quil-key-given");
    args.schedule = "-";
    auto layer = apply_setting_args(std::move(args), -1);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->operator_key->view(), "quil-key-given");
    EXPECT_EQ(layer->schedule, "-");

    auto empty = apply_setting_args(SettingArgs{}, -1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Settings{});
}

}  // namespace
}  // namespace quil::testing
