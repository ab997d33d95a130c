/*
 * Sends HTTP requests through libcurl and builds the pair of clients the registry side uses.
 * HttpClient::create sets up a pool of shared connections, TLS sessions and DNS answers; each send
 * then makes its own easy handle and Transfer, sets the options, and lets run_transfer drive curl
 * on the calling thread. Curl's callbacks write the answer, and the reason for an early end, into
 * that Transfer. Afterwards send turns it into an HttpResponse, or into an HttpTransportError that
 * prefers the recorded reason to curl's code.
 */
#include "registry/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "base/version.hpp"
#include "platform/locked_memory.hpp"

namespace quil::registry {
namespace {

// curl_global_init runs once per process. Its outcome stays in g_curl_ready, so after a failure
// every later create fails too instead of trying again.
std::once_flag g_curl_once;
bool g_curl_ready = false;

// Line ends are trimmed only at the back, because curl hands over each header line with its CR LF
// still attached.
std::string_view trim_http(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

long millis(Clock::Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The wipe has to come before curl_slist_free_all, while the nodes and their text are still
// allocated; strlen works because curl stores each line with a terminating NUL.
struct SlistDeleter {
    void operator()(curl_slist* list) const {
        // Header lines may hold secrets: overwrite every copy curl made before releasing it.
        for (curl_slist* p = list; p != nullptr; p = p->next) {
            if (p->data != nullptr) platform::secure_zero(p->data, std::strlen(p->data));
        }
        curl_slist_free_all(list);
    }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Everything one transfer's callbacks touch.
struct Transfer {
    // The pointers here borrow from the client and the request, and curl's callbacks hold the
    // address of the Transfer itself. It therefore cannot be copied, and all of them must stay put
    // until the transfer ends.
    const Clock* clock = nullptr;
    std::stop_token stop;
    Clock::SteadyTime started;
    Clock::SteadyTime connect_started;  // of the connection being made now
    Clock::Duration connect_limit{};
    std::optional<Clock::Duration> request_limit;
    bool connected = false;
    std::optional<HttpFailureKind> aborted;  // why a callback ended the transfer
    std::string abort_text;

    CURL* easy = nullptr;
    const std::function<std::uint64_t(long)>* keep_body = nullptr;
    std::optional<std::uint64_t> keep;  // decided at the first body bytes
    bool secret_body = false;
    bool stopped_reading = false;
    const std::function<bool(const HttpResponse&, std::string_view)>* body_sink = nullptr;
    bool refused_by_sink = false;
    const std::function<bool(const sockaddr*, socklen_t)>* allow_address = nullptr;
    bool address_refused = false;
    HttpResponse response;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        // Wipes the whole capacity rather than the size, so bytes beyond the current end are
        // covered too. After a successful send the body has been moved to the caller, whose copy
        // is not touched here.
        if (secret_body) platform::secure_zero(response.body.data(), response.body.capacity());
    }
};

// Curl calls this once per header line. Returning anything but n would make it abort the transfer,
// so lines without a colon, such as the blank one ending the headers, are skipped and still
// counted as taken. Names are stored in lower case, which HttpResponse::header relies on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins (after a redirect or an interim 1xx): only the last one counts.
        t->response.headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->response.headers.push_back({lowered(trim_http(line.substr(0, colon))),
                                   std::string(trim_http(line.substr(colon + 1)))});
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // With a sink the body is streamed and response.body stays empty. The status is fetched on
    // each call because finished_response fills it in only after the transfer, and the sink needs
    // it to judge the bytes. Returning 0 makes curl stop with a write error, which refused_by_sink
    // later explains.
    if (t->body_sink != nullptr && *t->body_sink) {
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
        if ((*t->body_sink)(t->response, std::string_view(data, n))) return n;
        t->refused_by_sink = true;
        return 0;
    }
    // The cap is chosen once, when the status is known, so the caller can allow an error page less
    // than a good answer.
    if (!t->keep) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->keep = (t->keep_body != nullptr && *t->keep_body) ? (*t->keep_body)(status)
                                                             : k_default_body_cap;
        // Reserving the full cap up front means the string never reallocates while it grows, which
        // would leave part of a secret in freed memory.
        if (t->secret_body) t->response.body.reserve(static_cast<std::size_t>(*t->keep));
    }
    // With a cap of 10, 8 bytes held and 5 arriving, room is 2: two bytes are added, the body is
    // marked as cut and the transfer ends. A body of exactly 10 bytes is not cut. The min keeps
    // the unsigned subtraction from wrapping.
    const std::uint64_t room =
        *t->keep - std::min<std::uint64_t>(*t->keep, t->response.body.size());
    if (n <= room) {
        t->response.body.append(data, n);
        return n;
    }
    t->response.body.append(data, static_cast<std::size_t>(room));
    t->response.body_cut = true;
    t->stopped_reading = true;
    return 0;  // ends the transfer; the rest of the body is never read
}

// Why the transfer has to end now, if it has to: a stop request or a passed time limit.
bool passed_a_limit(Transfer& t) {
    // The order decides which reason is reported when several apply: a stop request, then the
    // whole request's limit, then the connect limit. The reason goes into aborted and abort_text,
    // which transfer_error looks at first.
    if (t.stop.stop_requested()) {
        t.aborted = HttpFailureKind::Cancelled;
        t.abort_text = "request cancelled";
        return true;
    }
    const Clock::Duration elapsed = t.clock->steady_now() - t.started;
    if (t.request_limit && elapsed >= *t.request_limit) {
        t.aborted = HttpFailureKind::Timeout;
        t.abort_text =
            "operation timed out after " + std::to_string(millis(*t.request_limit)) + " ms";
        return true;
    }
    // Counts only until on_connected runs, so name lookup, the TCP connect and the TLS handshake
    // share this limit, while a slow answer falls under the request limit alone.
    if (!t.connected && t.clock->steady_now() - t.connect_started >= t.connect_limit) {
        t.aborted = HttpFailureKind::Timeout;
        t.abort_text =
            "connection timed out after " + std::to_string(millis(t.connect_limit)) + " ms";
        return true;
    }
    return false;
}

// Curl calls this when the connection is ready and just before it sends the request, for a reused
// connection as well; that is what switches off the connect limit.
int on_connected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// A new socket after a connection was made (a redirect to another host): the connect limit
// applies to it afresh.
int on_new_socket(void* user, curl_socket_t, curlsocktype) {
    auto* t = static_cast<Transfer*>(user);
    // While no connection has been made yet, the start time is left alone, so trying several
    // addresses of one host does not extend the limit.
    if (t->connected) {
        t->connected = false;
        t->connect_started = t->clock->steady_now();
    }
    return CURL_SOCKOPT_OK;
}

// Every connection's address passes the request's address check before its socket exists.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (!(*t->allow_address)(&address->addr, address->addrlen)) {
        t->address_refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Drives one transfer on this thread. The time limits are checked against the injected clock
// between waits for the sockets; a stop request wakes the wait at once.
CURLcode run_transfer(Transfer& t) {
    // The multi handle serves this one transfer. Connections outlive it because they are kept in
    // the client's share handle.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), t.easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    {
        // Declared in an inner block so that it is gone before the multi handle is. Its destructor
        // waits for a wakeup running on another thread, which would otherwise touch a freed
        // handle. A stop requested earlier runs the callback right here.
        std::stop_callback wake(t.stop, [m = multi.get()] { curl_multi_wakeup(m); });
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            // Completion is looked at before the limits, so a transfer that finishes in the same
            // round as its deadline still counts as finished. CURLE_RECV_ERROR remains only if
            // curl left no completion message for the handle.
            if (running == 0) {
                int left = 0;
                result = CURLE_RECV_ERROR;
                while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
                        result = msg->data.result;
                    }
                }
                break;
            }
            // Any code other than CURLE_OK would do, since transfer_error reads t.aborted first.
            // With waits of at most 200 ms, a limit of 1000 ms may be noticed at about 1200 ms.
            if (passed_a_limit(t)) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Wakes for socket activity, curl's own timers, a stop request, or to look at the
            // clock again.
            curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr);
        }
    }
    curl_multi_remove_handle(multi.get(), t.easy);
    return result;
}

