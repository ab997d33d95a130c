/*
 * Carries out one administrator request per process: the argument words become a checked
 * HelperRequest, and a switch on its verb runs the matching program with a time limit. Refusals
 * and program ends alike become a number that goes through finish(), which prints the result line
 * last and hands the number back as the exit status. Standard input is read only for the two verbs
 * that take a key, and standard output is left to the setup log, so what the programs print is
 * sent to standard error. Installing adds a staging stage, in which packages are copied and their
 * names checked before a shell script gets the copies' paths.
 */
#include "helper/admin_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd_write.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "config/setting_table.hpp"
#include "platform/program_run.hpp"
#include "setup/app_folders.hpp"
#include "supervise/package_install.hpp"
#include "supervise/service_control_tool.hpp"
#include "tray/admin_actions.hpp"

namespace quil::app {

namespace {

// A key is a line of text; anything longer is not one.
constexpr std::size_t k_key_limit = 4096;
// Bounds a package argument, and also sizes the buffer that takes the link text of standard
// output.
constexpr std::size_t k_path_limit = 4096;
// 16 MiB. The size is tested before each read, so the text can end up past this by less than one
// 64 KiB buffer.
constexpr std::uint64_t k_log_copy_limit = 16ull << 20;
// The package manager may wait for another one and download dependencies; a check for updates
// downloads a package. Both get an hour, as the node's own installer does.
constexpr auto k_long_limit = std::chrono::seconds(supervise::k_installer_limit_seconds);
constexpr auto k_tool_limit = std::chrono::seconds(supervise::k_service_control_limit_seconds);
// The status for a request the helper itself turns down: bad arguments, no usable key, or a
// package that could not be staged.
constexpr int k_refused = 64;

struct VerbWord {
    HelperVerb verb;
    std::string_view word;
};
// Read in both directions, word to verb when parsing and verb to word when building arguments and
// action ids, so a new verb needs its row here.
constexpr VerbWord k_verbs[] = {
    {HelperVerb::install, "install"},         {HelperVerb::start, "start"},
    {HelperVerb::stop, "stop"},               {HelperVerb::reset, "reset"},
    {HelperVerb::check_updates, "check-updates"}, {HelperVerb::operator_key, "operator-key"},
    {HelperVerb::settings, "settings"},
};

// The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 file names, do not turn
// negative and count as control characters. An empty text passes.
bool plain_text(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

Error refuse(std::string text) {
    return error_from_string(std::move(text));
}

// The empty test has to come first, since front() needs a character. Only a whole ".." component
// is refused: "/a/../b.deb" fails while "/a/b..c.deb" passes.
Result<std::string> package_argument(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.size() > k_path_limit || !plain_text(path) ||
        !path.ends_with(".deb") || path.find("/../") != std::string::npos) {
        return fail(refuse("a package must be named by its absolute path, ending in .deb"));
    }
    return path;
}

void say(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    (void)write_all(STDERR_FILENO, line);
}

// Call it once, as the last thing before returning: the result line must be the end of standard
// error, and it must carry the same number as the exit status.
int finish(int status) {
    say(std::string(k_result_marker) + std::to_string(status));
    return status;
}

// Folds each way a program can end into one number: 127 when it could not be run, 124 when time
// ran out, its own status when it exited, 128 plus the signal when one killed it (SIGKILL, 9,
// gives 137), and 125 for the rest. The first two also print a sentence, so calling this has an
// effect besides its result.
int exit_status_of(const Result<platform::ProgramEnd>& end, std::string_view what) {
    if (!end) {
        say(std::string(what) + " could not run: " + end.error().chain_text());
        return 127;
    }
    if (end->how == platform::ProgramEnd::How::TimedOut) {
        say(std::string(what) + " did not end in time and was stopped");
        return 124;
    }
    if (end->how != platform::ProgramEnd::How::Exited) return 125;
    if (WIFEXITED(end->status)) return WEXITSTATUS(end->status);
    if (WIFSIGNALED(end->status)) return 128 + WTERMSIG(end->status);
    return 125;
}

// Runs a program with what it prints on the helper's standard error.
int run_step(const std::string& program, std::vector<std::string> args,
             std::optional<std::string> input, std::chrono::seconds limit) {
    platform::ProgramRun run;
    run.program = program;
    run.args = std::move(args);
    run.input = std::move(input);
    run.output = platform::OutputTarget::into(STDERR_FILENO);
    run.error = platform::OutputTarget::into(STDERR_FILENO);
    run.limit = limit;
    auto end = platform::run_program(run);
    // The input can be the operator key, so its bytes are overwritten before the string's memory
    // is given back.
    if (run.input) std::fill(run.input->begin(), run.input->end(), '\0');
    return exit_status_of(end, program);
}

// The key on standard input: at most a line's worth, read to its end.
Result<std::string> read_key() {
    std::string key;
    char buf[512];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(refuse(std::string("the key could not be read: ") + std::strerror(errno)));
        if (n == 0) break;
        key.append(buf, static_cast<std::size_t>(n));
        // Tested after each append, so an endless input is given up at most one 512-byte buffer
        // past the limit.
        if (key.size() > k_key_limit) {
            std::fill(key.begin(), key.end(), '\0');
            return fail(refuse("what came as the key is too long to be one"));
        }
    }
    // The buffer still holds the last piece read, which may be the whole key.
    std::fill(std::begin(buf), std::end(buf), '\0');
    // Trimming serves only this test; the key is returned as it came, with a trailing newline if
    // there was one.
    if (trim_text(key).empty()) return fail(refuse("no key came on standard input"));
    return key;
}

// A folder of root's own for the copies of the packages, removed with them.
class StagingFolder {
  public:
    static Result<StagingFolder> make(const std::string& root) {
        // mkdtemp writes the chosen name over the X's in place and makes the folder with mode
        // 0700, so the string has to be writable and afterwards holds the real path.
        std::string templ = root + "/quillon-dudo-setup.XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) {
            return fail(refuse("no folder for the package could be made in " + root + ": " +
                               std::strerror(errno)));
        }
        StagingFolder f;
        f.m_path = templ;
        return f;
    }
    StagingFolder() = default;
    // The path of the moved-from object is cleared explicitly because its destructor still runs:
    // with a path left in it, it would remove the folder the new owner is using.
    StagingFolder(StagingFolder&& o) noexcept : m_path(std::move(o.m_path)), m_files(std::move(o.m_files)) {
        o.m_path.clear();
    }
    StagingFolder& operator=(StagingFolder&&) = delete;
    // rmdir removes only an empty folder, so each file put in it has to be registered through
    // holds(). An empty path means there is nothing to remove.
    ~StagingFolder() {
        if (m_path.empty()) return;
        for (const auto& f : m_files) (void)::unlink(f.c_str());
        (void)::rmdir(m_path.c_str());
    }
    [[nodiscard]] const std::string& path() const { return m_path; }
    void holds(std::string file) { m_files.push_back(std::move(file)); }

