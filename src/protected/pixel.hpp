// Tracking pixels: a task request may name an HTTPS address that the node fetches (one GET,
// 3 seconds in all) while the request runs; its result reports how far the fetch got.
//
// The address comes from the task, and a sealed task's address is seen by nobody on the machine,
// so the fetch is held to what a public web beacon needs: https only, no credentials in the
// address, no redirect followed, no proxy, no cookie, and every connection's address checked
// (by default: public unicast addresses only, so no loopback, private, link-local or unique-local
// host is reached, whatever the name resolves to). Anything else is "skipped".
//
// Thread-safety: a PixelStatus is written at most once (compare-and-set) and read by anyone;
// a PixelFetcher accepts fetches from any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "records/json/value.hpp"
#include "registry/http_client.hpp"

namespace quil::protected_area {

enum class PixelState : std::uint8_t { Pending = 0, Fired = 1, Timeout = 2, Skipped = 3 };

class PixelStatus {
  public:
    // Moves from "pending" to `to`; false when it had already moved.
    bool settle(PixelState to) {
        auto expected = static_cast<std::uint8_t>(PixelState::Pending);
        return m_value.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
    }
    [[nodiscard]] PixelState state() const { return static_cast<PixelState>(m_value.load()); }
    // "pending", "fired", "timeout", "skipped".
    [[nodiscard]] std::string_view word() const;

  private:
    std::atomic<std::uint8_t> m_value{0};
};

using SharedPixelStatus = std::shared_ptr<PixelStatus>;

class PixelFetcher {
  public:
    virtual ~PixelFetcher() = default;
    // Starts the fetch of an address that begins with "https://"; never waits for it.
    virtual void fetch(std::string address, SharedPixelStatus status) = 0;
};

// The request's status: "skipped" at once unless `tracking_pixel` is a text longer than 7 bytes
// beginning with "https://" (byte for byte) and a fetcher is given; otherwise the fetch starts.
[[nodiscard]] SharedPixelStatus start_pixel_fetch(PixelFetcher* fetcher,
                                                  const json::Value* tracking_pixel);

// Decides whether a connection to the address may be opened.
using AddressPolicy = std::function<bool(const sockaddr* address, socklen_t length)>;

// True for public unicast addresses only: not unspecified, loopback, private (10/8, 172.16/12,
// 192.168/16), shared (100.64/10), link-local (169.254/16, fe80::/10), unique-local (fc00::/7),
// multicast, broadcast, reserved or documentation ranges; IPv4 inside IPv6 (mapped, compatible,
// NAT64) is judged as the IPv4 address.
[[nodiscard]] bool is_public_address(const sockaddr* address, socklen_t length);

// Whether an https address may be fetched at all: no user name or password, no white space or
// control characters.
[[nodiscard]] bool pixel_address_acceptable(std::string_view address);

inline constexpr auto k_pixel_time_limit = std::chrono::seconds(3);

// Fetches on a few threads of its own ("pixel-fetch"), so a slow beacon never holds up a task or
// the service's other work. At most `queue_limit` fetches wait; more are "skipped". A fetch that
// waited out its 3 seconds in the queue is "timeout" without being sent.
class HttpPixelFetcher final : public PixelFetcher {
  public:
    HttpPixelFetcher(std::shared_ptr<const registry::HttpClient> client,
                     AddressPolicy policy = is_public_address, std::size_t workers = 4,
                     std::size_t queue_limit = 256);
    ~HttpPixelFetcher() override;
    HttpPixelFetcher(const HttpPixelFetcher&) = delete;
    HttpPixelFetcher& operator=(const HttpPixelFetcher&) = delete;

    void fetch(std::string address, SharedPixelStatus status) override;

  private:
    struct Job {
        std::string address;
        SharedPixelStatus status;
        std::chrono::steady_clock::time_point started;
    };
    void work(std::stop_token stop);
    void run(Job& job, std::stop_token stop);

    std::shared_ptr<const registry::HttpClient> m_client;
    AddressPolicy m_policy;
    std::size_t m_queue_limit;
    std::mutex m_mutex;
    std::condition_variable_any m_ready;
    std::deque<Job> m_jobs;
    std::vector<std::jthread> m_workers;  // last: they stop and join before the rest goes
};

}  // namespace quil::protected_area
