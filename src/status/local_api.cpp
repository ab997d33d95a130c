#include "status/local_api.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <variant>

#include "status/routes.hpp"

namespace quil::status {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

auto nothrow(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

using Strand = asio::strand<asio::any_io_executor>;

// The service's own files, logs, sockets, pipes to children and model files stay within this
// many descriptors; the local API's connections get the rest of the limit.
constexpr rlim_t k_descriptors_kept_back = 512;
// The soft limit that the server raises the process's to, where the hard limit allows.
constexpr rlim_t k_descriptor_goal = 16384;
constexpr std::size_t k_fewest_connections = 64;
// Each idle connection holds a few kilobytes of buffers and frames besides its descriptor.
constexpr std::size_t k_most_connections = 8192;
// After the process ran out of descriptors with no idle connection to drop.
constexpr auto k_descriptor_pause = std::chrono::milliseconds(100);

// One accepted connection as the accept loop sees it.
struct Connection {
    explicit Connection(Strand on) : strand(std::move(on)) {}

    Strand strand;  // the connection's own; `socket` and `dropped` are touched only on it
    tcp::socket* socket = nullptr;  // while the connection's task holds it
    bool dropped = false;
    // Whether it waits on its client (for the request, or for the client to go after its
    // answer): only then may a newcomer take its place. Written on the connection's strand,
    // read by the accept loop as a hint that the connection's strand checks again.
    std::atomic<bool> waiting_on_client{true};
    // The accept loop's: its place in the arrival order, and whether its drop was asked.
    std::list<std::shared_ptr<Connection>>::iterator position;
    bool dropping = false;
};

struct Server {
    Server(RouteContext r, LocalApiLimits l, std::size_t cap_, Strand s)
        : routes(std::move(r)), limits(l), cap(cap_), strand(std::move(s)) {}

    RouteContext routes;
    LocalApiLimits limits;
    std::size_t cap;
    // The accept loop's; `connections`, `listener` and `room` are touched only on it.
    Strand strand;
    std::optional<tcp::acceptor> listener;
    // Wakes the accept loop when a connection ends or refuses to be dropped.
    std::optional<asio::steady_timer> room;
    std::list<std::shared_ptr<Connection>> connections;  // oldest first
};

// Cancels the socket's operations when the time passes, unless disarmed first. The flag, not
// the timer's cancel, decides: a handler already queued when the reads end must not touch the
// socket any more.
class Deadline {
  public:
    Deadline(tcp::socket& socket, std::chrono::steady_clock::duration limit)
        : m_timer(socket.get_executor()), m_armed(std::make_shared<bool>(true)) {
        m_timer.expires_after(limit);
        m_timer.async_wait([&socket, armed = m_armed](error_code ec) {
            if (ec || !*armed) return;
            error_code ignored;
            socket.cancel(ignored);
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { disarm(); }
    void disarm() {
        *m_armed = false;
        m_timer.cancel();
    }

  private:
    asio::steady_timer m_timer;
    std::shared_ptr<bool> m_armed;
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Malformed;
    LocalRequest request;
};

// Head then body, read no later than the connection's deadline (its timer cancels the socket's
// reads when it passes).
asio::awaitable<ReadResult> read_request(tcp::socket& socket) {
    ReadResult result;
    std::string buffer;
    buffer.reserve(k_read_chunk);
    std::size_t head_len = 0;
    for (;;) {
        if (const auto len = head_length(buffer)) {
            head_len = *len;
            break;
        }
        if (buffer.size() >= k_longest_head) co_return result;
        const std::size_t old = buffer.size();
        buffer.resize(old + k_read_chunk);
        error_code ec;
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(buffer.data() + old, k_read_chunk), nothrow(ec));
        buffer.resize(old + n);
        if (ec || n == 0) co_return result;
    }
    auto parsed = parse_head(std::string_view(buffer).substr(0, head_len));
    if (!parsed) co_return result;
    result.request = std::move(*parsed);
    if (result.request.content_length > k_largest_body) {
        result.outcome = ReadOutcome::TooLarge;
        co_return result;
    }
    const std::size_t want = static_cast<std::size_t>(result.request.content_length);
    std::string body = buffer.substr(head_len);
    while (body.size() < want) {
        const std::size_t old = body.size();
        const std::size_t ask = std::min(want - old, k_body_chunk);
        body.resize(old + ask);
        error_code ec;
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(body.data() + old, ask), nothrow(ec));
        body.resize(old + n);
        if (ec == asio::error::eof) break;  // a shorter body is used as it came
        if (ec) co_return result;
        if (n == 0) break;
    }
    if (body.size() > want) body.resize(want);
    result.request.body = std::move(body);
    result.outcome = ReadOutcome::Complete;
    co_return result;
}

// Lets another thread end a coroutine's wait on a timer. That side (the protected area's, the
// runtime state's, the gate's) may outlive the runtime's loop: a reply that comes when the
// service ends. So it holds no Asio object and no Server, only this link, and reaches the timer
// only while the coroutine's frame is there; the cancel itself runs on the frame's strand,
// where the frame's end cannot overtake it.
class TimerWakeup : public std::enable_shared_from_this<TimerWakeup> {
  public:
    explicit TimerWakeup(asio::steady_timer& timer) : m_timer(&timer) {}

    // From any thread. A wake that comes before the wait began ends that wait at once: the
    // cancel is queued behind the coroutine on its strand.
    void wake() {
        std::lock_guard lock(m_mutex);
        if (m_timer == nullptr) return;
        asio::post(m_timer->get_executor(), [self = shared_from_this()] {
            std::lock_guard held(self->m_mutex);
            if (self->m_timer != nullptr) self->m_timer->cancel();
        });
    }
    // The frame's end.
    void unlink() {
        std::lock_guard lock(m_mutex);
        m_timer = nullptr;
    }

  private:
    std::mutex m_mutex;
    asio::steady_timer* m_timer;  // guarded by m_mutex; null once the frame is gone
};

struct Unlink {
    std::shared_ptr<TimerWakeup> wakeup;
    ~Unlink() { wakeup->unlink(); }
};

// Admission without blocking the loop: looks again when woken, or after k_admission_look for
// the deadline on the injected clock.
asio::awaitable<std::optional<LocalAdmission>> admit_on_loop(const RouteContext& ctx) {
    AdmissionAttempt attempt(*ctx.state, ctx.gate, *ctx.clock, ctx.admission_wait);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wakeup = std::make_shared<TimerWakeup>(timer);
    const Unlink unlink{wakeup};
    const std::function<void()> wake = [wakeup] { wakeup->wake(); };
    const std::stop_callback on_stop(ctx.stop, wake);
    for (;;) {
        switch (attempt.look(ctx.stop.stop_requested(), wake)) {
            case AdmissionAttempt::Step::Admitted:
                co_return attempt.take();
            case AdmissionAttempt::Step::Refused:
                co_return std::nullopt;
            case AdmissionAttempt::Step::Waiting:
                break;
        }
        timer.expires_after(k_admission_look);
        error_code ec;
        co_await timer.async_wait(nothrow(ec));
    }
}

// The protected area's reply, heard through the reply channel's callback (the area's side
// never waits for the loop, nor the loop for the area).
asio::awaitable<std::optional<protected_area::LocalReply>> area_reply_on_loop(
    const protected_area::ProtectedArea& area, std::string model_key, json::Value input) {
    struct Cell {
        std::mutex mutex;
        bool answered = false;                           // guarded by mutex
        std::optional<protected_area::LocalReply> reply;  // guarded by mutex
    };
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    auto wakeup = std::make_shared<TimerWakeup>(timer);
    const Unlink unlink{wakeup};
    auto cell = std::make_shared<Cell>();
    area.submit_local_task(std::move(model_key), std::move(input),
                           [cell, wakeup](std::optional<protected_area::LocalReply> reply) {
                               {
                                   std::lock_guard lock(cell->mutex);
                                   cell->reply = std::move(reply);
                                   cell->answered = true;
                               }
                               wakeup->wake();
                           });
    for (;;) {
        {
            std::lock_guard lock(cell->mutex);
            if (cell->answered) co_return std::move(cell->reply);
        }
        error_code ec;
        co_await timer.async_wait(nothrow(ec));
    }
}

asio::awaitable<LocalResponse> run_task_on_loop(const RouteContext& ctx, TaskPlan plan) {
    auto admission = co_await admit_on_loop(ctx);
    if (!admission) co_return admission_refused_answer(ctx);
    auto reply = co_await area_reply_on_loop(ctx.area, area_model_key(plan), std::move(plan.input));
    admission.reset();
    co_return local_task_answer(plan, std::move(reply), ctx);
}

// After the answer: read what the client still sends (briefly, boundedly) so that closing with
// unread bytes does not reset the connection before the client has read the answer.
asio::awaitable<void> drain_before_close(tcp::socket& socket) {
    Deadline limit(socket, std::chrono::seconds(2));
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    while (drained < (1u << 20)) {
        error_code ec;
        const std::size_t n = co_await socket.async_read_some(asio::buffer(sink), nothrow(ec));
        if (ec || n == 0) break;
        drained += n;
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server,
                                       std::shared_ptr<Connection> connection,
                                       tcp::socket socket) {
    struct Held {
        Connection& connection;
        ~Held() { connection.socket = nullptr; }
    } const held{*connection};
    connection->socket = &socket;
    Deadline deadline(socket, server->limits.read_deadline);
    ReadResult read = co_await read_request(socket);
    deadline.disarm();
    if (connection->dropped) co_return;
    connection->waiting_on_client = false;

    auto decided = decide_local_request(read.outcome, read.request, server->routes);
    LocalResponse response;
    if (auto* answer = std::get_if<LocalResponse>(&decided)) {
        response = std::move(*answer);
    } else {
        response = co_await run_task_on_loop(server->routes, std::move(std::get<TaskPlan>(decided)));
    }
    const std::string bytes = render_response(response);
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes), nothrow(ec));
    if (ec) co_return;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    connection->waiting_on_client = true;
    co_await drain_before_close(socket);
}

void connection_ended(const std::shared_ptr<Server>& server,
                      const std::shared_ptr<Connection>& connection) {
    asio::post(server->strand, [server, connection] {
        server->connections.erase(connection->position);
        if (server->room) server->room->cancel();
    });
}

// Asks the connection that has waited longest for its client to close, on its own strand: by
// then it may have its request and be served, and it stays. Either way the accept loop hears
// of it through `room`: from the connection's end, or from the refusal. False when no
// connection waits on its client.
bool drop_longest_waiting(const std::shared_ptr<Server>& server) {
    for (const auto& connection : server->connections) {
        if (connection->dropping || !connection->waiting_on_client) continue;
        connection->dropping = true;
        asio::post(connection->strand, [server, connection] {
            if (connection->socket != nullptr && connection->waiting_on_client) {
                // Closed rather than cancelled: a read already under way when this runs fails
                // at once too, and the descriptor is free for the newcomer now.
                connection->dropped = true;
                error_code ignored;
                connection->socket->close(ignored);
                return;
            }
            asio::post(server->strand, [server, connection] {
                connection->dropping = false;
                if (server->room) server->room->cancel();
            });
        });
        return true;
    }
    return false;
}

bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> wait_for_room(Server& server, asio::steady_timer::time_point until) {
    server.room->expires_at(until);
    error_code ec;
    co_await server.room->async_wait(nothrow(ec));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, std::stop_token stop) {
    std::stop_callback on_stop(stop, [server] {
        asio::post(server->strand, [server] {
            error_code ignored;
            if (server->listener) server->listener->close(ignored);
            if (server->room) server->room->cancel();
        });
    });
    auto& listener = *server->listener;
    const auto io = listener.get_executor();
    constexpr auto k_forever = asio::steady_timer::time_point::max();
    while (!stop.stop_requested() && listener.is_open()) {
        if (server->connections.size() >= server->cap) {
            // Full: a newcomer takes the place of a connection that waits on its client.
            error_code ec;
            co_await listener.async_wait(tcp::acceptor::wait_read, nothrow(ec));
            if (ec || server->connections.size() < server->cap) continue;
            drop_longest_waiting(server);
            co_await wait_for_room(*server, k_forever);
            continue;
        }
        // Each connection on a strand of its own: its deadline timer and its reads never run
        // at the same time on two of the runtime's threads.
        auto connection_strand = asio::make_strand(io);
        error_code ec;
        tcp::socket socket = co_await listener.async_accept(connection_strand, nothrow(ec));
        if (ec) {
            if (!listener.is_open() || stop.stop_requested()) break;
            if (out_of_descriptors(ec)) {
                // The newcomer stays queued until a descriptor is free; accepting again at
                // once would only spin.
                co_await wait_for_room(*server, drop_longest_waiting(server)
                                                    ? k_forever
                                                    : asio::steady_timer::clock_type::now() +
                                                          k_descriptor_pause);
            }
            continue;
        }
        auto connection = std::make_shared<Connection>(connection_strand);
        server->connections.push_back(connection);
        connection->position = std::prev(server->connections.end());
        asio::co_spawn(connection_strand, serve_connection(server, connection, std::move(socket)),
                       [server, connection](std::exception_ptr) {
                           connection_ended(server, connection);
                       });
    }
    error_code ignored;
    listener.close(ignored);
    server->routes.gate->close();
}

}  // namespace

std::size_t local_api_connection_cap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return k_fewest_connections;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < k_descriptor_goal &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY
                              ? k_descriptor_goal
                              : std::min<rlim_t>(limit.rlim_max, k_descriptor_goal);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return k_most_connections;
    const rlim_t spare =
        limit.rlim_cur > k_descriptors_kept_back ? limit.rlim_cur - k_descriptors_kept_back : 0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(spare), k_fewest_connections,
                                   k_most_connections);
}

void run_local_api(tcp::acceptor listener, protected_area::ProtectedArea area,
                   std::shared_ptr<const LockedSecret> token,
                   std::shared_ptr<lifecycle::RuntimeState> state,
                   std::shared_ptr<LocalModelTable> models, std::stop_token stop,
                   LocalApiLimits limits, const Clock& clock) {
    Strand strand = asio::make_strand(listener.get_executor());
    const std::size_t cap = std::max<std::size_t>(
        1, limits.max_connections ? *limits.max_connections : local_api_connection_cap());
    auto server = std::make_shared<Server>(
        RouteContext{std::move(area), std::move(token), std::move(state), std::move(models),
                     std::make_shared<LocalGate>(), &clock, limits.admission_wait, stop},
        limits, cap, strand);
    server->listener.emplace(std::move(listener));
    server->room.emplace(strand);
    asio::co_spawn(strand, accept_loop(server, std::move(stop)), asio::detached);
}

}  // namespace quil::status
