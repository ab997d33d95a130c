/*
 * Turns a model's configured address and a file name into candidate download addresses, and checks
 * files on disk against their listed digests. Addresses are either an https base taken as given or
 * a repository id expanded on the hub; path text from outside is checked and percent-encoded
 * before it joins one. On disk, one pass over a file yields its size, MD5 and SHA-256, which are
 * then compared with whatever digests the record lists. The functions keep no mutable state
 * between calls.
 */
#include "models/model_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace quil::models {
namespace {

// Folds only the text's letters, not the prefix's, so the prefix must be passed in lower case.
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool has_control(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

// A percent escape of "/", "\" or "." that a server would decode into a path step.
bool has_encoded_separator(std::string_view s) {
    // Stops where fewer than two characters follow, so a cut-off escape such as "%2" at the end is
    // never read past.
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] != '%') continue;
        const std::string code{static_cast<char>(std::tolower(s[i + 1])),
                               static_cast<char>(std::tolower(s[i + 2]))};
        if (code == "2f" || code == "5c" || code == "2e") return true;
    }
    return false;
}

// The text in double quotes, with control characters, quotes and backslashes escaped, so a
// refusal never carries raw bytes into a log.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Characters that stay as they are inside one path part. "/" is absent because encoded_path splits
// on it first, and "%" is absent so that it gets encoded itself.
bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '=' || c == '@' ||
           c == ',' || c == ':';
}

// The path's parts percent-encoded and joined by "/"; empty and "." parts dropped. Fails on
// anything that could step out of the place the path is meant for.
Result<std::string> encoded_path(std::string_view path, std::string_view what) {
    // These checks look at the whole text before it is split, since a backslash or an escape such
    // as "%2F" would otherwise stay hidden inside a part.
    if (has_control(path) || path.find('\\') != std::string_view::npos ||
        has_encoded_separator(path)) {
        return fail(format_error("refusing {} {}", what, quoted(path)));
    }
    std::string out;
    std::size_t at = 0;
    // The bound is inclusive: after the last part `at` becomes size + 1 and ends the loop, while a
    // trailing "/" gives one more, empty part that is dropped. For example "a//b c/./d" becomes
    // "a/b%20c/d".
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail(format_error("refusing {} {}", what, quoted(path)));
        if (!out.empty()) out += '/';
        for (const char c : part) {
            if (url_safe(c)) {
                out += c;
            } else {
                static constexpr char k_hex[] = "0123456789ABCDEF";
                // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above
                // 0x7F too.
                const auto u = static_cast<unsigned char>(c);
                out += '%';
                out += k_hex[u >> 4];
                out += k_hex[u & 0x0F];
            }
        }
    }
    // Input such as "", "/" or "." leaves no part at all and would name the root instead of
    // something below it.
    if (out.empty()) return fail(format_error("refusing {} {}", what, quoted(path)));
    return out;
}

std::string hex_of(const unsigned char* p, unsigned n) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        out += k_hex[p[i] >> 4];
        out += k_hex[p[i] & 0x0F];
    }
    return out;
}

// Surrounding space and upper-case letters in the given digest are tolerated. The computed one
// must be lower-case hex, as hex_of writes it. An empty given digest never matches a computed one,
// because the lengths differ.
bool same_digest(std::string_view given, const std::string& computed) {
    given = trim_text(given);
    if (given.size() != computed.size()) return false;
    for (std::size_t i = 0; i < given.size(); ++i) {
        char c = given[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != computed[i]) return false;
    }
    return true;
}

// Lets digest_file free its contexts on every return path, the failing ones included.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace

// Built on the first call and kept for the rest of the program, so the reference may be held.
const ModelHub& default_model_hub() {
    static const ModelHub hub;
    return hub;
}

