/*
 * Writes a buffer to a descriptor in a loop, dropping from the front what each call accepted.
 */
#include "base/fd_write.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quil {

VoidResult write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Bounds one request; a longer buffer simply takes more rounds.
        const std::size_t chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
        const ssize_t n = ::write(fd, bytes.data(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        // Without this exit a descriptor that accepts nothing would keep the loop running forever.
        if (n == 0) return fail(error_from_static("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace quil
