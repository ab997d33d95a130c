// The local API started for a test: the real server on 127.0.0.1 (a free port), on an
// io_context with two worker threads, over a real protected area.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "status/local_api.hpp"

namespace quil::status::testing {

class ApiServer {
  public:
    ApiServer(protected_area::ProtectedArea area, std::optional<std::string> token,
              std::shared_ptr<lifecycle::RuntimeState> state,
              std::shared_ptr<LocalModelTable> models, LocalApiLimits limits, const Clock& clock,
              std::size_t workers = 2)
        : m_io(std::make_unique<boost::asio::io_context>()),
          m_work(boost::asio::make_work_guard(*m_io)) {
        using boost::asio::ip::tcp;
        tcp::acceptor listener(*m_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port = listener.local_endpoint().port();
        std::shared_ptr<const LockedSecret> secret;
        if (token)
            secret =
                std::make_shared<const LockedSecret>(keep_secret_in_memory(std::string(*token)));
        run_local_api(std::move(listener), std::move(area), std::move(secret), std::move(state),
                      std::move(models), m_stop.get_token(), limits, clock);
        for (std::size_t i = 0; i < workers; ++i)
            m_threads.emplace_back([this] { m_io->run(); });
    }
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;
    ~ApiServer() { stop(); }

    // The service's stop, while the threads keep serving the exchanges already open.
    void request_stop() { m_stop.request_stop(); }

    // Stops the listener, lets running exchanges end, and joins the threads.
    void stop() {
        if (!m_io) return;
        m_stop.request_stop();
        m_work.reset();
        for (auto& t : m_threads)
            t.join();
        m_threads.clear();
        m_io.reset();
    }

    unsigned short port = 0;

  private:
    std::unique_ptr<boost::asio::io_context> m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::stop_source m_stop;
    std::vector<std::thread> m_threads;
};

}  // namespace quil::status::testing
