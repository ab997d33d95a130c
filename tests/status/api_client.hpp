// A plain TCP client for the local API tests: sends bytes as given (all at once or in pieces),
// reads until the server closes, and splits the answer into status, headers and body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quil::status::testing {

// A status of 0 means that no full head arrived or that its first line was too short to hold a
// code; raw keeps whatever was received, even then.
struct RawAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;
    // The match is case-sensitive and the first of several equal names wins. A missing header and
    // one with an empty value both give an empty string.
    [[nodiscard]] std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
};

inline int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, so the loop drops what went out and goes on.
        // MSG_NOSIGNAL turns a connection closed by the server into an error return, where SIGPIPE
        // would end the test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Takes over fd and closes it. Reading ends only when the server closes or recv fails, so a
// connection kept open would block here.
inline RawAnswer read_answer(int fd) {
    RawAnswer a;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        a.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = a.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return a;
    a.body = a.raw.substr(head_end + 4);
    const std::string head = a.raw.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence the minimum of 12 characters.
    if (status_line.size() >= 12) a.status = std::stoi(status_line.substr(9, 3));
    // pos stands on the line break before the next header. The head was cut before its final
    // break, so the last header finds none and takes the rest.
    while (pos != std::string::npos && pos < head.size()) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line =
            head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return a;
}

// The whole exchange; with `piece` above 0 the request goes out in pieces of that many bytes.
inline RawAnswer exchange(unsigned short port, std::string_view request, std::size_t piece = 0) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    if (piece == 0) {
        send_all(fd, request);
    } else {
        // The last piece may be shorter: 10 bytes with a piece of 4 go out as 4, 4 and 2.
        for (std::size_t i = 0; i < request.size(); i += piece) {
            send_all(fd, request.substr(i, piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return read_answer(fd);
}

// Each line in extra_headers must bring its own "\r\n", since the next header is joined directly
// to it.
inline std::string post(std::string_view path, std::string_view body,
                        std::string_view extra_headers = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(extra_headers) + "content-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

inline std::string get(std::string_view path, std::string_view extra_headers = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(extra_headers) + "\r\n";
}

}  // namespace quil::status::testing
