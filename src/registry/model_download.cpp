#include "registry/model_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"
#include "registry/pin_set.hpp"

namespace quil::registry {
namespace {

std::optional<std::string> host_of(const std::string& address) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<std::string> host;
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr) {
        host = text;
    }
    curl_free(text);
    curl_url_cleanup(u);
    return host;
}

std::optional<std::uint64_t> number_of(std::string_view s) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
}

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL"; TOTAL may be "*".
struct ContentRange {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> total;
};
std::optional<ContentRange> content_range_of(const HttpResponse& head) {
    const auto value = head.header("content-range");
    if (!value || value->substr(0, 6) != "bytes ") return std::nullopt;
    const std::string_view rest = value->substr(6);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    ContentRange out;
    const std::string_view range = rest.substr(0, slash);
    if (range != "*") {
        const auto dash = range.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        out.first = number_of(range.substr(0, dash));
        if (!out.first) return std::nullopt;
    }
    out.total = number_of(rest.substr(slash + 1));
    return out;
}

// The version of the answer's file that a later resume can ask for with If-Range: a strong
// ETag, else Last-Modified. Stored as "etag VALUE" or "last-modified VALUE".
std::optional<std::string> version_of(const HttpResponse& head) {
    if (auto etag = head.header("etag"); etag && !etag->empty() && etag->substr(0, 2) != "W/") {
        return "etag " + std::string(*etag);
    }
    if (auto modified = head.header("last-modified"); modified && !modified->empty()) {
        return "last-modified " + std::string(*modified);
    }
    return std::nullopt;
}

Error system_error(std::string context) {
    return error_with_cause(Error::from_errno(), [&] { return context; });
}

