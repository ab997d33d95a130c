/*
 * Lists the system's processes from /proc and words one line about the others that run this same
 * program. list() builds a fresh ProcessEntry for each numbered folder; other_processes_line finds
 * the caller's own entry, picks the matches with same_program and has describe_process word each
 * of them. Arguments pass through the masking helpers before they are shortened and joined,
 * because the line may end up where everyone can read it. Processes may end while they are being
 * read, so missing files are expected.
 */
#include "service/process_list.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "config/activity_log.hpp"
#include "config/setting_table.hpp"

namespace quil {
namespace {

std::optional<double> uptime_seconds() {
    auto text = read_file_bytes("/proc/uptime", 4096);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    // strtod leaves `end` at the start when it finds no number, which tells unreadable text from a
    // real 0.
    if (end == text->c_str()) return std::nullopt;
    return v;
}

// The first `count` code points of a text that is valid UTF-8.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size() && seen < count) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the code point, so the cut never falls inside a
        // character.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i += len;
        ++seen;
    }
    return text.substr(0, std::min(i, text.size()));
}

// A secret setting's option with its value masked: "-k" or "--operator-key" alone (the value
// follows, `value_next`), "-kVALUE", "-k=VALUE" and "--operator-key=VALUE"; nothing for another
// argument.
std::optional<std::string> masked_secret_option(std::string_view a, bool& value_next) {
    for (const SettingInfo& info : k_setting_infos) {
        if (!info.secret || info.option.position == 0) continue;
        const std::string flag = option_flag(info);
        const char s = info.option.short_name;
        // The bare option is tested first; the next test needs more than two characters, which
        // also makes a[2] valid there.
        if ((s != 0 && a.size() == 2 && a[0] == '-' && a[1] == s) || a == flag) {
            value_next = true;
            return std::string(a);
        }
        if (s != 0 && a.size() > 2 && a[0] == '-' && a[1] == s) {
            return std::string{'-', s} + (a[2] == '=' ? "=***" : "***");
        }
        // The "=" is part of the comparison, so a longer option that merely begins with the same
        // name does not match.
        if (a.substr(0, flag.size() + 1) == flag + "=") return flag + "=***";
    }
    return std::nullopt;
}

// The arguments as the trace may show them. The trace is readable by everyone, and other copies
// may have been given the operator key on their command line: the value of a secret's option,
// in any of its spellings, becomes "***", and so does anything holding the key's prefix.
std::vector<std::string> shown_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    bool value_next = false;
    for (const std::string& arg : args) {
        // The argument after a bare secret option is masked whatever it looks like: "-k", "abc",
        // "run" become "-k", "***", "run".
        if (value_next) {
            value_next = false;
            out.emplace_back("***");
        } else if (auto masked = masked_secret_option(arg, value_next)) {
            out.push_back(std::move(*masked));
        } else {
            out.push_back(mask_operator_keys(arg));
        }
    }
    return out;
}

