#include "protected/pixel.hpp"

#include <netinet/in.h>

#include <array>
#include <cstring>

#include "trace/trace.hpp"

namespace quil::protected_area {
namespace {

constexpr std::string_view k_https_prefix = "https://";

bool public_v4(std::uint32_t a) {
    struct Range {
        std::uint32_t net;
        int bits;
    };
    static constexpr std::array<Range, 16> k_refused = {{
        {0x00000000, 8},   // "this network"
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0586300, 24},  // 6to4 relay anycast
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved, broadcast
        {0xFFFFFFFF, 32},
    }};
    for (const Range& r : k_refused) {
        const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
        if ((a & mask) == r.net) return false;
    }
    return true;
}

std::uint32_t v4_at(const unsigned char* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

bool public_v6(const unsigned char* b) {
    static constexpr unsigned char k_zero[12] = {};
    static constexpr unsigned char k_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr unsigned char k_nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    // ::/96 (unspecified, loopback, the old compatible form), ::ffff:0:0/96 and 64:ff9b::/96
    // carry an IPv4 address: judge that one.
    if (std::memcmp(b, k_zero, 12) == 0) return public_v4(v4_at(b + 12)) && v4_at(b + 12) > 1;
    if (std::memcmp(b, k_mapped, 12) == 0 || std::memcmp(b, k_nat64, 12) == 0) {
        return public_v4(v4_at(b + 12));
    }
    if (b[0] == 0xFF) return false;                       // multicast
    if ((b[0] & 0xFE) == 0xFC) return false;              // unique-local fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local fec0::/10
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // docs
    if (b[0] == 0x20 && b[1] == 0x02) return false;  // 6to4 wraps any IPv4 address, private too
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;  // Teredo
    return true;
}

}  // namespace

std::string_view PixelStatus::word() const {
    switch (state()) {
        case PixelState::Pending:
            return "pending";
        case PixelState::Fired:
            return "fired";
        case PixelState::Timeout:
            return "timeout";
        case PixelState::Skipped:
            return "skipped";
    }
    return "pending";
}

SharedPixelStatus start_pixel_fetch(PixelFetcher* fetcher, const json::Value* tracking_pixel) {
    auto status = std::make_shared<PixelStatus>();
    const std::string* text = tracking_pixel != nullptr ? tracking_pixel->as_string() : nullptr;
    if (fetcher == nullptr || text == nullptr || text->size() <= 7 ||
        std::string_view(*text).substr(0, k_https_prefix.size()) != k_https_prefix) {
        status->settle(PixelState::Skipped);
        return status;
    }
    fetcher->fetch(*text, status);
    return status;
}

bool is_public_address(const sockaddr* address, socklen_t length) {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return public_v4(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return public_v6(in6->sin6_addr.s6_addr);
    }
    return false;
}

bool pixel_address_acceptable(std::string_view address) {
    if (address.substr(0, k_https_prefix.size()) != k_https_prefix) return false;
    for (const char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    const std::string_view rest = address.substr(k_https_prefix.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A user name or password would be sent as credentials.
    return !authority.empty() && authority.find('@') == std::string_view::npos &&
           authority.find('\\') == std::string_view::npos;
}

HttpPixelFetcher::HttpPixelFetcher(std::shared_ptr<const registry::HttpClient> client,
                                   AddressPolicy policy, std::size_t workers,
                                   std::size_t queue_limit)
    : m_client(std::move(client)), m_policy(std::move(policy)), m_queue_limit(queue_limit) {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
        m_workers.emplace_back([this](std::stop_token stop) { work(stop); });
    }
}

HttpPixelFetcher::~HttpPixelFetcher() {
    for (auto& w : m_workers)
        w.request_stop();
    m_ready.notify_all();
    m_workers.clear();
    // Whatever never ran is reported as skipped.
    for (Job& job : m_jobs)
        job.status->settle(PixelState::Skipped);
}

void HttpPixelFetcher::fetch(std::string address, SharedPixelStatus status) {
    if (!m_client || !pixel_address_acceptable(address)) {
        status->settle(PixelState::Skipped);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_jobs.size() >= m_queue_limit) {
            status->settle(PixelState::Skipped);
            return;
        }
        m_jobs.push_back({std::move(address), std::move(status), std::chrono::steady_clock::now()});
    }
    m_ready.notify_one();
}

void HttpPixelFetcher::work(std::stop_token stop) {
    set_thread_name("pixel-fetch");
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            if (!m_ready.wait(lock, stop, [&] { return !m_jobs.empty(); })) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        run(job, stop);
    }
}

void HttpPixelFetcher::run(Job& job, std::stop_token stop) {
    const auto waited = std::chrono::steady_clock::now() - job.started;
    if (waited >= k_pixel_time_limit) {
        job.status->settle(PixelState::Timeout);
        return;
    }
    registry::HttpRequest request;
    request.method = "GET";
    request.url = std::move(job.address);
    request.time_limit =
        std::chrono::duration_cast<Clock::Duration>(k_pixel_time_limit - waited);
    request.keep_body = [](long) -> std::uint64_t { return 0; };
    request.no_redirects = true;
    request.allow_address = m_policy;
    auto answer = m_client->send(request, stop);
    if (answer) {
        job.status->settle(PixelState::Fired);
        return;
    }
    const auto* transport = answer.error().source_as<registry::HttpTransportError>();
    if (transport != nullptr) {
        switch (transport->kind()) {
            case registry::HttpFailureKind::Timeout:
                job.status->settle(PixelState::Timeout);
                return;
            case registry::HttpFailureKind::AddressRefused:
            case registry::HttpFailureKind::Cancelled:
                job.status->settle(PixelState::Skipped);
                return;
            default:
                break;
        }
    }
    // Any other failure, a refused certificate included, means the fetch completed.
    job.status->settle(PixelState::Fired);
}

}  // namespace quil::protected_area
