// A small HTTP/1.1 server on 127.0.0.1 for tests of plain-HTTP clients: every request is
// recorded and answered by the test's handler, one connection at a time, the connection closed
// after each answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quil::testing {

// Runs an HTTP server on its own thread, which polls the listening socket, reads one request,
// passes it to the test's handler, records it and sends the answer. The test thread shares only
// the stop flag and the mutex-guarded request list with it while it runs. The listening socket is
// set up before the thread starts, so a client may connect as soon as the constructor returns.
struct SeenRequest {
    std::string method;
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // Compares exactly, so the name must be given in lower case; for a repeated header the first
    // value is returned.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
};

struct CannedAnswer {
    int status = 200;
    std::string body;
    bool drop = false;  // close the connection without answering
};

class LoopbackHttpServer {
  public:
    using Handler = std::function<CannedAnswer(const SeenRequest&)>;

    // `address` and `port` for a test that owns its network namespace; 127.0.0.1 and a free
    // port otherwise.
    explicit LoopbackHttpServer(Handler handler, const char* address = "127.0.0.1",
                                std::uint16_t port = 0)
        : m_handler(std::move(handler)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        (void)::inet_pton(AF_INET, address, &addr.sin_addr);
        addr.sin_port = htons(port);
        const int one = 1;
        (void)::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A failed bind does not throw; a test that picks its own address or port should check
        // bound() first.
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        (void)::listen(m_fd, 16);
        // With port 0 the system picks a free port at bind, and getsockname is what tells us
        // which.
        socklen_t len = sizeof addr;
        (void)::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Started last, because serve() uses the socket and the members set above.
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackHttpServer() {
        // Order matters: the thread must have ended before its socket is closed, or it could poll
        // a number that by then belongs to another file.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    [[nodiscard]] bool bound() const { return m_bound; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    [[nodiscard]] std::vector<SeenRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

  private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The short timeout lets the loop see the stop flag within about 50 ms when no client
            // comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    // Appends what one read brings; false when the client closed, failed, or sent nothing for 2
    // seconds, so a silent client cannot hold the server for good.
    static bool read_more(int c, std::string& in) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) return false;
        in.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    void handle(int c) {
        std::string in;
        std::size_t head_end;
        // One read may end in the middle of the head or run on into the body, so the text is
        // gathered until the blank line is found. A client that stops earlier is neither recorded
        // nor answered.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(c, in)) return;
        }
        SeenRequest r;
        std::size_t line_end = in.find("\r\n");
        const std::string first = in.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from 4:
        // "/a?b=1".
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        // head_end is where the last header's own line end starts, so that line is still found
        // whole, and a request without headers skips the loop.
        for (std::size_t at = line_end + 2; at < head_end;) {
            const std::size_t end = in.find("\r\n", at);
            const std::string line = in.substr(at, end - at);
            at = end + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") length = std::stoul(value);
            r.headers.emplace_back(std::move(name), std::move(value));
        }
        // The 4 is the blank-line mark. With head_end 40 and length 10, reading goes on until 54
        // bytes are in. If the client stops short, the handler gets the part that came.
        while (in.size() < head_end + 4 + length) {
            if (!read_more(c, in)) break;
        }
        r.body = in.substr(head_end + 4, length);
        // Runs on the server thread without the lock, so the handler may call requests(); the
        // current request is not in that list yet.
        const CannedAnswer answer = m_handler(r);
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the answer goes out, so a client that has its answer will find its
            // request in requests(). Dropped ones are recorded too.
            m_requests.push_back(std::move(r));
        }
        if (answer.drop) return;
        // The reason phrase is a mere filler, as clients go by the number. MSG_NOSIGNAL below
        // keeps a client that has already gone from ending the test program with SIGPIPE.
        const std::string out = "HTTP/1.1 " + std::to_string(answer.status) +
                                " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + answer.body;
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    Handler m_handler;
    int m_fd = -1;
    bool m_bound = false;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_requests;
    std::thread m_thread;
};

// A loopback address where nothing listens: a port that was just free.
inline std::string closed_loopback_base() {
    // The socket is bound to port 0 to get a free port, but never listens and is closed before
    // returning, so a connection there is refused unless some program takes the port in the
    // meantime.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace quil::testing