// Curl calls this after its own TLS setup and before the handshake, so what apply sets is what the
// connection uses. A failure here ends the transfer and is reported as a Tls failure through
// failure_kind.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    const auto* tls = static_cast<const TlsClientConfig*>(user);
    if (!tls->apply(static_cast<SSL_CTX*>(ssl_ctx), AlpnSetting::LeaveToCaller)) {
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

// Classifies only what curl itself reports. Cancellation and this client's own time limits are
// recorded in Transfer::aborted and do not pass through here.
HttpFailureKind failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpFailureKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailureKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return HttpFailureKind::Tls;
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpFailureKind::TooManyRedirects;
        default:
            return HttpFailureKind::Other;
    }
}

// What one request's transfer starts from: its clock, limits and what keeps the body.
void begin_transfer(Transfer& t, CURL* h, const HttpRequest& request, std::stop_token stop,
                    const Clock& clock, const HttpClientOptions& options) {
    t.clock = &clock;
    t.stop = std::move(stop);
    t.started = clock.steady_now();
    t.connect_started = t.started;
    t.connect_limit = options.connect_limit;
    // The request's own limit replaces the client's, longer or shorter: 5 s on a client with 30 s
    // gives 5 s. If neither is set, the transfer has no total limit.
    t.request_limit = request.time_limit ? request.time_limit : options.request_limit;
    t.easy = h;
    t.keep_body = &request.keep_body;
    t.secret_body = request.secret_body;
    t.body_sink = &request.body_sink;
}

