// The registry session on Boost.Beast. This is the one file that instantiates the WebSocket
// stream (over TLS and plain TCP): it is slow to compile, so nothing else includes Beast.
#include "session/session.hpp"

// clang-format off
#include <utility>
// clang-format on

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <random>
#include <stop_token>
#include <thread>

#include "base/text.hpp"
#include "records/frames.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/status_parts.hpp"
#include "registry/registration.hpp"
#include "session/task_intake.hpp"

namespace quil::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using registry::LogLevel;
using registry::k_session_target;

// Completion that hands the error code back instead of throwing it.
auto nothrow(beast::error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// ---- the address and the headers ---------------------------------------------------------

struct WsAddress {
    // Set from the scheme. It chooses the connection type in connect() and the default port that
    // host_header() leaves out.
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;
    // Decides how the TLS handshake checks the peer: an address literal is matched against the
    // certificate's IP entries and sends no SNI, while a name is sent as SNI.
    bool ip_literal = false;
    // Builds the Host value for the handshake. IPv6 hosts get back the brackets the parser took
    // off, and the scheme's default port is left out. With tls, host "::1" and port "8443" give
    // "[::1]:8443", while host "a.example" and port "443" give just "a.example".
    [[nodiscard]] std::string host_header() const {
        const bool v6 = host.find(':') != std::string::npos;
        std::string h = v6 ? "[" + host + "]" : host;
        if (port != (tls ? "443" : "80")) h += ":" + port;
        return h;
    }
};

// Causes name what is wrong, never the address itself: it may carry the session key.
Result<WsAddress> parse_ws_address(std::string_view url) {
    // The loop variable is unsigned, so bytes of 128 and above compare as large values and pass
    // here; with a signed char they would be negative and count as blanks.
    for (unsigned char c : url) {
        if (c <= 32 || c == 127) {
            return fail(error_from_static("the address holds a blank or a control character"));
        }
    }
    WsAddress out;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return fail(error_from_static("no scheme"));
    const std::string scheme = lowered(url.substr(0, sep));
    if (scheme == "wss") {
        out.tls = true;
    } else if (scheme != "ws") {
        return fail(error_from_static("the scheme is not ws or wss"));
    }
    std::string_view rest = url.substr(sep + 3);
    const auto end_of_authority = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end_of_authority);
    std::string_view tail =
        end_of_authority == std::string_view::npos ? "" : rest.substr(end_of_authority);
    if (authority.find('@') != std::string_view::npos)
        return fail(error_from_static("user information in the address is not supported"));
    std::string_view port_text;
    // An IPv6 host contains colons itself, so only what follows the closing bracket can be a port.
    // "[::1]:9000" gives host "::1" and port text "9000"; "[::1]9000" is refused because no colon
    // follows the bracket.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(error_from_static("unclosed IPv6 host"));
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(error_from_static("invalid port"));
            port_text = after.substr(1);
        }
    } else {
        // The last colon separates the port. An IPv6 address without brackets still has a colon in
        // the host part after this split and is refused below: "::1" splits into host ":" and port
        // text "1". Without a colon, substr takes the whole authority.
        const auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (out.host.find(':') != std::string::npos)
            return fail(error_from_static("invalid host"));
    }
    if (out.host.empty()) return fail(error_from_static("empty host"));
    // A colon with nothing after it ("host:") counts as no port and falls through to the scheme's
    // default.
    if (!port_text.empty()) {
        // At most five digits, so std::stoi below can neither throw nor overflow; the largest
        // value it sees is 99999, which the range check then refuses.
        if (port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return fail(error_from_static("invalid port"));
        }
        const int port = std::stoi(std::string(port_text));
        if (port < 1 || port > 65535) return fail(error_from_static("invalid port"));
        // Writing the number back removes leading zeros: "00443" becomes "443", which
        // host_header() can then recognise as the default port by comparing text.
        out.port = std::to_string(port);
    } else {
        out.port = out.tls ? "443" : "80";
    }
    const auto hash = tail.find('#');
    if (hash != std::string_view::npos) tail = tail.substr(0, hash);
    // The request target has to start with a slash, so an empty tail becomes "/" and "?a=1"
    // becomes "/?a=1".
    out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    boost::system::error_code ec;
    (void)asio::ip::make_address(out.host, ec);
    // The host counts as a literal exactly when Asio can parse it as an address; the error code
    // serves as the answer here and is not a failure.
    out.ip_literal = !ec;
    return out;
}

// Plain ws only to a host that is this machine by name; anything else goes over TLS.
VoidResult check_ws_address(const WsAddress& address) {
    if (address.tls || registry::is_plain_traffic_host(address.host)) return {};
    return fail(error_from_static(
        "plain ws to a host that is not this machine (the session key and the tasks would travel "
        "unencrypted): only wss is allowed there"));
}

// Refuses control characters except tab, above all CR and LF, which would end the header line and
// let the rest of the value start a new one. Bytes of 128 and above pass.
bool header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

// ---- the connection ------------------------------------------------------------------------

struct ReadResult {
    beast::error_code ec;
    // Meaningful only when ec is clear; ConnectionImpl::read leaves it false on an error.
    bool binary = false;
};

// The opened WebSocket, whichever the transport. All calls run on the session's strand.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual asio::awaitable<ReadResult> read(beast::flat_buffer& buffer) = 0;
    virtual asio::awaitable<beast::error_code> write_text(const std::string& text) = 0;
    virtual asio::awaitable<beast::error_code> close(websocket::close_reason reason) = 0;
    [[nodiscard]] virtual websocket::close_reason close_reason() const = 0;
    [[nodiscard]] virtual bool is_open() const = 0;
    // Drops the TCP connection at once; pending operations fail.
    virtual void drop() = 0;
};

// One implementation for both transports. The run, the reader and the writer work through
// Connection, and only connect() and open_websocket() need the concrete type, because the
// handshake steps differ.
template <class Stream>
class ConnectionImpl final : public Connection {
  public:
    // The first argument is only kept alive, and is null for plain TCP; the others construct the
    // stream. That is why connect() passes the TLS context twice: once as owner and once as the
    // stream's own argument.
    template <class... Args>
    explicit ConnectionImpl(std::shared_ptr<ssl::context> tls, Args&&... args)
        : m_tls(std::move(tls)), m_ws(std::forward<Args>(args)...) {}

    websocket::stream<Stream>& ws() { return m_ws; }

