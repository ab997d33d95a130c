/*
 * Reads a file or an open stream into a string up to a byte limit. read_file_bytes opens the path,
 * decides from the descriptor what kind of file it is, and then reads; read_stream_to_end runs the
 * same loop on a descriptor the caller already holds and does not close it. Both return either the
 * complete content or an error, never a shortened text.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace quil {

Result<std::string> read_file_bytes(const std::string& path, std::uint64_t max_bytes,
                                    FollowLinks follow, LinkCount links) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, deaf to a stop.
    // On a regular file it changes nothing.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.ok()) return fail(Error::from_errno());
    struct stat st {};
    // The checks use the open descriptor and not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno());
    // Tested first so that a folder gets its own error even with LinkCount::One.
    if (S_ISDIR(st.st_mode)) return fail(Error::from_os(EISDIR));
    if (links == LinkCount::One && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        return fail(error_from_static("not a plain file with one name"));
    }
    if (!S_ISREG(st.st_mode)) return fail(error_from_static("not a regular file"));
    std::string out;
    // The reported size only saves reallocations. The file may grow after this, so the limit is
    // enforced by the loop below.
    if (static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    // Secret files (keys) are read through here: the bounce buffer is zeroed on every way out.
    char buf[65536];
    struct ZeroOnExit {
        char* p;
        std::size_t n;
        ~ZeroOnExit() { explicit_bzero(p, n); }
    } zero{buf, sizeof buf};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        if (n == 0) break;
        // Checked before appending, so `out` never exceeds the limit: with a limit of 10 and 8
        // bytes held, a read of 3 fails while a read of 2 is kept.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            return fail(format_error("file is larger than {} bytes", max_bytes));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_stream_to_end(int fd, std::uint64_t max_bytes) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::uint64_t>(n) > max_bytes) {
            return fail(format_error("stream holds more than {} bytes", max_bytes));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace quil