bool bad_header_text(std::string_view text) {
    // The length 3 is needed because the set contains a NUL, at which a plain literal would end. A
    // NUL in a header would cut the line short when curl reads it as a C string.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Must pass before header_list builds any line, since a line break in a value would start another
// header. The message gives only the header's name, so a secret value does not reach an error
// text.
VoidResult check_header_texts(const HttpRequest& request) {
    for (const HttpHeader& hd : request.headers) {
        if (bad_header_text(hd.name) || bad_header_text(hd.value)) {
            return fail(format_error("invalid header {}: line breaks are not allowed", hd.name));
        }
    }
    for (const SecretHeader& hd : request.secret_headers) {
        if (bad_header_text(hd.name) || bad_header_text(hd.value)) {
            return fail(format_error("invalid header {}: line breaks are not allowed", hd.name));
        }
    }
    return {};
}

Result<SlistPtr> header_list(const HttpRequest& request) {
    SlistPtr headers;
    // curl_slist_append returns the head of the list, the same pointer as before once the list is
    // not empty. Ownership is therefore released before reset, which would otherwise free the list
    // it is about to hold. On failure the old list is still owned and gets freed.
    const auto add_header = [&](const char* line) {
        curl_slist* next = curl_slist_append(headers.get(), line);
        if (next == nullptr) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!add_header("Expect:")) return fail(error_from_static("out of memory"));
    for (const HttpHeader& hd : request.headers) {
        if (!add_header((hd.name + ": " + hd.value).c_str())) {
            return fail(error_from_static("out of memory"));
        }
    }
    for (const SecretHeader& hd : request.secret_headers) {
        // An empty value needs curl's "name;" form to be sent at all.
        platform::LockedBuffer line(hd.name.size() + 2 + hd.value.size() + 1);
        auto* p = reinterpret_cast<char*>(line.data());
        std::memcpy(p, hd.name.data(), hd.name.size());
        std::size_t at = hd.name.size();
        if (hd.value.empty()) {
            p[at++] = ';';
        } else {
            p[at++] = ':';
            p[at++] = ' ';
            std::memcpy(p + at, hd.value.data(), hd.value.size());
            at += hd.value.size();
        }
        p[at] = '\0';
        if (!add_header(p)) return fail(error_from_static("out of memory"));
    }
    return headers;
}

// What of the client a request's connection takes.
struct ClientView {
    const HttpClientOptions& options;
    CURLSH* share;
    const std::string& user_agent;
    const TlsClientConfig* tls;
};

// Where the request goes and how: address, protocols, proxy, redirects and TLS.
void set_connection_options(CURL* h, const HttpRequest& request, const ClientView& client,
                            curl_slist* headers, char* error_buffer) {
    // Curl keeps pointers to the error buffer and the header list instead of copying them, so send
    // holds both until the transfer is over.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_SHARE, client.share);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals, which would affect the whole process when several threads
    // send.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR,
                     client.options.plain_http_direct ? "http" : "http,https");
    // A redirect may lead to https only: a plain-HTTP hop would hand a model file (or whatever
    // is fetched) to anyone on the way.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // HTTP/2 is offered only over TLS; plain HTTP stays at 1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_USERAGENT,
                     client.user_agent.empty() ? nullptr : client.user_agent.c_str());
    // Only HTTPS keeps a secret from a proxy: a plain-HTTP request carrying one goes straight to
    // its host (the loopback registry it is allowed for), never through a proxy from the
    // environment.
    if (client.options.plain_http_direct ||
        (!request.secret_headers.empty() && lowered(request.url).rfind("https://", 0) != 0)) {
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // curl sends custom headers to wherever a redirect points, another host or plain HTTP
    // included: a request carrying a secret gets the redirect back instead.
    if (client.options.max_redirects > 0 && request.secret_headers.empty() &&
        !request.no_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(client.options.max_redirects));
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // This is the lowest version accepted, so TLS 1.3 is still negotiated where the server has it.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Curl's default CA file and directory are switched off, leaving the trust settings to the
    // TlsClientConfig that on_ssl_context applies.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    if (client.tls != nullptr) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TlsClientConfig*>(client.tls));
    }

    // A streamed body is usually a large file: bigger reads mean fewer calls per megabyte.
    if (request.body_sink) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
}

