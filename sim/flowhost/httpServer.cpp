#include "httpServer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace flowhost {

HttpServer::HttpServer(uint16_t port, Handler handler) : m_acceptor(m_io), m_handler(std::move(handler))
{
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::stop()
{
    if (m_stopping.exchange(true))
        return;
    // Wakes the blocking accept and every blocking read.
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_open)
        ::shutdown(fd, SHUT_RD);
}

void HttpServer::run(int drainSeconds)
{
    while (!m_stopping) {
        boost::system::error_code error;
        tcp::socket socket(m_io);
        m_acceptor.accept(socket, error);
        if (error) {
            if (m_stopping)
                break;
            // EMFILE and the like: let the peers' connections drain a little.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_active >= MAX_CONNECTIONS) {
            lock.unlock();
            http::response<http::string_body> busy{http::status::service_unavailable, 11};
            busy.set(http::field::content_type, "text/plain");
            busy.body() = "flowhost: too many connections, try again";
            busy.keep_alive(false);
            busy.prepare_payload();
            http::write(socket, busy, error);
            continue;
        }
        ++m_active;
        m_open.insert(socket.native_handle());
        lock.unlock();
        std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_allClosed.wait_for(lock, std::chrono::seconds(drainSeconds), [this] { return m_active == 0; });
}

void HttpServer::serve(tcp::socket socket)
{
    const int fd = socket.native_handle();
    timeval idle{IDLE_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);

    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code error;
        http::request_parser<http::string_body> parser;
        parser.body_limit(MAX_BODY_BYTES);
        parser.header_limit(8192);
        http::read(socket, buffer, parser, error);

        http::response<http::string_body> response;
        response.version(11);
        response.set(http::field::content_type, "text/plain");
        response.set(http::field::server, "flowhost");
        bool keepAlive = false;
        if (error == http::error::body_limit) {
            response.result(http::status::payload_too_large);
            response.body() = "request body over " + std::to_string(MAX_BODY_BYTES) + " bytes";
        } else if (error == http::error::header_limit) {
            response.result(http::status::request_header_fields_too_large);
            response.body() = "request header over 8192 bytes";
        } else if (error == http::error::end_of_stream || error == boost::asio::error::eof ||
                   error == boost::asio::error::connection_reset) {
            break;
        } else if (error) {
            if (buffer.size() == 0 && !parser.got_some())
                break; // timed out or shut down between requests
            response.result(http::status::bad_request);
            response.body() = std::string("malformed HTTP request: ") + error.message();
        } else {
            const auto& request = parser.get();
            HttpRequest in{std::string(request.method_string()), std::string(request.target()), request.body()};
            HttpResponse out = m_handler(in);
            response.result(out.status);
            response.body() = std::move(out.body);
            keepAlive = request.keep_alive() && !m_stopping;
        }
        response.keep_alive(keepAlive);
        response.prepare_payload();
        http::write(socket, response, error);
        if (error || !keepAlive)
            break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(fd);
    socket.close(ignored);
    --m_active;
    m_allClosed.notify_all();
}

} // namespace flowhost