    asio::awaitable<ReadResult> read(beast::flat_buffer& buffer) override {
        beast::error_code ec;
        (void)co_await m_ws.async_read(buffer, nothrow(ec));
        co_return ReadResult{ec, !ec && m_ws.got_binary()};
    }
    asio::awaitable<beast::error_code> write_text(const std::string& text) override {
        // Set before each write, because the stream would otherwise keep whichever message type
        // was last chosen.
        m_ws.text(true);
        beast::error_code ec;
        (void)co_await m_ws.async_write(asio::buffer(text), nothrow(ec));
        co_return ec;
    }
    asio::awaitable<beast::error_code> close(websocket::close_reason reason) override {
        beast::error_code ec;
        // Sends the close frame and then waits for the peer's answer. The handshake timeout that
        // open_websocket() sets on the stream bounds this wait.
        co_await m_ws.async_close(reason, nothrow(ec));
        co_return ec;
    }
    [[nodiscard]] websocket::close_reason close_reason() const override { return m_ws.reason(); }
    [[nodiscard]] bool is_open() const override { return m_ws.is_open(); }
    void drop() override {
        beast::error_code ec;
        // The error code is taken and ignored: drop() may run before the socket is connected or
        // after it is already closed, and closing must go ahead in either case.
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(m_ws).close();
    }

  private:
    std::shared_ptr<ssl::context> m_tls;  // outlives the stream that uses it
    websocket::stream<Stream> m_ws;
};

using TlsConnection = ConnectionImpl<beast::ssl_stream<beast::tcp_stream>>;
using PlainConnection = ConnectionImpl<beast::tcp_stream>;

// Everything one connection attempt needs, copied out of the session's inputs. When session_header
// is set it holds a copy of the key, which run() overwrites as soon as the attempt is over.
struct ConnectRequest {
    WsAddress address;
    std::string user_agent;
    std::optional<std::string> session_header;  // the x-ql-session value
    std::shared_ptr<const registry::TlsClientConfig> tls;
    SessionTimings timings;
};

// Goes through name resolution, TCP connect, the TLS handshake (wss only) and the WebSocket
// handshake, and returns the first error. It sets no overall limit of its own: connect() enforces
// that by cancelling the resolver and dropping the socket, which makes the pending step here fail.
template <class Conn>
asio::awaitable<beast::error_code> open_websocket(Conn& conn, const ConnectRequest& request,
                                                  tcp::resolver& resolver) {
    auto& ws = conn.ws();
    beast::error_code ec;
    auto endpoints =
        co_await resolver.async_resolve(request.address.host, request.address.port, nothrow(ec));
    if (ec) co_return ec;
    (void)co_await beast::get_lowest_layer(ws).async_connect(endpoints, nothrow(ec));
    if (ec) co_return ec;
    // Replies are small frames written one at a time: Nagle's algorithm would hold one back
    // until the previous frame's acknowledgement comes in.
    beast::error_code nodelay_ec;
    // Uses its own error code, so a socket that refuses the option still goes on to the handshake.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay_ec);
    // Resolved at compile time: a plain stream has no TLS layer, so this block would not compile
    // for PlainConnection.
    if constexpr (std::is_same_v<Conn, TlsConnection>) {
        SSL* ssl_handle = ws.next_layer().native_handle();
        if (request.address.ip_literal) {
            // No SNI for an address literal: the certificate is checked against the address.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle),
                                          request.address.host.c_str());
        } else if (SSL_set_tlsext_host_name(ssl_handle, request.address.host.c_str()) != 1) {
            co_return beast::error_code(static_cast<int>(::ERR_get_error()),
                                        asio::error::get_ssl_category());
        }
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, nothrow(ec));
        if (ec) co_return ec;
    }
    // A larger message makes the read fail, and the reader then reports it as an error that ends
    // the session.
    ws.read_message_max(k_message_limit);
    ws.auto_fragment(false);
    // The decorator is stored inside the stream, so it captures copies by value and does not point
    // into the request.
    const std::string user_agent = request.user_agent;
    const std::optional<std::string> key = request.session_header;
    ws.set_option(websocket::stream_base::decorator(
        [user_agent, key](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, user_agent);
            if (key) req.set("x-ql-session", *key);
        }));
    co_await ws.async_handshake(request.address.host_header(), request.address.target,
                                nothrow(ec));
    // The handshake's result is set aside so that the decorator is replaced on failure as well as
    // on success; returning earlier would leave the key copy in the stream.
    const beast::error_code wec = ec;
    // The decorator's copy of the key goes with the handshake.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    if (wec) co_return wec;
    // The TCP stream's own expiry is switched off because the WebSocket layer's timeouts, set
    // next, take over from here. An expiry left on the lower layer could cut off a healthy
    // connection.
    beast::get_lowest_layer(ws).expires_never();
    // Without an idle timeout or stream-level pings, a quiet connection stays open. The session
    // keeps traffic going with its own "ping" texts from on_ping(), and the handshake timeout now
    // serves the closing handshake.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = request.timings.close_handshake;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    co_return beast::error_code{};
}

// ---- the session ---------------------------------------------------------------------------

WireMessage text_message(std::string text) {
    // An absent close code is what marks a message as text for writer_task().
    return WireMessage{std::move(text), std::nullopt, {}};
}

// What one read came to, passed from reader_task() to on_message(). The text matters for Text only
// and the error code for Error only. Each kind other than Text is the reader's last.
struct Incoming {
    enum class Kind { Text, CloseFrame, Error, Ended } kind = Kind::Text;
    std::string text;
    beast::error_code ec;
};

