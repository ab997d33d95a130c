// service-control, the program that drives the node's systemd units, installed as
// /usr/lib/quillon-dudo/service-control (service_control_tool.hpp).
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd_write.hpp"
#include "supervise/service_control_tool.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto answer = quil::supervise::run_service_control_tool(args);
    (void)quil::write_all(STDOUT_FILENO, answer.out);
    (void)quil::write_all(STDERR_FILENO, answer.err);
    return answer.exit_code;
}
