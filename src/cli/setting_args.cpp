#include "cli/setting_args.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"

namespace quil::cli {

namespace {

// As much as a key file may hold: a longer line is refused rather than read without end.
constexpr std::size_t k_key_line_limit = 1 << 20;
constexpr std::size_t k_block = 4096;

// Zeroes the line's bytes, however the read ends.
struct LineBuffer {
    std::string bytes;
    ~LineBuffer() { platform::secure_zero(bytes.data(), bytes.capacity()); }
};

}  // namespace

Result<platform::LockedBuffer> read_key_line(int fd) {
    LineBuffer line;
    // Room for the whole line and one block more up front: the buffer never moves, so no copy of
    // the key is left behind in freed memory.
    line.bytes.reserve(k_key_line_limit + k_block);
    bool ended = false;
    while (!ended) {
        const std::size_t before = line.bytes.size();
        line.bytes.resize(before + k_block);
        const ssize_t n = ::read(fd, line.bytes.data() + before, k_block);
        if (n < 0) {
            line.bytes.resize(before);
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        line.bytes.resize(before + static_cast<std::size_t>(n));
        if (n == 0) break;
        const std::size_t nl = line.bytes.find('\n', before);
        if (nl != std::string::npos) {
            // What followed the line end is not ours: a file is wound back to just after it.
            const auto extra = static_cast<off_t>(line.bytes.size() - nl - 1);
            if (extra > 0) (void)::lseek(fd, -extra, SEEK_CUR);
            platform::secure_zero(line.bytes.data() + nl + 1, line.bytes.size() - nl - 1);
            line.bytes.resize(nl + 1);
            ended = true;
        }
        if (line.bytes.size() > k_key_line_limit) {
            return fail(format_error("the key line is longer than {} bytes", k_key_line_limit));
        }
    }
    if (!is_valid_utf8(line.bytes))
        return fail(error_from_static("stream did not contain valid UTF-8"));
    return platform::LockedBuffer::copy_of(trim_text(line.bytes));
}

Result<Settings> apply_setting_args(SettingArgs args, int stdin_fd) {
    Settings layer = std::move(args);
    if (layer.operator_key && layer.operator_key->view() == "-") {
        QUIL_TRY(const auto key, read_key_line(stdin_fd));
        layer.operator_key = SecretText(key.view());
    }
    return layer;
}

}  // namespace quil::cli