// Answers the addresses in the order they are built, the plain one first. An empty list is a
// success and means the model names no source; a refused address or name is an error.
Result<std::vector<std::string>> download_addresses(const records::SlmConfig& model,
                                                    std::string_view file_name,
                                                    const ModelHub& hub) {
    std::string_view name = file_name;
    while (!name.empty() && name.front() == '/')
        name.remove_prefix(1);
    QUIL_TRY(const std::string encoded_name, encoded_path(name, "file name"));

    std::string_view base = model.model_url;
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    std::string root;
    if (base.substr(0, 8) == "https://") {
        const std::string_view rest = base.substr(8);
        // Only the part before the first "/", "?" or "#" is searched for "@", so one later in the
        // path is not taken for credentials. The refusal names the model id and leaves the address
        // out.
        const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (authority.find('@') != std::string_view::npos) {
            return fail(format_error("refusing the address of model {}: it carries user credentials",
                                     model.model_id));
        }
        if (authority.empty() || has_control(base) || base.find(' ') != std::string_view::npos) {
            return fail(format_error("refusing the address of model {}: not a usable https address",
                                     model.model_id));
        }
        root = std::string(base);
    } else {
        if (base.find("://") != std::string_view::npos || starts_with_ascii_nocase(base, "http:") ||
            starts_with_ascii_nocase(base, "https:")) {
            return fail(format_error(
                "refusing the address of model {}: only https addresses are fetched",
                model.model_id));
        }
        // A non-empty repository id wins; otherwise the address text itself is taken as the id, so
        // "org/name" leads to "/org/name/resolve/main" below the hub's base.
        const std::string_view repo =
            model.model_repo_id && !model.model_repo_id->empty() ? *model.model_repo_id : base;
        if (repo.empty()) return std::vector<std::string>{};
        QUIL_TRY(const std::string encoded_repo, encoded_path(repo, "repository id"));
        root = hub.base + "/" + encoded_repo + "/resolve/main";
    }

    std::vector<std::string> addresses{root + "/" + encoded_name};
    constexpr std::string_view k_resolve = "/resolve/main";
    // The size test must come first, as the subtraction would wrap around for a root shorter than
    // the suffix.
    const bool ends_in_resolve = root.size() >= k_resolve.size() &&
                                 root.compare(root.size() - k_resolve.size(), k_resolve.size(),
                                              k_resolve) == 0;
    // A hub address given without the suffix may be the repository's page, so a second candidate
    // with "/resolve/main" is added. Roots built from a repository id already end in it and keep a
    // single address.
    if (!ends_in_resolve && !hub.host.empty() && root.find(hub.host) != std::string::npos) {
        addresses.push_back(root + "/resolve/main/" + encoded_name);
    }
    return addresses;
}

// The name is only extended, so the partial file lies in the same directory as its destination.
std::string part_file_path(const std::string& destination) { return destination + ".part"; }

std::string part_version_path(const std::string& destination) {
    return destination + ".part-version";
}

// Reads the file once in pieces and feeds both digests, so memory use doesn't grow with the file's
// size.
Result<FileDigests> digest_file(const std::string& path) {
    // As every stored file: a pipe in the file's place is refused, not waited on.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        return fail(error_with_cause(Error::from_errno(), [&] { return "open " + path; }));
    }
    // Asks the open descriptor and not the path, so the answer is about the very file that is read
    // below, even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(error_with_cause(Error::from_errno(), [&] { return "read " + path; }));
    }
    if (!S_ISREG(st.st_mode)) {
        Error e =
            S_ISDIR(st.st_mode) ? Error::from_os(EISDIR) : error_from_static("not a regular file");
        return fail(error_with_cause(std::move(e), [&] { return "read " + path; }));
    }
    MdCtx md5(EVP_MD_CTX_new());
    MdCtx sha(EVP_MD_CTX_new());
    if (!md5 || !sha || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
        return fail(error_from_static("cannot start the digests"));
    }
    constexpr std::size_t k_piece = 1048576;
    std::vector<unsigned char> buffer(k_piece);
    FileDigests out;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any data came; it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return fail(error_with_cause(Error::from_errno(), [&] { return "read " + path; }));
        }
        if (n == 0) break;
        EVP_DigestUpdate(md5.get(), buffer.data(), static_cast<std::size_t>(n));
        EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(n));
        // Counts the bytes actually read, so the size agrees with the digests even if the file
        // grew after the fstat.
        out.size += static_cast<std::uint64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // Each final call sets `len` to its digest's length, 16 bytes for MD5 and then 32 for SHA-256,
    // so one buffer serves both in turn.
    EVP_DigestFinal_ex(md5.get(), digest, &len);
    out.md5 = hex_of(digest, len);
    EVP_DigestFinal_ex(sha.get(), digest, &len);
    out.sha256 = hex_of(digest, len);
    return out;
}

// With no digest listed, it is enough that the path exists. Otherwise each listed digest must
// match, and a file that can't be read counts as a mismatch.
bool model_file_matches(const std::string& path, const records::RequiredFile& file) {
    if (!file.md5 && !file.sha256) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }
    auto digests = digest_file(path);
    if (!digests) return false;
    if (file.md5 && !same_digest(*file.md5, digests->md5)) return false;
    if (file.sha256 && !same_digest(*file.sha256, digests->sha256)) return false;
    return true;
}

// Runs the check on a thread of its own but waits for it, so the caller is blocked until the whole
// file is hashed. The thread works on copies of both arguments.
bool run_model_file_work(const std::string& path, const records::RequiredFile& file) {
    try {
        auto answer = std::async(std::launch::async, [path, file] {
            return model_file_matches(path, file);
        });
        return answer.get();
    } catch (...) {
        // Covers a thread that can't be started as well as anything thrown inside the check, which
        // get() rethrows here; both count as no match.
        return false;
    }
}

}  // namespace quil::models