// One registry session, run as three coroutines on one strand: run() with its frame loop,
// reader_task() and writer_task(). Timers, the capacity watcher, commands and the reader do no
// work themselves; they set a flag in m_ready and wake the loop, which serves one source at a
// time. Outgoing messages pass through a bounded channel to the writer, so they leave in the order
// they were queued. Because everything shares the strand, the members need no lock, and whatever
// comes from another thread must be posted to it.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // m_in is declared before m_diag and m_clock, and so is filled before those references are
    // taken from it. A sink or clock given by the caller is only referred to and must outlive the
    // session.
    Session(asio::io_context& io, SessionInputs inputs)
        : m_io(io),
          m_strand(asio::make_strand(io)),
          m_in(std::move(inputs)),
          m_diag(m_in.diagnostics ? *m_in.diagnostics : registry::process_diagnostics()),
          m_clock(m_in.clock ? *m_in.clock : system_clock()),
          m_wake(m_strand),
          m_reader_resume(m_strand),
          m_handshake_timer(m_strand),
          m_ping_timer(m_strand),
          m_refresh_timer(m_strand),
          m_due_timer(m_strand),
          m_writer_wait(m_strand),
          m_rng(std::random_device{}()) {}

    void start() {
        // Needs an object owned by a shared_ptr, as run_registry_session() creates it. The
        // coroutine holds that pointer, so the session lives on after the caller has let go.
        asio::co_spawn(m_strand, [self = shared_from_this()] { return self->run(); },
                       asio::detached);
    }

  private:
    // SourceCount is no source: it gives the size of m_ready and the modulus in pick_ready(), so
    // it has to stay last.
    enum Source { Handshake, Ping, Watch, Due, Refresh, Command, Message, SourceCount };

    void log(LogLevel level, std::string_view message,
             std::initializer_list<registry::LogField> fields = {}) {
        registry::report(m_diag, level, k_session_target, message, fields);
    }

    // ---- connecting

    Result<ConnectRequest> connect_request() {
        // Checks all that can be checked without the network, so a bad address, header value or
        // missing TLS setup fails before any connection is opened. The address check comes before
        // the key is copied out.
        ConnectRequest request;
        QUIL_TRY(request.address, with_context(parse_ws_address(m_in.address), [] {
                     return "invalid WebSocket URL";
                 }));
        QUIL_TRY_VOID(with_context(check_ws_address(request.address),
                                   [] { return "refused WebSocket URL"; }));
        if (m_in.clients == nullptr) return fail(error_from_static("no HTTPS clients record"));
        request.user_agent = m_in.clients->user_agent;
        if (!header_safe(request.user_agent))
            return fail(error_from_static("invalid HTTP header value"));
        if (m_in.context.session_key_in_header) {
            // A plain copy of the key. It is overwritten here if refused; otherwise it moves into
            // the request, which run() wipes.
            std::string key = session_key_text(m_in.context.session_key);
            if (!key.empty() && !header_safe(key)) {
                platform::secure_zero(key.data(), key.size());
                return fail(error_from_static("session key is not header-safe"));
            }
            request.session_header = std::move(key);
        }
        request.tls = m_in.clients->websocket_tls;
        request.timings = m_in.timings;
        if (request.address.tls && !request.tls)
            return fail(error_from_static("no TLS settings for the session"));
        return request;
    }

    asio::awaitable<Result<std::unique_ptr<Connection>>> connect(const ConnectRequest& request) {
        tcp::resolver resolver(m_strand);
        std::unique_ptr<Connection> conn;
        std::shared_ptr<ssl::context> tls_context;
        // Each attempt gets a fresh context with the shared client settings applied to it, and the
        // connection then holds the context for as long as its stream exists.
        if (request.address.tls) {
            tls_context = std::make_shared<ssl::context>(ssl::context::tls_client);
            auto applied = request.tls->apply(tls_context->native_handle());
            if (!applied) {
                co_return fail(error_with_cause(std::move(applied).error(),
                                                [] { return "WebSocket connect failed"; }));
            }
            conn = std::make_unique<TlsConnection>(tls_context, m_strand, *tls_context);
        } else {
            conn = std::make_unique<PlainConnection>(nullptr, m_strand);
        }

        // The limit's handler runs on the strand; once `done` is set it touches nothing else.
        struct Attempt {
            bool done = false;
            bool timed_out = false;
        };
        // Shared with the handler because the handler can still be queued when this coroutine has
        // returned. It must find `done` somewhere that outlives the frame, before it touches the
        // resolver or the raw pointer, which do not.
        auto attempt = std::make_shared<Attempt>();
        asio::steady_timer limit(m_strand);
        limit.expires_after(request.timings.connect_limit);
        Connection* raw = conn.get();
        limit.async_wait([attempt, &resolver, raw](const beast::error_code& ec) {
            if (ec || attempt->done) return;
            attempt->timed_out = true;
            // The handler does not know which step is pending, so it stops both: cancelling the
            // resolver ends a lookup, and dropping the socket ends a connect or a handshake.
            resolver.cancel();
            raw->drop();
        });
        beast::error_code ec;
        // The casts hold because the same tls flag chose the concrete type above; the two
        // conditions must stay in step.
        if (request.address.tls) {
            ec = co_await open_websocket(static_cast<TlsConnection&>(*conn), request, resolver);
        } else {
            ec = co_await open_websocket(static_cast<PlainConnection&>(*conn), request, resolver);
        }
        attempt->done = true;
        limit.cancel();
        // Tested before ec: after a timeout the interrupted step reports some cancellation or
        // socket error that would hide the real cause. It also catches a handshake that finished
        // just as the limit dropped its socket.
        if (attempt->timed_out) co_return fail(error_from_static("WebSocket connect timed out"));
        if (ec) {
            co_return fail(error_with_cause(error_from_string(ec.message()),
                                            [] { return "WebSocket connect failed"; }));
        }
        co_return conn;
    }

    // ---- the run

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        // Starts as a failure, so each way past the block below leaves a result that can be
        // tested.
        Result<std::unique_ptr<Connection>> opened = fail(error_from_static("not tried"));
        {
            auto request = connect_request();
            if (request) {
                opened = co_await connect(*request);
                if (request->session_header) {
                    // Done on success and failure alike, right after the attempt and before
                    // anything else can suspend this coroutine.
                    platform::secure_zero(request->session_header->data(),
                                          request->session_header->size());
                }
            } else {
                opened = fail(std::move(request).error());
            }
        }
        if (!opened) {
            log(LogLevel::Warn, "socket connect failed: " + opened.error().chain_text());
            // 1006 is the code WebSocket reserves for a connection that ended without a close
            // frame. No writer or timer exists yet, so this path reports and releases without
            // going through end_session().
            SessionEvent failed = Closed{"connect_failed", 1006, false};
            co_await send_event(std::move(failed));
            release_context();
            co_return;
        }
        // Turned into a shared pointer because the reader and the writer each keep the connection
        // for as long as they run, which may be longer than run() does.
        m_conn = std::shared_ptr<Connection>(std::move(*opened));

        // The writer owns the sending side; the session keeps one sender.
        auto [writer_tx, writer_rx] = make_channel<WireMessage>(k_writer_room);
        m_writer = std::move(writer_tx);
        asio::co_spawn(
            m_strand,
            [self, rx = std::move(writer_rx)]() mutable { return self->writer_task(std::move(rx)); },
            asio::detached);

        // Queued before the timers, the command listener and the reader are started, so the hello
        // is the first message the writer sends.
        WireMessage hello = text_message(build_hello_text(m_in.context));
        const bool hello_queued = co_await m_writer.async_send(std::move(hello));
        if (!hello_queued) {
            co_await end_session();
            co_return;
        }

        // Must be in place before m_intake takes its address, and m_intake before the reader
        // starts, since the first batch or sealed frame is dispatched through it.
        m_admission.emplace(make_admission(m_in.context));
        m_capacity_enabled = m_in.context.capacity.has_value();
        m_paused_last_reported = m_capacity_enabled && m_in.context.capacity->pause.has_value();
        if (m_capacity_enabled && m_in.context.state) start_watch();
        reset_metrics_baseline();
        // Holds pointers to this object's own members. They stay valid because the session is not
        // moved and m_admission is reset only after the frame loop has returned.
        m_intake = IntakeContext{&m_in.context, m_in.area,   &*m_admission, &m_writer,
                                 &m_in.events,  m_io.get_executor(), &m_diag, &m_clock};
        if (m_in.commands) {
            // A weak pointer, so a listener still held by the command queue does not keep the
            // session alive. Posting brings the flag change onto the strand, whatever thread calls
            // the listener.
            std::weak_ptr<Session> weak = self;
            auto strand = m_strand;
            m_in.commands->set_listener([weak, strand] {
                asio::post(strand, [weak] {
                    if (auto s = weak.lock()) s->raise(Command);
                });
            });
            // Commands queued before the listener was set caused no wake-up, so the loop looks
            // once on its own account.
            m_ready[Command] = true;
        }
        arm(m_refresh_timer, m_refresh_gen, Refresh, m_in.timings.capacity_refresh);
        arm(m_handshake_timer, m_handshake_gen, Handshake, m_in.timings.handshake_limit);
        restart_ping(m_in.context.ping_interval);
        asio::co_spawn(m_strand, [self] { return self->reader_task(); }, asio::detached);

        co_await frame_loop();
        co_await end_session();
    }

    // ---- sources

    void raise(Source source) {
        // Call on the strand only. The flag is set before the wake-up: a waiting loop finds it on
        // its next pass, and a busy loop, on which the cancel has no effect, finds it once it
        // comes round. Repeated raises before that merge into one pass.
        m_ready[source] = true;
        m_wake.cancel();
    }

    template <class Duration>
    void arm(asio::steady_timer& timer, std::uint64_t& generation, Source source,
             Duration after) {
        // Restarting a timer cancels its pending wait, but a handler that has already expired and
        // is queued still runs without an error. The number tells them apart: a handler armed as 4
        // that finds the counter at 5 does nothing. The counter is a member, so it is read only
        // after the weak pointer has been locked.
        const std::uint64_t gen = ++generation;
        timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(after));
        std::weak_ptr<Session> weak = shared_from_this();
        timer.async_wait([weak, gen, &generation, source](const beast::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->m_ended || generation != gen) return;
            self->raise(source);
        });
    }
    void disarm(asio::steady_timer& timer, std::uint64_t& generation, Source source) {
        // Outdates a handler that is already queued, and clearing the flag below takes back an
        // expiry that was raised but not yet served.
        ++generation;
        timer.cancel();
        m_ready[source] = false;
    }

    void restart_ping(std::chrono::duration<double> period) {
        // A period of zero or less changes nothing. At the start this means no ping timer runs
        // until a SetPingInterval command brings a positive period.
        if (period <= std::chrono::duration<double>::zero()) return;
        m_ping_period = period;
        m_ready[Ping] = false;
        arm(m_ping_timer, m_ping_gen, Ping, period);
    }

    void start_watch() {
        auto state = m_in.context.state;
        std::weak_ptr<Session> weak = shared_from_this();
        auto strand = m_strand;
        m_subscribed = true;
        // Read here and not in the thread, so a change that happens while the thread is starting
        // is still measured against the older count.
        const std::uint64_t seen = state->capacity_changes();
        // Waiting for a capacity change blocks, so it needs a thread of its own. The thread holds
        // the state but only a weak pointer to the session, and it touches no member: it just
        // posts Watch to the strand.
        m_watcher = std::jthread([state, weak, strand, seen](std::stop_token stop) {
            std::uint64_t last = seen;
            while (!stop.stop_requested()) {
                const std::uint64_t now = state->wait_for_change(last, stop);
                // Checked again after the wait, so that a wait ended by the stop request posts
                // nothing.
                if (stop.stop_requested()) return;
                if (now == last) continue;
                last = now;
                asio::post(strand, [weak] {
                    if (auto s = weak.lock()) s->raise(Watch);
                });
            }
        });
    }

    // One source that is ready, the check starting at a random one so that none starves.
    std::optional<Source> pick_ready() {
        // With seven sources and a start of 5 the order is 5, 6, 0, 1, 2, 3, 4. If Ping (1) and
        // Message (6) are both ready, Message is taken that time, while a start of 0 or 1 would
        // take Ping.
        const int start = std::uniform_int_distribution<int>(0, SourceCount - 1)(m_rng);
        for (int i = 0; i < SourceCount; ++i) {
            const auto s = static_cast<Source>((start + i) % SourceCount);
            if (m_ready[s]) return s;
        }
        return std::nullopt;
    }

    asio::awaitable<void> frame_loop() {
        while (!m_ended) {
            auto source = pick_ready();
            if (!source) {
                // Nothing else runs on the strand between pick_ready() and the start of this wait,
                // so a raise cannot slip in unseen. An await added between the two would break
                // that.
                m_wake.expires_at(asio::steady_timer::time_point::max());
                beast::error_code ec;
                co_await m_wake.async_wait(nothrow(ec));
                continue;
            }
            // Cleared before the handler runs: a raise that arrives while the handler is suspended
            // must survive for the next pass.
            m_ready[*source] = false;
            switch (*source) {
                case Handshake:
                    if (!m_acked) co_await on_handshake_deadline();
                    break;
                case Ping:
                    co_await on_ping();
                    break;
                case Watch:
                    on_watch();
                    break;
                case Due:
                    co_await on_due();
                    break;
                case Refresh:
                    co_await on_refresh();
                    break;
                case Command:
                    co_await on_command();
                    break;
                case Message:
                    co_await on_message();
                    break;
                case SourceCount:
                    break;
            }
        }
    }

    // Coroutines here take no class-type argument made on the spot: g++ 12 may destroy such a
    // temporary twice (its parameter copy is not a real move). Callers pass named values.

    // Queues a message, waiting for room; a writer that has ended ends the session.
    asio::awaitable<bool> queue(WireMessage message) {
        // An optional hook that can make queueing fail for a chosen message. The session then ends
        // just as it does when the writer is gone.
        if (m_in.queue_fault && m_in.queue_fault(message)) {
            m_ended = true;
            co_return false;
        }
        // Suspends while the writer channel is full, and the frame loop with it. A slow peer
        // therefore slows the intake of further messages and does not let replies pile up.
        const bool queued = co_await m_writer.async_send(std::move(message));
        if (!queued) m_ended = true;
        co_return queued;
    }
    asio::awaitable<bool> queue_text(std::string text) {
        WireMessage message = text_message(std::move(text));
        const bool queued = co_await queue(std::move(message));
        co_return queued;
    }
    asio::awaitable<void> queue_close(std::uint16_t code, std::string_view reason) {
        // Recorded before queueing, so the final event carries it even if the writer is already
        // gone. Code and reason given here go to the peer only; a caller that wants them in the
        // final event sets m_end first, as on_command() does. Messages queued earlier are still
        // written before the close.
        m_end.closed_by_node = true;
        WireMessage message{{}, code, std::string(reason)};
        const bool queued = co_await queue(std::move(message));
        (void)queued;
        m_ended = true;
    }

    asio::awaitable<void> send_event(SessionEvent event) {
        // The sender is empty once the context has been released. A failed send is ignored, since
        // it means the receiving run loop no longer exists.
        if (!m_in.events) co_return;
        const bool sent = co_await m_in.events.async_send(std::move(event));
        (void)sent;
    }
    template <class E>
    asio::awaitable<void> send_simple_event() {
        SessionEvent event = E{};
        co_await send_event(std::move(event));
    }

    asio::awaitable<void> on_handshake_deadline() {
        log(LogLevel::Warn, "no hello_ack within 15s — closing");
        co_await queue_close(1000, "handshake_timeout");
    }

    // Runs once at the start and again on the acknowledgement, so the first metrics frame covers
    // the time since the latter.
    void reset_metrics_baseline() {
        m_metrics_at = m_clock.steady_now();
        if (m_in.counters) {
            m_completed_at = m_in.counters->completed.load();
            m_failed_at = m_in.counters->failed.load();
        }
    }

    asio::awaitable<void> on_ping() {
        // Armed before sending, so the period counts from this tick and time spent waiting for the
        // writer is not added to it.
        restart_ping(m_ping_period);
        std::string ping = "ping";
        const bool queued = co_await queue_text(std::move(ping));
        if (!queued) co_return;
        co_await send_simple_event<Pinged>();
        auto state = m_in.context.state;
        if (!m_acked || !state) co_return;
        const auto setting = state->read_conditions_setting();
        if (!setting.enabled) co_return;
        const auto now = m_clock.steady_now();
        // Metrics go out only together with a ping, so their interval is in effect rounded up to a
        // ping: with pings every 30 s and an interval of 45 s, every second ping brings a frame.
        if (now - m_metrics_at <
            std::chrono::duration_cast<Clock::Duration>(setting.interval)) {
            co_return;
        }
        // Each counter is read once, and the same value becomes the next baseline below. Tasks
        // that finish while the frame is being built are then counted in the next one, neither
        // lost nor counted twice.
        const std::uint64_t completed = m_in.counters ? m_in.counters->completed.load() : 0;
        const std::uint64_t failed = m_in.counters ? m_in.counters->failed.load() : 0;
        json::Object extra;
        // The difference since the last frame: a baseline of 12 and a count of 15 give 3. The
        // comparison guards the unsigned subtraction, so a counter that went down gives 0 and not
        // a huge number.
        extra.insert("tasksDone",
                     json::Value::from_u64(completed >= m_completed_at ? completed - m_completed_at
                                                                       : 0));
        extra.insert("tasksFailed",
                     json::Value::from_u64(failed >= m_failed_at ? failed - m_failed_at : 0));
        json::Object frame = state->conditions_with_capacity(m_metrics_at, std::move(extra));
        frame.insert("type", json::Value("metrics"));
        frame.insert("v", json::Value::from_u64(1));
        m_metrics_at = m_clock.steady_now();
        m_completed_at = completed;
        m_failed_at = failed;
        std::string text = json::to_text(json::Value(std::move(frame)), json::Layout::Compact);
        const bool metrics_queued = co_await queue_text(std::move(text));
        (void)metrics_queued;
    }

    void make_due(Clock::SteadyTime at) {
        // While this is set a capacity frame is already planned, and on_watch() folds further
        // changes into it. A time in the past is served at once through a timer of zero length.
        m_due_at = at;
        const auto now = m_clock.steady_now();
        arm(m_due_timer, m_due_gen, Due, at > now ? at - now : Clock::Duration::zero());
    }

    void on_watch() {
        // Changes before the acknowledgement are not lost, because on_hello_ack() compares the
        // state with what the hello said. Afterwards frames keep their spacing: with a spacing of
        // 5 s and the last frame at 100 s, a change at 102 s goes out at 105 s and one at 107 s at
        // once.
        if (!m_acked || m_due_at) return;
        const auto now = m_clock.steady_now();
        if (!m_last_capacity_at) {
            make_due(now);
        } else {
            make_due(std::max(now, *m_last_capacity_at + m_in.timings.capacity_spacing));
        }
    }

    asio::awaitable<void> send_capacity(std::string_view reason) {
        // Noted for refresh frames as well as for changes, so the spacing counts from the latest
        // capacity frame, whatever its reason.
        m_last_capacity_at = m_clock.steady_now();
        std::string text = registry::send_capacity_frame(*m_in.context.state, reason,
                                                         m_paused_last_reported, m_clock, m_diag);
        const bool queued = co_await queue_text(std::move(text));
        (void)queued;
    }

    asio::awaitable<void> on_due() {
        // Cleared before sending; as long as it is set, on_watch() plans nothing, and later
        // changes would go unreported until the next refresh.
        m_due_at.reset();
        if (m_capacity_enabled && m_in.context.state) co_await send_capacity("change");
    }

    asio::awaitable<void> on_refresh() {
        // Armed again even when nothing may be sent yet, or the refresh cycle would stop at the
        // first tick before the acknowledgement.
        arm(m_refresh_timer, m_refresh_gen, Refresh, m_in.timings.capacity_refresh);
        if (m_acked && m_capacity_enabled && m_in.context.state) co_await send_capacity("refresh");
    }

    asio::awaitable<void> on_command() {
        auto& commands = *m_in.commands;
        auto command = commands.try_receive();
        if (!command) {
            // An empty queue alone is just a spent wake-up. Only when the queue is also closed can
            // no command follow, and the session then closes as for a shutdown.
            if (commands.closed_and_empty()) co_await queue_close(1000, "shutdown");
            co_return;
        }
        // More may wait behind this one: served on later passes.
        m_ready[Command] = true;
        const std::uint64_t now_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                m_clock.system_now().time_since_epoch())
                .count());
        // The run loop's pause notices are readiness reports: "paused:..." texts and failures
        // are not ready with their message, a resume is ready, a degraded service is not ready
        // without a message.
        std::optional<std::string> readiness;
        if (auto* text = std::get_if<lifecycle::SessionText>(&*command)) {
            readiness = build_readiness_text(m_in.context, false, text->text, now_ms);
        } else if (std::holds_alternative<lifecycle::Resumed>(*command)) {
            readiness = build_readiness_text(m_in.context, true, std::nullopt, now_ms);
        } else if (std::holds_alternative<lifecycle::Degraded>(*command)) {
            readiness = build_readiness_text(m_in.context, false, std::nullopt, now_ms);
        } else if (auto* close = std::get_if<lifecycle::SessionClose>(&*command)) {
            // Stored before the close is queued, so that the final Closed event reports the
            // command's code and reason and not the initial 1006.
            m_end.code = close->code;
            m_end.reason = close->reason;
            co_await queue_close(close->code, close->reason);
        } else if (auto* ping = std::get_if<lifecycle::SetPingInterval>(&*command)) {
            if (ping->interval > std::chrono::duration<double>::zero())
                restart_ping(ping->interval);
        }
        if (readiness) {
            std::string text = std::move(*readiness);
            const bool queued = co_await queue_text(std::move(text));
            (void)queued;
        }
    }

    // ---- the reader

    asio::awaitable<void> reader_task() {
        auto self = shared_from_this();
        auto conn = m_conn;
        beast::flat_buffer buffer;
        for (;;) {
            ReadResult r = co_await conn->read(buffer);
            // The session may have ended while the read was pending. The frame loop no longer
            // takes messages then, so the result is dropped.
            if (m_ended) co_return;
            Incoming in;
            if (!r.ec) {
                const auto data = buffer.data();
                std::string_view bytes(static_cast<const char*>(data.data()), data.size());
                // Copied out before the buffer is overwritten. Text messages were checked as UTF-8
                // by the WebSocket layer; binary ones were not, so they are converted here to text
                // the JSON reader can take.
                in.text = r.binary ? lossy_utf8(bytes) : std::string(bytes);
                // Must come before consume(), which only moves the buffer's positions and leaves
                // the bytes in memory for a later read to overwrite.
                platform::secure_zero(const_cast<void*>(data.data()), data.size());
                buffer.consume(buffer.size());
            } else if (r.ec == websocket::error::closed) {
                in.kind = Incoming::Kind::CloseFrame;
            } else if (r.ec == asio::error::eof || r.ec == asio::ssl::error::stream_truncated ||
                       r.ec == asio::error::operation_aborted) {
                // The peer hanging up, or our own drop() aborting the read: the session ends
                // without a warning. The other errors are logged by on_message().
                in.kind = Incoming::Kind::Ended;
            } else {
                in.kind = Incoming::Kind::Error;
                in.ec = r.ec;
            }
            const bool last = in.kind != Incoming::Kind::Text;
            m_incoming = std::move(in);
            // Only wakes the loop through the strand, so on_message() cannot run until this
            // coroutine has suspended. Its cancel therefore always finds the resume wait below
            // already in place.
            raise(Message);
            if (last) co_return;
            // One message at a time: the loop takes it before the next is read, so a flood
            // waits in the socket instead of in memory.
            m_reader_resume.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ec;
            co_await m_reader_resume.async_wait(nothrow(ec));
            if (m_ended) co_return;
        }
    }

    asio::awaitable<void> on_message() {
        if (!m_incoming) co_return;
        Incoming in = std::move(*m_incoming);
        m_incoming.reset();
        // The slot has been emptied, so the reader may fetch the next message while this one is
        // processed. At most one message is in work and one more is waiting.
        m_reader_resume.cancel();
        switch (in.kind) {
            case Incoming::Kind::Text:
                // process_text() works on a view, so the text has to stay in this coroutine's
                // frame until the call has finished; only then is it overwritten.
                co_await process_text(in.text);
                platform::secure_zero(in.text.data(), in.text.size());
                break;
            case Incoming::Kind::CloseFrame: {
                const auto reason = m_conn->close_reason();
                // A close frame may carry no code. m_end then keeps what it had, which is 1006
                // with an empty reason.
                if (reason.code != websocket::close_code::none) {
                    m_end.code = static_cast<std::uint16_t>(reason.code);
                    m_end.reason = std::string(reason.reason.c_str(), reason.reason.size());
                }
                m_ended = true;
                break;
            }
            case Incoming::Kind::Error:
                log(LogLevel::Warn, "socket error: " + in.ec.message());
                m_ended = true;
                break;
            case Incoming::Kind::Ended:
                m_ended = true;
                break;
        }
    }

    void dropped(std::string_view kind) {
        log(LogLevel::Debug, "frame dropped", {{"kind", kind}});
    }

    asio::awaitable<void> process_text(std::string_view text) {
        IncomingFrame incoming = read_incoming_frame(text, m_acked);
        if (const auto* dropped_frame = std::get_if<DroppedFrame>(&incoming)) {
            dropped(dropped_frame->kind);
        } else if (const auto* ack = std::get_if<AckFrame>(&incoming)) {
            co_await on_hello_ack(*ack->frame.as_object());
        } else if (auto* sealed = std::get_if<SealedFrame>(&incoming)) {
            // Handed to the intake without awaiting an answer, so a long task does not hold up
            // pings or later frames. Batches below go the same way.
            dispatch_sealed_frame(std::move(sealed->frame), m_intake);
        } else if (const auto* cancel = std::get_if<CancelFrame>(&incoming)) {
            // Only the pooled kind of admission has a cancel registry. A cancel without a request
            // id, or under the other kind, has no effect.
            auto* pooled = std::get_if<PooledAdmission>(&*m_admission);
            if (cancel->request_id && pooled) (void)pooled->cancels->cancel(*cancel->request_id);
        } else if (auto* rereg = std::get_if<Reregister>(&incoming)) {
            SessionEvent event = std::move(*rereg);
            co_await send_event(std::move(event));
        } else if (auto* policy = std::get_if<PolicyUpdate>(&incoming)) {
            SessionEvent event = std::move(*policy);
            co_await send_event(std::move(event));
        } else {
            // The last branch stands for BatchFrame, and std::get throws for anything else. A new
            // alternative of IncomingFrame needs its own branch above this one.
            dispatch_request_batch(std::move(std::get<BatchFrame>(incoming).message), m_intake);
        }
    }

    asio::awaitable<void> on_hello_ack(const json::Object& frame) {
        const auto mismatch = [](const json::Value* v, std::string_view expected) {
            // A mismatch needs a non-empty string that differs; a field that is missing, empty or
            // of another type does not count as one.
            return v && v->is_string() && !v->as_string()->empty() && *v->as_string() != expected;
        };
        std::string key = session_key_text(m_in.context.session_key);
        const bool bad = mismatch(frame.find("deviceId"), m_in.context.device_id) ||
                         mismatch(frame.find("sessionKey"), key);
        platform::secure_zero(key.data(), key.size());
        if (bad) {
            log(LogLevel::Error, "hello_ack identity mismatch — closing");
            co_await queue_close(1000, "ack_identity_mismatch");
            co_return;
        }
        // Comes after the identity check, so a repeated acknowledgement with another identity
        // still closes the session, while one that matches changes nothing.
        if (m_acked) co_return;
        m_acked = true;
        disarm(m_handshake_timer, m_handshake_gen, Handshake);
        reset_metrics_baseline();
        co_await send_simple_event<HelloAck>();
        if (m_in.context.capacity && m_in.context.state) {
            // The hello carried the capacity as it was when the context was built. If the state
            // has moved on since, a frame is planned at once, because on_watch() ignored changes
            // until now.
            const auto now = m_in.context.state->refresh_capacity();
            if (!same_view(now, *m_in.context.capacity)) make_due(m_clock.steady_now());
        }
    }

    static bool same_view(const registry::CapacitySnapshot& a,
                          const registry::CapacitySnapshot& b) {
        const auto same_opt = [](const std::optional<double>& x, const std::optional<double>& y) {
            if (x.has_value() != y.has_value()) return false;
            // Compared by bit pattern, so a NaN equals itself and does not look like a change each
            // time; 0.0 and -0.0, on the other hand, differ.
            return !x || std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
        };
        if (a.v != b.v || a.slots != b.slots || a.heat != b.heat || a.running != b.running ||
            !same_opt(a.ms_per_work, b.ms_per_work) || a.slowdown.size() != b.slowdown.size() ||
            a.pause.has_value() != b.pause.has_value()) {
            return false;
        }
        for (std::size_t i = 0; i < a.slowdown.size(); ++i) {
            if (a.slowdown[i].first != b.slowdown[i].first ||
                std::bit_cast<std::uint64_t>(a.slowdown[i].second) !=
                    std::bit_cast<std::uint64_t>(b.slowdown[i].second)) {
                return false;
            }
        }
        if (a.pause) {
            // The presence check above has returned for a pause on one side only, so q exists
            // whenever p does.
            const auto& p = *a.pause;
            const auto& q = *b.pause;
            if (p.reason != q.reason || p.settling != q.settling || !same_opt(p.value, q.value) ||
                !same_opt(p.line, q.line)) {
                return false;
            }
        }
        return true;
    }

    // ---- the writer

    asio::awaitable<void> writer_task(Receiver<WireMessage> rx) {
        auto self = shared_from_this();
        auto conn = m_conn;
        bool close_sent = false;
        for (;;) {
            auto message = co_await rx.async_receive();
            // None arrives only when every sender is gone and the queue is empty, so what was
            // queued before end_session() is still written.
            if (!message) break;
            beast::error_code ec;
            if (message->close_code) {
                websocket::close_reason reason(*message->close_code);
                reason.reason = message->close_reason;
                close_sent = true;
                ec = co_await conn->close(reason);
            } else if (close_sent) {
                // No data may follow a close frame. A text queued behind one ends the loop as if
                // its write had failed.
                ec = websocket::error::closed;
            } else {
                ec = co_await conn->write_text(message->text);
                // Hello and readiness texts contain the session key, so each text is overwritten
                // once it has been written or has failed.
                platform::secure_zero(message->text.data(), message->text.size());
            }
            if (ec) break;
        }
        // Nothing more can be queued once the receiver is gone.
        rx.close();
        // Reached without a close of our own when the senders ran out or a write failed. The peer
        // gets a normal close if the stream is still open for one.
        if (!close_sent && conn->is_open()) {
            websocket::close_reason normal(websocket::close_code::normal);
            const beast::error_code closed = co_await conn->close(normal);
            (void)closed;
        }
        // Makes a read that is still pending fail, which is how the reader gets to its end.
        conn->drop();
        // Set before the cancel: end_session() tests the flag before it starts waiting, so it does
        // not matter which of the two gets there first.
        m_writer_done = true;
        m_writer_wait.cancel();
    }

    // ---- the end

    asio::awaitable<void> end_session() {
        auto self = shared_from_this();
        m_ended = true;
        // The order of this shutdown matters: no new wake-ups, then the session's sender goes so
        // that the writer can drain and finish, then the final event, then the release of what the
        // loop was using.
        if (m_in.commands) m_in.commands->set_listener({});
        m_writer.reset();
        if (!m_writer_done) {
            // Bounded, because the writer may be stuck on a peer that reads nothing or does not
            // answer the close. When the limit passes the session goes on without it.
            m_writer_wait.expires_after(m_in.timings.writer_wait);
            beast::error_code ec;
            co_await m_writer_wait.async_wait(nothrow(ec));
        }
        SessionEvent closed = m_end;
        co_await send_event(std::move(closed));
        // Release: the reader (if the writer no longer holds the connection), the timers, the
        // watch, the admission handle, and the context with its key copy.
        m_reader_resume.cancel();
        // If the writer is still busy the connection is left to it, and it drops the connection
        // itself when it finishes.
        if (m_writer_done && m_conn) m_conn->drop();
        for (auto* t : {&m_handshake_timer, &m_ping_timer, &m_refresh_timer, &m_due_timer})
            t->cancel();
        if (m_watcher.joinable()) {
            // The stop is requested before the join, which blocks this thread until the watcher
            // has left its wait.
            m_watcher.request_stop();
            m_watcher.join();
        }
        m_admission.reset();
        // The area's handle too: the protected area ends only once every handle is gone, and
        // this object may outlive the session for as long as its reader's last wait.
        m_intake.area.reset();
        m_in.area.reset();
        m_in.events.reset();
        m_in.commands.reset();
        release_context();
    }

    // Used after a failed connect and at the normal end. The key exists both in the context's key
    // buffer and as text in the hello. The text is overwritten first and then cleared, since
    // clear() alone would leave the characters in memory.
    void release_context() {
        m_in.context.session_key.release();
        platform::secure_zero(m_in.context.hello.session_key.data(),
                              m_in.context.hello.session_key.size());
        m_in.context.hello.session_key.clear();
        m_in.events.reset();
    }

    asio::io_context& m_io;
    asio::strand<asio::io_context::executor_type> m_strand;
    SessionInputs m_in;
    registry::DiagnosticSink& m_diag;
    const Clock& m_clock;

    std::shared_ptr<Connection> m_conn;
    WriterSender m_writer;
    bool m_writer_done = false;

    bool m_ended = false;
    bool m_acked = false;
    // What the final event will report. The code stays 1006 unless the peer's close frame or a
    // SessionClose command supplies another.
    Closed m_end{"", 1006, false};
    std::array<bool, SourceCount> m_ready{};
    // A single slot. The reader fills it and then waits until on_message() has emptied it, so
    // nothing in it is overwritten unread.
    std::optional<Incoming> m_incoming;
    std::optional<AdmissionHandle> m_admission;
    IntakeContext m_intake;

    asio::steady_timer m_wake;
    asio::steady_timer m_reader_resume;
    asio::steady_timer m_handshake_timer;
    asio::steady_timer m_ping_timer;
    asio::steady_timer m_refresh_timer;
    asio::steady_timer m_due_timer;
    asio::steady_timer m_writer_wait;
    // One counter per timer, raised whenever that timer is armed or disarmed; see arm().
    std::uint64_t m_handshake_gen = 0, m_ping_gen = 0, m_refresh_gen = 0, m_due_gen = 0;
    std::chrono::duration<double> m_ping_period{30};

    bool m_capacity_enabled = false;
    bool m_subscribed = false;
    bool m_paused_last_reported = false;
    // Set from the moment a capacity frame is planned until on_due() serves it.
    std::optional<Clock::SteadyTime> m_due_at;
    std::optional<Clock::SteadyTime> m_last_capacity_at;
    std::jthread m_watcher;

    Clock::SteadyTime m_metrics_at{};
    std::uint64_t m_completed_at = 0;
    std::uint64_t m_failed_at = 0;

    std::mt19937 m_rng;
};

}  // namespace