class ProcTable final : public ProcessTable {
  public:
    std::vector<ProcessEntry> list() const override {
        std::vector<ProcessEntry> out;
        const auto names = list_folder_path("/proc");
        if (!names) return out;
        const auto uptime = uptime_seconds();
        const long ticks = ::sysconf(_SC_CLK_TCK);
        for (const auto& name : *names) {
            char* end = nullptr;
            const long pid = std::strtol(name.c_str(), &end, 10);
            // Only names that are a positive number throughout are processes; "self" or "uptime"
            // stops strtol early and is skipped.
            if (*end != '\0' || pid <= 0) continue;
            const std::string base = "/proc/" + name;
            auto stat = read_file_bytes(base + "/stat", 65536);
            if (!stat) continue;  // gone meanwhile
            ProcessEntry p;
            p.pid = static_cast<pid_t>(pid);
            // A process name may itself hold blanks and parentheses, so it runs from the first "("
            // to the last ")": "7 (a) b) S 1" gives the name "a) b".
            const auto open = stat->find('(');
            const auto close = stat->rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open) continue;
            p.name = lossy_utf8(std::string_view(*stat).substr(open + 1, close - open - 1));
            std::vector<std::string> fields;
            std::string_view rest = std::string_view(*stat).substr(close + 1);
            while (!rest.empty()) {
                while (!rest.empty() && rest.front() == ' ')
                    rest.remove_prefix(1);
                const auto sp = rest.find(' ');
                fields.emplace_back(rest.substr(0, sp));
                rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp);
            }
            // Counting starts after the name, so fields[0] is the state, fields[1] the parent and
            // fields[19] the start time in clock ticks since boot, which is field 22 of the whole
            // line.
            if (fields.size() > 19 && !fields[0].empty()) {
                p.state = process_state_word(fields[0][0]);
                const long ppid = std::strtol(fields[1].c_str(), nullptr, 10);
                if (ppid > 0) p.parent = static_cast<pid_t>(ppid);
                // With 100 ticks a second, a start of 250000 is 2500 s after boot; at an uptime of
                // 2600.5 s the process has run 100 s. The fallback of 100 avoids dividing by zero
                // or by sysconf's -1.
                const double start = std::strtod(fields[19].c_str(), nullptr) /
                                     static_cast<double>(ticks > 0 ? ticks : 100);
                if (uptime && *uptime > start)
                    p.run_seconds = static_cast<std::uint64_t>(*uptime - start);
            }
            if (auto cmdline = read_file_bytes(base + "/cmdline", 1 << 20)) {
                std::string_view all = *cmdline;
                // Each argument ends with a zero byte. An empty argument in the middle is kept, so
                // positions stay right, and the final zero byte adds no extra entry.
                while (!all.empty()) {
                    const auto z = all.find('\0');
                    p.args.push_back(lossy_utf8(all.substr(0, z)));
                    all.remove_prefix(z == std::string_view::npos ? all.size() : z + 1);
                }
            }
            std::error_code ec;
            // The link cannot be read for some processes, for example another user's without the
            // needed rights; exe then stays unset and same_program goes by the name.
            const auto exe = std::filesystem::read_symlink(base + "/exe", ec);
            if (!ec) p.exe = exe.string();
            out.push_back(std::move(p));
        }
        return out;
    }
};

}  // namespace

const ProcessTable& system_process_table() {
    // The table holds no state: each call of list() reads /proc again, so one shared object is
    // enough.
    static const ProcTable table;
    return table;
}

// The letters are case-sensitive: "T" is a stopped process and "t" one held by a tracer. An
// unlisted letter is kept in the text.
std::string process_state_word(char code) {
    switch (code) {
        case 'R':
            return "Run";
        case 'S':
            return "Sleep";
        case 'D':
            return "UninterruptibleDiskSleep";
        case 'I':
            return "Idle";
        case 'T':
            return "Stop";
        case 't':
            return "Tracing";
        case 'Z':
            return "Zombie";
        case 'X':
        case 'x':
            return "Dead";
        case 'K':
            return "Wakekill";
        case 'W':
            return "Waking";
        case 'P':
            return "Parked";
        default:
            return std::string("Unknown(") + code + ")";
    }
}

bool same_program(const ProcessEntry& self, const ProcessEntry& other) {
    // When both paths are known they alone decide, so a copy started from another folder does not
    // count as the same program.
    if (self.exe && other.exe) {
        return std::filesystem::path(*self.exe) == std::filesystem::path(*other.exe);
    }
    return other.name.find("quillon-edge") != std::string::npos &&
           other.name.find("menu") == std::string::npos;
}

std::string describe_process(const ProcessEntry& entry) {
    // Masking comes before the cut to 24 characters; the other way round, a shortened argument
    // might no longer be recognised as a secret.
    const std::vector<std::string> shown = shown_arguments(entry.args);
    std::string args;
    // Starts at 1 to leave out the program's own name, and shows at most three arguments.
    for (std::size_t i = 1; i < shown.size() && i <= 3; ++i) {
        if (i > 1) args += ' ';
        args += first_chars(shown[i], 24);
    }
    return "pid " + std::to_string(entry.pid) + " (" + args + "; " + entry.state + "; running " +
           std::to_string(entry.run_seconds) + " s; parent " +
           std::to_string(entry.parent.value_or(0)) + ")";
}

std::string other_processes_line(const std::vector<ProcessEntry>& processes, pid_t self) {
    const ProcessEntry* me = nullptr;
    for (const auto& p : processes) {
        if (p.pid == self) me = &p;
    }
    ProcessEntry unknown_self;
    // If the caller is not in the list, an empty entry without a path stands in, so same_program
    // falls back to comparing names.
    if (me == nullptr) me = &unknown_self;
    std::string entries;
    for (const auto& p : processes) {
        if (p.pid == self || !same_program(*me, p)) continue;
        if (!entries.empty()) entries += "; ";
        entries += describe_process(p);
    }
    return "other processes of this program: " + (entries.empty() ? std::string("none") : entries);
}

}  // namespace quil