  private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// Copies the package the person named into the root-only folder: what is checked and installed
// is this copy, which nobody else can change in between.
Result<std::string> stage_package(const std::string& from, StagingFolder& folder, int n,
                                  const PrivilegedEnv& env) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then refuses it. O_NOFOLLOW refuses a symbolic link as the last component only.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in.ok()) return fail(refuse("cannot read the package " + from + ": " + std::strerror(errno)));
    struct stat st{};
    // Asks the open descriptor rather than the path, so the answer is about the very file that is
    // read below.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(refuse("the package " + from + " is not a plain file"));
    }
    const std::string to = folder.path() + "/package-" + std::to_string(n) + ".deb";
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return fail(refuse("cannot copy the package: " + std::string(std::strerror(errno))));
    // Registered as soon as the file exists, so that a failure further down still gets the partial
    // copy removed with the folder.
    folder.holds(to);
    char buf[65536];
    while (true) {
        const ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(refuse("cannot read the package " + from + ": " + std::strerror(errno)));
        if (r == 0) break;
        if (!write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(r)))) {
            return fail(refuse("cannot copy the package: " + std::string(std::strerror(errno))));
        }
    }
    // Only our own packages: an approval to install this node is no approval to install anything.
    platform::ProgramRun run;
    run.program = env.dpkg_deb;
    // Asks for the Package field of the copy, not of the original, because the copy is what the
    // script installs.
    run.args = {"-f", to, "Package"};
    run.output = platform::OutputTarget::capture(4096, platform::Keep::First);
    run.error = platform::OutputTarget::into(STDERR_FILENO);
    run.limit = k_tool_limit;
    auto end = platform::run_program(run);
    const std::string name = end ? std::string(trim_text(end->output)) : std::string();
    // exit_status_of comes first so that a failed or timed-out run prints its reason; the name is
    // empty when the program could not be run.
    if (exit_status_of(end, env.dpkg_deb) != 0 ||
        (name != k_node_package_name && name != k_app_package_name)) {
        return fail(refuse("the package " + from + " is not a package of Quillon Dudo"));
    }
    return to;
}

// Finds the log's name through the process's own descriptor link. readlink adds no terminator, so
// the length it returns bounds the text; if it fails, a general phrase stands in for the path.
std::string log_path_of_stdout() {
    char target[k_path_limit + 1] = {};
    const ssize_t n = ::readlink("/proc/self/fd/1", target, k_path_limit);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("the setup log");
}