// Writes all of `bytes`; a write that takes nothing is an error.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A regular file with exactly one name: anything else found under a name of ours (a link, a
// second name of someone else's file, a pipe) is never written through or trusted.
bool plain_file(int fd, struct stat& st) {
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Whether the caller can tell a spliced file from a whole one.
bool has_digest(const records::RequiredFile& file) {
    return file.md5.has_value() || file.sha256.has_value();
}

// One attempt for one address.
class Attempt {
  public:
    Attempt(const ModelDownloadContext& context, const records::SlmConfig& model,
            const records::RequiredFile& file, int folder, const std::string& destination)
        : m_context(context),
          m_model(model),
          m_file(file),
          m_folder(folder),
          m_part(models::part_file_path(destination)),
          m_name(split_path(destination).name),
          m_part_name(split_path(m_part).name),
          m_version_name(split_path(models::part_version_path(destination)).name) {}

    VoidResult run(const std::string& address, std::stop_token stop) {
        const HttpClient& client = client_for_address(m_context.clients, address);
        m_offset = open_existing_part();
        std::optional<std::string> stored;
        if (m_offset > 0) stored = read_version();
        // Without the version the bytes came from, a resume could splice two versions together:
        // only the digest check afterwards can catch that, so a file without one starts afresh.
        if (!stored && !has_digest(m_file)) m_offset = 0;

        HttpRequest request;
        request.url = address;
        request.time_limit = k_download_attempt_limit;
        if (m_offset > 0) {
            request.headers.push_back({"Range", "bytes=" + std::to_string(m_offset) + "-"});
            if (stored) {
                m_stored_version = *stored;
                request.headers.push_back({"If-Range", stored->substr(stored->find(' ') + 1)});
            }
        }
        request.body_sink = [this](const HttpResponse& head, std::string_view chunk) {
            if (!m_begun) {
                m_begun = true;
                if (!begin(head)) return false;
            }
            return take(chunk);
        };

        auto answer = client.send(request, stop);
        if (m_verdict) return std::move(*m_verdict);
        if (!answer) return fail(std::move(answer.error()));
        if (!m_begun) {
            m_begun = true;
            if (!begin(*answer)) return std::move(*m_verdict);
        }
        if (m_complete_already) return finish();
        if (m_expected && m_written != *m_expected) {
            return fail(format_error("the body ended after {} of {} bytes", m_written,
                                     *m_expected));
        }
        return finish();
    }

    [[nodiscard]] bool resumed() const { return m_resumed; }

  private:
    // Opens the part file left by an earlier attempt for appending; its size is where a resume
    // starts. The size is read from the opened file, so the bytes asked for continue exactly the
    // file that will be written.
    std::uint64_t open_existing_part() {
        UniqueFd fd(::openat(m_folder, m_part_name.c_str(),
                             O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.ok() || !plain_file(fd.get(), st)) return 0;
        m_fd = std::move(fd);
        return static_cast<std::uint64_t>(st.st_size);
    }

    // The stored version, "etag VALUE" or "last-modified VALUE"; none when missing or not ours.
    std::optional<std::string> read_version() const {
        UniqueFd fd(::openat(m_folder, m_version_name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.ok() || !plain_file(fd.get(), st)) return std::nullopt;
        char buf[1024];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        std::string text(buf, static_cast<std::size_t>(n));
        if (text.find(' ') == std::string::npos) return std::nullopt;
        return text;
    }

    bool refuse(Error e) {
        m_verdict = fail(std::move(e));
        return false;
    }

    // Forgets a part file whose bytes cannot be continued, so the next attempt starts afresh.
    void drop_part() {
        m_fd = UniqueFd();
        ::unlinkat(m_folder, m_part_name.c_str(), 0);
        ::unlinkat(m_folder, m_version_name.c_str(), 0);
    }

    // A new, empty part file. Whatever stood under its name goes first, so a second name of
    // another file planted there is replaced, never truncated and written through.
    bool create_part() {
        m_fd = UniqueFd();
        ::unlinkat(m_folder, m_part_name.c_str(), 0);
        m_fd = UniqueFd(::openat(m_folder, m_part_name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!m_fd.ok()) return refuse(system_error("open " + m_part));
        return true;
    }

    // The version these bytes belong to, for a later resume; none means a resume relies on
    // the digest alone.
    void store_version(const HttpResponse& head) {
        ::unlinkat(m_folder, m_version_name.c_str(), 0);
        const auto version = version_of(head);
        if (!version) return;
        UniqueFd v(::openat(m_folder, m_version_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (v.ok()) (void)write_all(v.get(), *version);
    }

    bool begin(const HttpResponse& head) {
        const long status = head.status;
        if (status == 416 && m_offset > 0) {
            const auto range = content_range_of(head);
            if (range && range->total && *range->total == m_offset) {
                // The part already holds the whole file (an earlier attempt ended between the
                // last byte and the rename).
                m_complete_already = true;
                m_resumed = true;
                return true;
            }
            drop_part();
            return refuse(format_error("HTTP status 416"));
        }
        if (status >= 400) return refuse(format_error("HTTP status {}", status));
        if (status >= 300) {
            return refuse(format_error("HTTP status {}: a redirect is not a model file", status));
        }
        if (status < 200) return refuse(format_error("HTTP status {}", status));

        const auto length = head.header("content-length");
        const std::optional<std::uint64_t> body_length =
            length ? number_of(*length) : std::nullopt;
        const auto range = content_range_of(head);
        bool resume = false;
        if (status == 206) {
            if (m_offset == 0) return refuse(format_error("HTTP status 206 to a whole-file request"));
            const bool same_start = range && range->first && *range->first == m_offset;
            // With no version stored there is nothing to compare: the digest decides.
            const bool same_version =
                !m_stored_version || version_of(head) == m_stored_version;
            if (!same_start || !same_version) {
                drop_part();
                return refuse(format_error(
                    "the server sent part of another version of the file; it will be fetched "
                    "again whole"));
            }
            resume = true;
        }
        const std::uint64_t start = resume ? m_offset : 0;
        if (body_length) {
            m_expected = *body_length;
        } else if (resume && range && range->total && *range->total >= start) {
            m_expected = *range->total - start;
        }

        models::DownloadProgress& p = m_context.progress;
        p.downloaded = 0;
        p.total = m_expected ? *m_expected + start : 0;
        p.set_label(m_model.model_id);
        if (resume) p.downloaded += m_offset;

        if (resume) {
            m_resumed = true;
            return true;
        }
        if (!create_part()) return false;
        store_version(head);
        return true;
    }

    bool take(std::string_view chunk) {
        if (m_complete_already) return true;  // the 416 answer's own text
        m_context.progress.downloaded += chunk.size();
        if (m_expected && m_written + chunk.size() > *m_expected) {
            return refuse(format_error("the server sent more than the {} bytes it announced",
                                       *m_expected));
        }
        if (!write_all(m_fd.get(), chunk)) return refuse(system_error("write " + m_part));
        m_written += chunk.size();
        return true;
    }

    VoidResult finish() {
        if (::fsync(m_fd.get()) != 0) return fail(system_error("sync " + m_part));
        m_fd = UniqueFd();
        if (::renameat(m_folder, m_part_name.c_str(), m_folder, m_name.c_str()) != 0) {
            return fail(system_error("rename " + m_part));
        }
        ::unlinkat(m_folder, m_version_name.c_str(), 0);
        // The new name reaches the disk with the folder.
        (void)::fsync(m_folder);
        return {};
    }

    const ModelDownloadContext& m_context;
    const records::SlmConfig& m_model;
    const records::RequiredFile& m_file;
    const int m_folder;
    const std::string m_part;  // the part file's path, for messages
    const std::string m_name;
    const std::string m_part_name;
    const std::string m_version_name;
    std::uint64_t m_offset = 0;
    std::optional<std::string> m_stored_version;
    bool m_begun = false;
    bool m_complete_already = false;
    bool m_resumed = false;
    std::optional<std::uint64_t> m_expected;  // bytes of this answer's body
    std::uint64_t m_written = 0;
    UniqueFd m_fd;
    std::optional<VoidResult> m_verdict;  // set when this side ended the transfer
};

}  // namespace

const HttpClient& client_for_address(const HttpClients& clients, const std::string& address) {
    const auto host = host_of(address);
    if (host && is_pinned_server_name(*host)) return *clients.api;
    return *clients.transfer;
}

Result<DownloadedFile> download_model_file(const ModelDownloadContext& context,
                                           const records::SlmConfig& model,
                                           const records::RequiredFile& file,
                                           const std::string& destination, std::stop_token stop) {
    QUIL_TRY(const std::vector<std::string> addresses,
             models::download_addresses(model, file.name, context.hub));
    if (addresses.empty()) return fail(format_error("no download URL for {}", model.model_id));

    // Made and opened one component at a time: a link planted in a folder the service account
    // owns never takes root's writes elsewhere.
    auto folder = open_folder_path(split_path(destination).folder,
                                   context.accounts.running_as_admin(), MissingFolders::Create);
    if (!folder) {
        // The system's words alone; a file where a folder is wanted is what opening it said.
        int number = folder.error().os_error();
        if (number == EEXIST) number = ENOTDIR;
        return fail(error_from_string(std::generic_category().message(number)));
    }

    std::string last;
    for (const std::string& address : addresses) {
        Attempt attempt(context, model, file, folder->get(), destination);
        auto done = attempt.run(address, stop);
        if (done) return DownloadedFile{attempt.resumed()};
        last = address + ": " + done.error().chain_text();
        if (stop.stop_requested()) break;
    }
    return fail(error_from_string(last));
}

}  // namespace quil::registry
