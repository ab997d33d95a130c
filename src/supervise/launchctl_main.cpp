// The launchctl-shaped adapter over systemd, installed as /usr/lib/quillon-dudo/launchctl.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd_write.hpp"
#include "supervise/launchctl_adapter.hpp"

// The adapter's texts and exit code are handed on unchanged; a failed write to either stream is
// ignored, so the caller still gets the verb's result.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto answer = quil::supervise::run_launchctl_adapter(args);
    (void)quil::write_all(STDOUT_FILENO, answer.out);
    (void)quil::write_all(STDERR_FILENO, answer.err);
    return answer.exit_code;
}
