// A stand-in for the service process in the watcher's tests: run as "PROGRAM service run", it
// writes a beat to the file `alive` in QUIL_TEST_BEAT_DIR every 200 ms, as the service's
// liveness thread does, until it is stopped.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fd_write.hpp"
#include "records/beat.hpp"

int main(int argc, char**) {
    const char* dir = std::getenv("QUIL_TEST_BEAT_DIR");
    if (argc < 3 || dir == nullptr) return 64;
    const std::string alive = std::string(dir) + "/alive";
    const std::string tmp = alive + ".tmp";
    quil::records::Beat beat;
    beat.pid = static_cast<std::uint32_t>(::getpid());
    beat.version = "0.7.5";
    while (true) {
        ++beat.beat;
        ::unlink(tmp.c_str());
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            (void)quil::write_all(fd, quil::records::write_beat(beat) + "\n");
            ::close(fd);
            ::rename(tmp.c_str(), alive.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