void set_callbacks(CURL* h, const HttpRequest& request, Transfer& t) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_new_socket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    // The check sees the address of the socket being opened, so the connection must be direct and
    // new: through a proxy it would see the proxy's address, and a reused connection opens no
    // socket at all. FORBID_REUSE keeps this connection from serving later requests.
    if (request.allow_address) {
        t.allow_address = &request.allow_address;
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
}

// PUT is sent as curl's POST with the method name replaced, while DELETE without a body only
// replaces the name on the default GET. HEAD needs NOBODY, or curl would wait for a body that
// never comes. Curl does not copy POSTFIELDS, so the request's body must outlive the transfer.
void set_method(CURL* h, const HttpRequest& request) {
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // A PUT without a body still says so (Content-Length: 0), or a server waits for one.
        if (request.method == "POST" || request.method == "PUT" || !request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (request.method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }
}

// Why a transfer failed, the transfer's own reasons before curl's.
Error transfer_error(const Transfer& t, CURLcode code, bool pin_refused, const char* error_buffer) {
    // These flags come first because curl's code would only say that a callback aborted, a connect
    // failed or a write failed.
    if (t.aborted) {
        return error_from_source(std::make_unique<HttpTransportError>(*t.aborted, t.abort_text));
    }
    if (t.address_refused) {
        return error_from_source(std::make_unique<HttpTransportError>(
            HttpFailureKind::AddressRefused, "the address is not allowed for this request"));
    }
    if (t.refused_by_sink) {
        return error_from_source(std::make_unique<HttpTransportError>(
            HttpFailureKind::Other, "the answer's body was refused by its receiver"));
    }
    if (pin_refused) {
        return error_from_source(std::make_unique<HttpTransportError>(
            HttpFailureKind::PinRefused, std::string(k_pin_mismatch_message)));
    }
    // Curl does not fill the buffer for every error, hence the general text for the code when it
    // is still empty.
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return error_from_source(std::make_unique<HttpTransportError>(failure_kind(code), text));
}

HttpResponse finished_response(CURL* h, HttpResponse response) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    // Versions other than 2 and 1.0 are given as "1.1".
    response.http_version = version == CURL_HTTP_VERSION_2_0   ? "2"
                            : version == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                               : "1.1";
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    response.redirects = static_cast<int>(redirects);
    return response;
}

}  // namespace

// Fixed when the program is compiled, so it names the build's architecture: a 32-bit ARM build
// reports "arm" on a 64-bit processor too.
std::string_view build_arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::string user_agent_text() {
    return "quillon-dudo/" + std::string(k_version) + " (macos; " + std::string(build_arch_name()) +
           ")";
}

// The wanted name is lowered to match what on_header stored. With repeated headers the first one
// wins. The view points into this response, so it must not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    const std::string wanted = lowered(name);
    for (const HttpHeader& h : headers) {
        if (h.name == wanted) return h.value;
    }
    return std::nullopt;
}

// One share handle: connection cache, TLS sessions and DNS answers, with a lock per kind.
struct HttpClient::Pool {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The destructor body runs before the members go, so the mutexes still exist when
    // curl_share_cleanup calls the lock functions. Sends have to be over by then, as their handles
    // use the share.
    ~Pool() {
        if (share != nullptr) curl_share_cleanup(share);
    }
};

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<const TlsClientConfig> tls,
                       std::string user_agent, const Clock& clock, std::unique_ptr<Pool> pool)
    : m_options(options),
      m_tls(std::move(tls)),
      m_user_agent(std::move(user_agent)),
      m_clock(clock),
      m_pool(std::move(pool)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(HttpClientOptions options,
                                                       std::shared_ptr<const TlsClientConfig> tls,
                                                       std::string user_agent, const Clock& clock) {
    std::call_once(g_curl_once,
                   [] { g_curl_ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    if (!g_curl_ready) return fail(error_from_static("libcurl could not be initialised"));
    // Only a client limited to plain HTTP may do without TLS settings.
    if (!tls && !options.plain_http_direct) return fail(error_from_static("no TLS settings given"));

    auto pool = std::make_unique<Pool>();
    pool->share = curl_share_init();
    if (pool->share == nullptr) return fail(error_from_static("cannot create a connection pool"));
    // The callbacks capture nothing and are cast to function pointers, because curl_share_setopt
    // is variadic and would not convert a lambda. Shared access is locked exclusively as well,
    // since these are plain mutexes.
    const auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
    };
    const auto unlock = [](CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    };
    curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC,
                      static_cast<void (*)(CURL*, curl_lock_data, curl_lock_access, void*)>(lock));
    curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC,
                      static_cast<void (*)(CURL*, curl_lock_data, void*)>(unlock));
    // The Pool lives on the heap, so this address stays valid when the unique_ptr moves into the
    // client.
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
        if (curl_share_setopt(pool->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
            return fail(error_from_static("cannot share connections between requests"));
        }
    }
    return std::unique_ptr<HttpClient>(
        new HttpClient(options, std::move(tls), std::move(user_agent), clock, std::move(pool)));
}

