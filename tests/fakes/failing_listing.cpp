#include "fakes/failing_listing.hpp"

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace quil::testing {
namespace {

std::atomic<int> g_failures{0};

}  // namespace

void fail_next_listings(int count) {
    g_failures.store(count);
}

std::size_t open_descriptor_count() {
    // Through opendir, which does not go through fdopendir, so that a failure asked for is left
    // for the listing under test.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    std::size_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

}  // namespace quil::testing

extern "C" DIR* fdopendir(int fd) {
    int left = quil::testing::g_failures.load();
    while (left > 0 && !quil::testing::g_failures.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
        errno = ENOMEM;
        return nullptr;
    }
    using Real = DIR* (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdopendir"));
    if (real == nullptr) throw std::runtime_error("the system's fdopendir is not found");
    return real(fd);
}