std::optional<std::string> ws_address_refusal(std::string_view url) {
    // Applies the same two checks and wording as connect_request(), so a caller can learn of a
    // refusal without opening a session. None means the address is acceptable.
    auto address = with_context(parse_ws_address(url), [] { return "invalid WebSocket URL"; });
    if (!address) return address.error().chain_text();
    auto allowed = with_context(check_ws_address(*address), [] { return "refused WebSocket URL"; });
    if (!allowed) return allowed.error().chain_text();
    return std::nullopt;
}

std::string session_key_text(const platform::LockedBuffer& key) {
    // The result is an ordinary string outside the locked buffer, so the callers here overwrite it
    // after use. Bytes that are not valid UTF-8 give an empty text, because they could not be
    // written into JSON.
    const std::string_view bytes = key.view();
    return is_valid_utf8(bytes) ? std::string(bytes) : std::string();
}

std::string build_hello_text(const SessionContext& c) {
    std::string out;
    // The writer appends straight to `out`, so the text is complete only after the last
    // end_object(). It contains the session key and is overwritten by writer_task() once sent.
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.field_string("type", c.hello.type);
    w.field_string("deviceId", c.hello.device_id);
    w.field_string("sessionKey", c.hello.session_key);
    w.field_string("sdkVersion", c.hello.sdk_version);
    w.field_string("sessionId", c.hello.session_id);
    w.key("capabilities");
    w.begin_array();
    for (const auto& cap : c.hello.capabilities)
        w.string(cap);
    w.end_array();
    w.key("slmConfig");
    w.begin_array();
    for (const auto& e : c.hello.slm_config) {
        w.begin_object();
        w.field_string("modelId", e.model_id);
        w.field_string("modelVersion", e.model_version);
        w.field_string("status", e.status);
        w.end_object();
    }
    w.end_array();
    // Without a capacity snapshot the field is left out altogether, and run() then sends no
    // capacity frames either.
    if (c.capacity) {
        w.key("concurrency");
        w.begin_object();
        registry::write_capacity_fields(w, *c.capacity);
        w.end_object();
    }
    w.end_object();
    return out;
}

