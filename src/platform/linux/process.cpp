/*
 * Finds the running program through /proc/self/exe and derives its folder and the private files
 * folder from that path. If the link cannot be read, the folder falls back to ".".
 */
#include "platform/process.hpp"

#include <unistd.h>

#include <climits>

namespace quil::platform {

std::string executable_path() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink cuts long paths silently, so a completely filled buffer counts as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string executable_folder() {
    const std::string exe = executable_path();
    const auto slash = exe.rfind('/');
    if (exe.empty() || slash == std::string::npos) return ".";
    // For "/quil" the cut below would leave an empty string.
    if (slash == 0) return "/";
    return exe.substr(0, slash);
}

std::string private_files_folder(std::string_view exe_folder) {
    std::string out(exe_folder);
    if (!out.empty() && out.back() != '/') out += '/';
    out += k_private_files_from_bin;
    return out;
}

std::string private_files_folder() {
    return private_files_folder(executable_folder());
}

}  // namespace quil::platform