// pread takes its own offset, so the log is read from the start without moving the file position
// that writers share. It needs a seekable, readable standard output; on a pipe the first read
// fails and the text stays empty.
std::string read_log_from_stdout() {
    std::string text;
    char buf[65536];
    off_t at = 0;
    while (text.size() < k_log_copy_limit) {
        const ssize_t n = ::pread(STDOUT_FILENO, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// The key is read before anything is copied, so a missing key leaves no work to undo. The staging
// folder is a local that lives until the return, which keeps the copies in place while the script
// runs.
int install(const HelperRequest& request, const PrivilegedEnv& env) {
    auto key = read_key();
    if (!key) {
        say(key.error().plain_text());
        return finish(k_refused);
    }
    auto folder = StagingFolder::make(env.staging_root);
    if (!folder) {
        say(folder.error().plain_text());
        return finish(k_refused);
    }
    std::vector<std::string> staged;
    for (std::size_t i = 0; i < request.packages.size(); ++i) {
        auto copy = stage_package(request.packages[i], *folder, static_cast<int>(i + 1), env);
        if (!copy) {
            say(copy.error().plain_text());
            return finish(k_refused);
        }
        staged.push_back(*copy);
    }
    const std::string script = build_install_script(log_path_of_stdout(), staged, env);
    platform::ProgramRun run;
    run.program = "/bin/sh";
    run.args = {"-c", script};
    run.input = std::move(*key);
    run.output = platform::OutputTarget::into(STDERR_FILENO);
    run.error = platform::OutputTarget::into(STDERR_FILENO);
    run.handed_fds = {STDOUT_FILENO};  // the setup log, as 3
    run.limit = k_long_limit;
    auto end = platform::run_program(run);
    std::fill(run.input->begin(), run.input->end(), '\0');
    const int status = exit_status_of(end, "the install");
    // Published only after a successful install, and the outcome is ignored: a failed copy of the
    // log does not turn a finished install into a failure.
    if (status == 0) (void)write_public_setup_log(env.public_folder, read_log_from_stdout());
    return finish(status);
}

// Expects a request that parse_helper_request accepted, since any setting other than the first two
// is treated as "aside". For "auto-updates" a value of 1 becomes "true"; for "tasks" the count is
// followed by "--restart".
std::vector<std::string> settings_arguments(const HelperRequest& r) {
    if (r.setting == "auto-updates") {
        return {"configure", option_flag(setting_info(&Settings::auto_update)),
                r.value ? "true" : "false"};
    }
    if (r.setting == "tasks") {
        return {"configure", option_flag(setting_info(&Settings::max_parallel_tasks)),
                std::to_string(r.value), "--restart"};
    }
    std::vector<std::string> args = {"configure"};
    for (auto& a : aside_arguments(r.value)) args.push_back(std::move(a));
    return args;
}

}  // namespace

std::string_view helper_verb_word(HelperVerb verb) {
    for (const auto& v : k_verbs) {
        if (v.verb == verb) return v.word;
    }
    return "start";
}

std::string helper_action_id(HelperVerb verb) {
    return "ai.quillon.dudo." + std::string(helper_verb_word(verb));
}

// The first word picks the verb, and the number of words after it is checked before any of them is
// read. Packages are checked one by one, and the first bad one refuses the whole request.
Result<HelperRequest> parse_helper_request(const std::vector<std::string>& args) {
    if (args.empty()) return fail(refuse("no verb given"));
    HelperRequest r;
    bool known = false;
    for (const auto& v : k_verbs) {
        if (args[0] == v.word) {
            r.verb = v.verb;
            known = true;
        }
    }
    if (!known) return fail(refuse("unknown verb"));
    const std::size_t rest = args.size() - 1;
    switch (r.verb) {
        case HelperVerb::install: {
            if (rest < 1 || rest > 2) return fail(refuse("install takes one or two packages"));
            for (std::size_t i = 1; i < args.size(); ++i) {
                QUIL_TRY(std::string path, package_argument(args[i]));
                r.packages.push_back(std::move(path));
            }
            return r;
        }
        case HelperVerb::settings: {
            if (rest != 2) return fail(refuse("settings takes a setting and its value"));
            r.setting = args[1];
            const std::string& v = args[2];
            if (r.setting == "auto-updates" && (v == "on" || v == "off")) {
                r.value = v == "on" ? 1 : 0;
                return r;
            }
            // Only the exact decimal texts of the values the app offers.
            for (unsigned n = 0; n <= 16; ++n) {
                // Comparing texts instead of parsing a number refuses forms such as "04", "+4" or
                // "4 ". An "auto-updates" value other than on or off also gets here and is
                // refused, as neither condition below accepts that setting.
                if (v != std::to_string(n)) continue;
                if ((r.setting == "tasks" && tasks_value_allowed(n)) ||
                    (r.setting == "aside" && aside_value_allowed(n))) {
                    r.value = static_cast<std::uint8_t>(n);
                    return r;
                }
            }
            return fail(refuse("that setting or value is not one of the app's"));
        }
        default:
            if (rest != 0) return fail(refuse(std::string(args[0]) + " takes no arguments"));
            return r;
    }
}

std::vector<std::string> helper_arguments(const HelperRequest& r) {
    std::vector<std::string> args = {std::string(helper_verb_word(r.verb))};
    switch (r.verb) {
        case HelperVerb::install:
            args.insert(args.end(), r.packages.begin(), r.packages.end());
            break;
        case HelperVerb::settings:
            args.push_back(r.setting);
            if (r.setting == "auto-updates") {
                args.emplace_back(r.value ? "on" : "off");
            } else {
                args.push_back(std::to_string(r.value));
            }
            break;
        default: break;
    }
    return args;
}

VoidResult write_public_setup_log(const std::string& public_folder, std::string_view text) {
    UniqueFd folder(::open(public_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.ok()) return fail(Error::from_errno());
    struct stat owner{};
    if (::fstat(folder.get(), &owner) != 0) return fail(Error::from_errno());
    // With process id 1234 the name ends in ".1234". Removing a leftover of that name first lets
    // the exclusive create below succeed when an id comes round again.
    const std::string temp = "." + std::string(k_setup_log_name) + "." + std::to_string(::getpid());
    (void)::unlinkat(folder.get(), temp.c_str(), 0);
    // Opened relative to the folder's descriptor, as the rename is, so both act on the folder
    // whose owner was read even if its path is changed meanwhile. The umask can narrow the mode
    // given here, which is why fchmod sets it again.
    UniqueFd file(::openat(folder.get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.ok()) return fail(Error::from_errno());
    // The file is the folder owner's before it holds a byte: whatever that account later does
    // with the name, it only ever moves a file of its own.
    if (::fchown(file.get(), owner.st_uid, owner.st_gid) != 0 || ::fchmod(file.get(), 0644) != 0 ||
        !write_all(file.get(), text) ||
        ::renameat(folder.get(), temp.c_str(), folder.get(), std::string(k_setup_log_name).c_str()) != 0) {
        // The error is taken before the cleanup, because unlinkat may overwrite errno.
        Error e = Error::from_errno();
        (void)::unlinkat(folder.get(), temp.c_str(), 0);
        return fail(std::move(e));
    }
    return {};
}

// Nothing is run until the whole request has parsed. Each verb's case returns through finish(),
// directly or inside install(), so the result line is written on refusals too.
int run_admin_helper(const std::vector<std::string>& args, const PrivilegedEnv& env) {
    auto request = parse_helper_request(args);
    if (!request) {
        say("refused: " + request.error().plain_text());
        return finish(k_refused);
    }
    const std::string& daemon = env.service_program;
    const std::string& tool = env.tools.path(platform::Tool::ServiceControl);
    const std::string unit(supervise::k_service_unit);
    switch (request->verb) {
        case HelperVerb::install: return install(*request, env);
        case HelperVerb::start:
            // service-control starts a unit that systemd gave up on as well; starting one that
            // runs is done already.
            return finish(run_step(tool, {"start", unit}, std::nullopt, k_tool_limit));
        case HelperVerb::stop:
            return finish(run_step(tool, {"stop", unit}, std::nullopt, k_tool_limit));
        case HelperVerb::reset:
            return finish(run_step(daemon, {"reset", "--restart"}, std::nullopt, k_long_limit));
        case HelperVerb::check_updates:
            return finish(run_step(daemon, {"update", "apply", "--force"}, std::nullopt, k_long_limit));
        case HelperVerb::operator_key: {
            // The key travels on to the service program's standard input, with "-" in the place of
            // the value, so it does not show up in an argument list.
            auto key = read_key();
            if (!key) {
                say(key.error().plain_text());
                return finish(k_refused);
            }
            return finish(run_step(daemon,
                                   {"configure", option_flag(setting_info(&Settings::operator_key)),
                                    "-", "--auto-env", "--restart"},
                                   std::move(*key), k_long_limit));
        }
        case HelperVerb::settings:
            return finish(run_step(daemon, settings_arguments(*request), std::nullopt, k_long_limit));
    }
    return finish(k_refused);
}

}  // namespace quil::app
