#include "cli/setting_args.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"

namespace quil::cli {

namespace {

// Zeroes the line's bytes, however the read ends.
struct LineBuffer {
    std::string bytes;
    ~LineBuffer() { platform::secure_zero(bytes.data(), bytes.capacity()); }
};

}  // namespace

Result<platform::LockedBuffer> read_key_line(int fd) {
    LineBuffer line;
    line.bytes.reserve(256);
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        if (n == 0) break;
        if (line.bytes.size() == line.bytes.capacity()) {
            // Grow by hand so the old storage is wiped before it is freed.
            std::string bigger;
            bigger.reserve(line.bytes.capacity() * 2);
            bigger = line.bytes;
            platform::secure_zero(line.bytes.data(), line.bytes.capacity());
            line.bytes.swap(bigger);
        }
        line.bytes.push_back(c);
        if (c == '\n') break;
    }
    if (!is_valid_utf8(line.bytes))
        return fail(error_from_static("stream did not contain valid UTF-8"));
    return platform::LockedBuffer::copy_of(trim_text(line.bytes));
}

Result<SettingArgs> apply_setting_args(SettingArgs args, int stdin_fd) {
    if (args.operator_key && args.operator_key->view() == "-") {
        QUIL_TRY(auto key, read_key_line(stdin_fd));
        args.operator_key = std::move(key);
    }
    return args;
}

}  // namespace quil::cli
