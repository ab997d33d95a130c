/*
 * Turns a start's state into the status.json text and swaps it into the public folder. The text is
 * built in memory first, written to a temporary name beside the old file and then renamed over it,
 * so a reader finds either the old text or the new one, whole. Wording a failed start is separate:
 * it depends on whether the error's chain names a start-up step.
 */
#include "service/start_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/unique_fd.hpp"
#include "base/version.hpp"
#include "records/public_status.hpp"
#include "service/startup_results.hpp"

namespace quil {
namespace {

constexpr std::string_view k_status_file = "status.json";
constexpr std::string_view k_failed_write_file = "status.json.failed-write";

// A write may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest. A signal that interrupts it is no failure.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string upper_first(std::string_view text) {
    // ICU counts offsets in int32_t, so a longer text is returned as it is.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
    int32_t offset = 0;
    UChar32 c = 0;
    // Moves offset past the first character, so the rest can be copied from there: for "ß" offset
    // becomes 2. An ill-formed sequence gives a negative c.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset,
            static_cast<int32_t>(text.size()), c);
    if (c < 0) return std::string(text);
    UChar source[2];
    int32_t source_len = 0;
    UBool unused = false;
    U16_APPEND(source, source_len, 2, c, unused);
    (void)unused;
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t upper_len = u_strToUpper(upper, 8, source, source_len, "", &status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    // Eight UTF-16 units take at most 24 bytes in UTF-8, so this buffer always suffices.
    char utf8[32];
    int32_t utf8_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8, sizeof utf8, &utf8_len, upper, upper_len, &status);
    if (U_FAILURE(status)) return std::string(text);
    out.assign(utf8, static_cast<std::size_t>(utf8_len));
    out.append(text.substr(static_cast<std::size_t>(offset)));
    return out;
}

std::string start_failure_text(const Error& error) {
    std::string text = error.chain_text();
    // Without a known reason the sentence would not say what failed, hence the prefix.
    if (!failure_key_of(error)) text = "start-up failed: " + text;
    return upper_first(text);
}

std::string start_status_text(const StartStatus& status, Clock::SystemTime now) {
    records::PublicStatus s;
    s.version = std::string(k_version);
    s.state = status.word;
    s.environment = status.environment;
    s.phase = status.word;
    s.activity = status.activity;
    s.hint = status.hint;
    s.stop_note = "Stop";
    s.last_error = status.last_error;
    s.updated_at = rfc3339_utc_text(now);
    s.recent = status.recent;
    return records::write_public_status(s);
}

void write_start_status(const std::string& public_folder, const StartStatus& status,
                        const Clock& clock, const platform::Accounts& accounts) {
    const std::string bytes = start_status_text(status, clock.system_now());
    UniqueFd dir(::open(public_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return;
    // A leftover under this name would make the O_EXCL open below fail, so it is removed first.
    const std::string tmp(k_failed_write_file);
    (void)::unlinkat(dir.get(), tmp.c_str(), 0);
    UniqueFd file(::openat(dir.get(), tmp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.ok()) return;
    const auto drop = [&] { (void)::unlinkat(dir.get(), tmp.c_str(), 0); };
    // The umask can narrow the mode given to openat; fchmod sets 0644 regardless.
    if (::fchmod(file.get(), 0644) != 0 || !write_all(file.get(), bytes)) {
        drop();
        return;
    }
    if (accounts.effective_uid() == 0) {
        struct stat st {};
        if (::fstat(dir.get(), &st) == 0 && st.st_uid != 0) {
            (void)!::fchown(file.get(), st.st_uid, st.st_gid);
        }
    }
    // Closed by hand because close can still report a write error, and then the old file must
    // stay.
    if (::close(file.release()) != 0) {
        drop();
        return;
    }
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), std::string(k_status_file).c_str()) != 0) {
        drop();
    }
}

}  // namespace quil
