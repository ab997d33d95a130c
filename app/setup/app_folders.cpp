/*
 * Works out where the app keeps its logs, creates that folder, writes and reads the setup log, and
 * runs short outside programs. The folder comes from the environment alone; the path functions and
 * ensure_app_log_folder build on app_log_folder, and create_folders does the disk work. A setup
 * log is begun with start_setup_log, extended through open_setup_log's append mode, and read back
 * with read_setup_log_tail from an offset such as an earlier setup_log_size. No state is kept
 * between calls, so each one resolves its paths anew.
 */
#include "setup/app_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_write.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "config/paths.hpp"
#include "platform/program_run.hpp"

namespace quil::app {

namespace {

// Plenty for a setup log; a bigger one is a fault of its own and reads as empty.
constexpr std::uint64_t k_log_read_limit = 64ull << 20;
constexpr std::size_t k_capture_limit = 1 << 20;
// The programs asked are quick system tools; the setup does not wait on one that hangs.
constexpr auto k_capture_time_limit = std::chrono::seconds(60);

// A variable set to an empty string counts as unset, so callers may call front() on the result and
// fall through to their next choice.
std::optional<std::string> non_empty(const platform::Environment& env, std::string_view name) {
    auto v = env.get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

// Works from the deepest folder upwards: for "/a/b/c" with only "/a" present, it recurses to
// "/a/b", finds "/a" there, then makes "b" and "c" on the way back. An existing path that is not a
// folder gives false.
bool create_folders(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = path.find_last_of('/');
    // The test for slash > 0 ends the recursion at the root: "/a" has its slash at 0, and the
    // empty parent is not tried.
    if (slash != std::string::npos && slash > 0 && !create_folders(path.substr(0, slash))) {
        return false;
    }
    // EEXIST counts as success because another process may create the folder between the stat
    // above and this call.
    return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

std::optional<std::string> app_log_folder(const platform::Environment& env) {
    if (auto state = non_empty(env, "XDG_STATE_HOME"); state && state->front() == '/') {
        return app_folder_in_state(*state);
    }
    if (auto home = non_empty(env, "HOME")) return app_folder_in_home(*home);
    return std::nullopt;
}

std::optional<std::string> app_log_path(const platform::Environment& env) {
    auto folder = app_log_folder(env);
    if (!folder) return std::nullopt;
    return *folder + "/" + std::string(k_app_log_name);
}

std::optional<std::string> ensure_app_log_folder(const platform::Environment& env) {
    auto folder = app_log_folder(env);
    if (!folder || !create_folders(*folder)) return std::nullopt;
    return folder;
}

std::string setup_log_path(const platform::Environment& env) {
    auto folder = ensure_app_log_folder(env);
    if (!folder) return "/dev/null";
    return *folder + "/" + std::string(k_setup_log_name);
}

int open_setup_log(const std::string& path, bool read_too) {
    const int mode = read_too ? O_RDWR : O_WRONLY;
    // O_APPEND puts each write at the current end of the file, so the app and the helper can write
    // through separate descriptors without overwriting each other.
    return ::open(path.c_str(), mode | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool start_setup_log(const std::string& path, std::string_view header) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) (void)::unlink(path.c_str());
    // O_NOFOLLOW is still needed after the unlink: a link put there in between makes the open fail
    // instead of truncating its target.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.ok()) return false;
    (void)write_all(fd.get(), header);
    return true;
}

void append_setup_log(const std::string& path, std::string_view text, const Clock& clock) {
    UniqueFd fd(open_setup_log(path));
    if (!fd.ok()) return;
    std::string line = "[" + utc_now_text(clock) + "] ";
    line.append(text);
    line.push_back('\n');
    (void)write_all(fd.get(), line);
}

std::uint64_t setup_log_size(const std::string& path) {
    struct stat st{};
    // Anything but a regular file counts as 0, which covers the "/dev/null" that setup_log_path
    // may give.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string read_setup_log_tail(const std::string& path, std::uint64_t offset, std::size_t keep) {
    auto bytes = read_file_bytes(path, k_log_read_limit, FollowLinks::No);
    if (!bytes || !is_valid_utf8(*bytes)) return "";
    std::string_view text = *bytes;
    // UTF-8 continuation bytes have the form 10xxxxxx. With "é" stored as C3 A9, offset 1 lands on
    // A9, and A9 & C0 is 80, so the offset is ignored.
    const bool on_boundary =
        offset <= text.size() &&
        (offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
    if (on_boundary) text.remove_prefix(offset);

    // The views point into `bytes`, which must outlive them. A final newline adds no empty line:
    // "a\nb\n" gives two entries.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // The comparison comes first because the subtraction is unsigned and would wrap. Ten lines
    // with keep 3 start at 7; k_all_lines starts at 0.
    const std::size_t first = keep >= lines.size() ? 0 : lines.size() - keep;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

std::string public_folder(const platform::Environment& env) {
    // The executable folder only places the runtime folder, which the app does not read.
    return resolve_paths(env, ".").public_dir;
}

std::string default_public_folder() {
    return join_path(k_default_data_dir, "public");
}

std::string run_shell_capture(const std::string& program, const std::vector<std::string>& args) {
    platform::ProgramRun run;
    run.program = program;
    run.args = args;
    run.output = platform::OutputTarget::capture(k_capture_limit, platform::Keep::First);
    run.limit = k_capture_time_limit;
    auto end = platform::run_program(run);
    // A program that hangs or floods has no line worth showing.
    if (!end || end->how != platform::ProgramEnd::How::Exited || end->output_cut) return "";
    // Trimming before the newlines are replaced keeps a final "; " away: "a\nb\n" becomes "a; b".
    // The exit status is not looked at, so a program that fails still has its output returned.
    const std::string text(trim_text(lossy_utf8(end->output)));
    std::string one_line;
    for (char c : text) {
        if (c == '\n') {
            one_line += "; ";
        } else {
            one_line.push_back(c);
        }
    }
    return one_line;
}

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
    // `setsid -f` forks and reports success before the program is executed, so a missing program
    // has to be caught here. The path is not searched for in PATH.
    if (::access(program.c_str(), X_OK) != 0) return false;
    platform::ProgramRun run;
    run.program = "/usr/bin/setsid";
    run.args = {"-f", program};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.limit = k_capture_time_limit;
    auto end = platform::run_program(run);
    return end && end->how == platform::ProgramEnd::How::Exited && WIFEXITED(end->status) &&
           WEXITSTATUS(end->status) == 0;
}

}  // namespace quil::app
