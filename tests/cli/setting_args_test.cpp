// Reading the operator key from standard input.
#include "cli/setting_args.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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