std::string build_readiness_text(const SessionContext& c, bool ready,
                                 const std::optional<std::string>& message, std::uint64_t now_ms) {
    std::string out;
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    // The node's readiness report has the same type name as the acknowledgement it receives. Not
    // ready with the message "paused:x" gives the Error status word and that errorMessage; ready
    // without a message gives the Idle word and no errorMessage field.
    w.field_string("type", "hello_ack");
    w.field_string("deviceId", c.device_id);
    w.field_string("sdkVersion", c.hello.sdk_version);
    std::string key = session_key_text(c.session_key);
    w.field_string("sessionKey", key);
    platform::secure_zero(key.data(), key.size());
    w.field_string(
        "status", records::to_word(ready ? records::ModelState::Idle : records::ModelState::Error));
    w.field_u64("timestamp", now_ms);
    if (message) w.field_string("errorMessage", *message);
    w.end_object();
    return out;
}

IncomingFrame read_incoming_frame(std::string_view text, bool acked) {
    // A cheap test before parsing: after leading blanks an object has to begin, so a bare word
    // such as "pong" is dropped as not_json without reaching the parser.
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text[start] != '{') return DroppedFrame{"not_json"};
    auto parsed = json::parse_json_text(text.substr(start));
    if (!parsed || !parsed->is_object()) return DroppedFrame{parsed ? "not_object" : "not_json"};
    const json::Object& frame = *parsed->as_object();
    const json::Value* type_value = frame.find("type");
    // A copy and not a view, since *parsed is moved from in several branches below. A type that is
    // missing or not a string becomes the empty text.
    const std::string type =
        type_value && type_value->is_string() ? *type_value->as_string() : std::string();
    if (type == "hello_ack") return AckFrame{std::move(*parsed)};
    // The order is the rule here: only hello_ack gets through before the acknowledgement, so no
    // task, cancel or policy frame takes effect on a session that is not yet confirmed.
    if (!acked) return DroppedFrame{"before_ack"};
    if (type == "sealed") {
        auto sealed = records::read_sealed_task_frame(*parsed);
        if (!sealed) return DroppedFrame{"bad_sealed"};
        return SealedFrame{std::move(*sealed)};
    }
    if (type == "cancel") {
        const json::Value* id = frame.find("requestId");
        if (id && id->is_string()) return CancelFrame{*id->as_string()};
        return CancelFrame{};
    }
    if (type == "reregister") {
        Reregister r;
        r.delay_ms = reregister_delay(frame.find("delay_jitter_ms"));
        const json::Value* reason = frame.find("reason");
        if (reason && reason->is_string()) r.reason = *reason->as_string();
        return r;
    }
    if (type == "policy_update") {
        PolicyUpdate p;
        if (const json::Value* c = frame.find("connection")) p.connection = *c;
        return p;
    }
    // Single-request frames of the older form are turned into a batch of one, so the intake
    // handles only one shape.
    if (type == "summary_request" || type == "classification_request")
        return BatchFrame{rewrite_legacy_request(frame, type)};
    const json::Value* requests = frame.find("requests");
    // Tested last and without regard to the type, so a batch is accepted with an unknown type or
    // none at all.
    if (requests && requests->is_array()) return BatchFrame{std::move(*parsed)};
    return DroppedFrame{type.empty() ? "no_type" : "unknown_type"};
}

