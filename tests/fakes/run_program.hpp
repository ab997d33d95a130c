// Runs a program as a user would from a shell and waits for it: standard input the null
// device, standard output and standard error captured whole.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace quil::testing {

struct Finished {
    int status = -1;  // the exit status; -1 when it ended by a signal or could not run
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    // 1 or 2: that stream is a pipe whose reader has gone away instead of a capture file.
    int broken_fd = -1;
    // Run as this user and group id (needs root).
    std::optional<uid_t> uid;
};

// `args` includes argv[0].
inline Finished run_program(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options = {}) {
    TempDir dir;
    const std::string out_path = dir / "out";
    const std::string err_path = dir / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (options.broken_fd >= 0) {
            int ends[2];
            if (::pipe(ends) != 0) ::_exit(127);
            ::close(ends[0]);
            ::dup2(ends[1], options.broken_fd);
        }
        for (const auto& [name, value] : options.set_env)
            ::setenv(name.c_str(), value.c_str(), 1);
        for (const auto& name : options.unset_env)
            ::unsetenv(name.c_str());
        if (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0))
            ::_exit(126);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    Finished f;
    int wstatus = 0;
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) return f;
    f.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    f.out = read_file(out_path);
    f.err = read_file(err_path);
    return f;
}

}  // namespace quil::testing