// An HTTP error status is still a result: a 404 comes back as a response, and only transport
// failures, refusals and invalid headers become errors. Concurrent calls share nothing but the
// client's settings and pool.
Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(error_from_static("cannot create a request"));
    CURL* h = easy.get();

    Transfer t;
    begin_transfer(t, h, request, std::move(stop), m_clock, m_options);
    QUIL_TRY_VOID(check_header_texts(request));
    QUIL_TRY(const SlistPtr headers, header_list(request));

    char error_buffer[CURL_ERROR_SIZE] = {0};
    set_connection_options(h, request, {m_options, m_pool->share, m_user_agent, m_tls.get()},
                           headers.get(), error_buffer);
    set_callbacks(h, request, t);
    set_method(h, request);

    // Cleared just before the transfer and taken right after it, so that a refusal noted earlier
    // is not blamed on this request.
    clear_pin_refusal_note();
    const CURLcode code = run_transfer(t);
    const bool pin_refused = take_pin_refusal_note();
    // A write error is expected when on_body stopped at the cap, and the cut body is returned as a
    // success. A sink's refusal gives the same code but leaves stopped_reading false, so it fails.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped_reading)) {
        return fail(transfer_error(t, code, pin_refused, error_buffer));
    }
    return finished_response(h, std::move(t.response));
}

NetworkSettings network_settings_of(const ResolvedSettings& settings) {
    // Every mode other than Report becomes Enforce.
    return {settings.tls_pin_mode == PinMode::Report ? TlsPinMode::Report : TlsPinMode::Enforce,
            settings.extra_spki_pins};
}

Result<HttpClients> build_http_clients(const ResolvedSettings& settings, const Clock& clock,
                                       DiagnosticSink& diagnostics) {
    return build_http_clients(network_settings_of(settings), clock, diagnostics);
}

Result<HttpClients> build_http_clients(const NetworkSettings& settings, const Clock& clock,
                                       DiagnosticSink& diagnostics) {
    // The pins are built once, and both clients share the resulting HTTPS settings.
    QUIL_TRY(PinnedTlsSettings pinned,
             build_pin_set(settings.tls_pin_mode, settings.extra_spki_pins, diagnostics));
    HttpClients clients;
    clients.user_agent = user_agent_text();

    HttpClientOptions api_options;
    api_options.connect_limit = std::chrono::seconds(15);
    api_options.request_limit = std::chrono::seconds(30);
    // With no redirects followed, a 3xx answer reaches the caller as it is.
    api_options.max_redirects = 0;
    QUIL_TRY(auto api,
             with_context(HttpClient::create(api_options, pinned.https, clients.user_agent, clock),
                          [] { return "cannot build HTTP client"; }));

    HttpClientOptions transfer_options;
    transfer_options.connect_limit = std::chrono::seconds(10);
    // A large file may take any length of time, so only connecting is limited here; a stalled
    // download ends through the caller's stop token or a limit set on the request.
    transfer_options.request_limit = std::nullopt;
    transfer_options.max_redirects = 5;
    QUIL_TRY(auto transfer, with_context(HttpClient::create(transfer_options, pinned.https,
                                                            clients.user_agent, clock),
                                         [] { return "cannot build HTTP client"; }));

    // Reached only when both clients were built, so a caller never receives half a set.
    clients.api = std::move(api);
    clients.transfer = std::move(transfer);
    clients.websocket_tls = std::move(pinned.websocket);
    clients.pin_stats = std::move(pinned.stats);
    clients.anchor_count = pinned.anchor_count;
    return clients;
}

}  // namespace quil::registry