json::Value rewrite_legacy_request(const json::Object& frame, std::string_view type) {
    // Missing fields become explicit nulls, so the rewritten request has the same keys each time.
    // A summary_request with requestId "r1" and text "hi" becomes a requests array with one entry:
    // requestId "r1", an empty modelId, and an input with usecase "summary", text "hi" and
    // categories null.
    const auto or_null = [&](std::string_view key) {
        const json::Value* v = frame.find(key);
        return v ? *v : json::Value(nullptr);
    };
    json::Object input;
    input.insert("type", json::Value(std::string(type)));
    input.insert("usecase",
                 json::Value(type == "summary_request" ? "summary" : "classification"));
    input.insert("text", or_null("text"));
    input.insert("categories", or_null("categories"));
    json::Object request;
    request.insert("requestId", or_null("requestId"));
    request.insert("modelId", json::Value(""));
    request.insert("input", json::Value(std::move(input)));
    json::Value::Array requests;
    requests.push_back(json::Value(std::move(request)));
    json::Object batch;
    batch.insert("requests", json::Value(std::move(requests)));
    return json::Value(std::move(batch));
}

std::uint64_t reregister_delay(const json::Value* field) {
    constexpr std::uint64_t k_cap = 3'600'000;
    constexpr std::uint64_t k_default = 60'000;
    // Anything other than an unsigned integer, a missing field included, gives one minute.
    // Otherwise the value is capped at an hour: 5000 stays 5000 and 7200000 becomes 3600000.
    if (field == nullptr || !field->is_u64()) return k_default;
    return std::min(*field->as_u64(), k_cap);
}

void run_registry_session(boost::asio::io_context& io, SessionInputs inputs) {
    // Returns at once. The work happens as `io` runs, and the session's coroutines keep the object
    // alive until they end.
    std::make_shared<Session>(io, std::move(inputs))->start();
}

}  // namespace quil::session
