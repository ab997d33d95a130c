/*
 * Appends timestamped lines to one log file whose path is process-wide state behind a mutex. Lines
 * are dropped until start_app_log has made the folder, trimmed the old file and stored the path,
 * in that order. The terminate handler sends its report through the same writer before passing on
 * to the handler it replaced.
 */
#include "applog/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "base/fd_write.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "setup/app_folders.hpp"

namespace quil::app {

namespace {

std::mutex g_target_mutex;
std::optional<std::string> g_target;
std::terminate_handler g_previous = nullptr;

std::optional<std::string> target() {
    std::lock_guard lock(g_target_mutex);
    return g_target;
}

[[noreturn]] void on_terminate() {
    std::string report = "terminate called";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            report = std::string("uncaught exception: ") + ex.what();
        } catch (...) {
            report = "uncaught exception of an unknown type";
        }
    }
    write_app_log_text("PANIC: " + report);
    if (g_previous) g_previous();
    std::abort();
}

}  // namespace

void write_app_log_text(std::string_view text, const Clock& clock) {
    const auto path = target();
    if (!path) return;
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.ok()) return;
    std::string line = utc_now_text(clock) + " ";
    line.append(text);
    line.push_back('\n');
    (void)write_all(fd.get(), line);
}

void trim_app_log(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<std::uint64_t>(st.st_size) <= k_app_log_limit) return;
    auto bytes = read_file_bytes(path, UINT64_MAX, FollowLinks::No);
    if (!bytes) return;
    // For a file of 1048577 bytes start is 786433; a first newline 10 bytes into that tail moves
    // it to 786444, the start of the next line. Without a newline the kept part begins mid-line.
    std::size_t start = bytes->size() > k_app_log_keep ? bytes->size() - k_app_log_keep : 0;
    const auto nl = std::string_view(*bytes).substr(start, k_app_log_keep).find('\n');
    if (nl != std::string_view::npos) start += nl + 1;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return;
    (void)write_all(fd.get(), std::string_view(*bytes).substr(start));
}

void start_app_log(const std::optional<std::string>& path) {
    if (!path) return;
    const auto slash = path->find_last_of('/');
    // A path such as "/app.log" has its only slash at 0 and no folder to make.
    if (slash != std::string::npos && slash > 0) (void)create_folders(path->substr(0, slash));
    trim_app_log(*path);
    std::lock_guard lock(g_target_mutex);
    if (!g_target) g_target = path;
}

// Call it once: a second call would save on_terminate as its own predecessor, and it would then
// call itself.
void install_app_log_fault_hook() {
    g_previous = std::set_terminate(on_terminate);
}

}  // namespace quil::app
