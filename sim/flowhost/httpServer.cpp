#include "httpServer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <thread>

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace flowhost {

namespace {

const unsigned HEADER_LIMIT = 8192;
const int LINGER_SECONDS = 2;

http::response<http::string_body> textResponse(unsigned status, std::string body, bool keepAlive)
{
    http::response<http::string_body> response;
    response.version(11);
    response.result(status);
    response.set(http::field::content_type, "text/plain");
    response.set(http::field::server, "flowhost");
    response.body() = std::move(body);
    response.keep_alive(keepAlive);
    response.prepare_payload();
    return response;
}

} // namespace

// One client connection, driven by the server's thread; its handler runs
// on a thread of its own, which holds it (and the io_context) until the
// answer is handed back.
class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer& server, tcp::socket socket)
        : m_io(server.m_io), m_server(server), m_stream(std::move(socket)), m_deadline(*server.m_io)
    {
    }

    void readRequest()
    {
        m_waitingSince = std::chrono::steady_clock::now();
        m_parser.emplace();
        m_parser->body_limit(MAX_BODY_BYTES);
        m_parser->header_limit(HEADER_LIMIT);
        // The deadline is kept here rather than by the stream, which would
        // close the socket and leave no way to say why.
        m_stream.expires_never();
        m_reading = true;
        m_timedOut = false;
        m_deadline.expires_after(std::chrono::seconds(REQUEST_SECONDS));
        m_deadline.async_wait([self = shared_from_this()](error_code error) {
            if (error || !self->m_reading || self->m_closed)
                return;
            self->m_timedOut = true;
            error_code ignored;
            self->m_stream.socket().cancel(ignored);
        });
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](error_code error, size_t) { self->onRead(error); });
    }

    // Waiting for a request (or for a stop that comes before one).
    bool idle() const { return !m_inHandler && !m_writing; }
    // Waiting for a request of which nothing came yet: since when, or
    // nothing.
    std::optional<std::chrono::steady_clock::time_point> untouchedSince() const
    {
        if (!idle() || m_closed || m_buffer.size() > 0 || (m_parser && m_parser->got_some()))
            return std::nullopt;
        return m_waitingSince;
    }

    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        m_deadline.cancel();
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
        m_server.connectionEnded(this);
    }

private:
    void onRead(error_code error)
    {
        m_reading = false;
        m_deadline.cancel();
        if (m_closed)
            return;
        const bool gotSome = m_parser->got_some() || m_buffer.size() > 0;
        if (error == http::error::body_limit)
            return answer(413, "request body over " + std::to_string(MAX_BODY_BYTES) + " bytes", false);
        if (error == http::error::header_limit)
            return answer(431, "request header over " + std::to_string(HEADER_LIMIT) + " bytes", false);
        if (m_timedOut && gotSome)
            return answer(408, "request not complete within " + std::to_string(REQUEST_SECONDS) + " s", false);
        if (error && !gotSome)
            return close(); // gone, timed out or shut down between requests
        if (error)
            return answer(400, "malformed HTTP request: " + error.message(), false);

        auto& request = m_parser->get();
        const bool keepAlive = request.keep_alive();
        if (m_server.m_requests >= MAX_REQUESTS)
            return answer(503, "flowhost: too many requests at once, try again", false);
        HttpRequest in{std::string(request.method_string()), std::string(request.target()), request.body()};
        ++m_server.m_requests;
        m_inHandler = true;
        try {
            std::thread([self = shared_from_this(), handler = m_server.m_handler, in = std::move(in), keepAlive]() {
                HttpResponse out;
                try {
                    out = handler(in);
                } catch (const std::exception& e) {
                    out = HttpResponse{500, std::string("flowhost: ") + e.what()};
                }
                auto io = self->m_io;
                if (!io->stopped())
                    boost::asio::post(*io, [self, out = std::move(out), keepAlive]() mutable {
                        self->handled(std::move(out), keepAlive);
                    });
            }).detach();
        } catch (const std::system_error&) {
            --m_server.m_requests;
            m_inHandler = false;
            answer(503, "flowhost: no thread for the request, try again", false);
        }
    }

    void handled(HttpResponse out, bool keepAlive)
    {
        --m_server.m_requests;
        m_inHandler = false;
        if (m_closed)
            return;
        answer(out.status, std::move(out.body), keepAlive && !m_server.m_stopping);
    }

    void answer(unsigned status, std::string body, bool keepAlive)
    {
        m_response = textResponse(status, std::move(body), keepAlive);
        m_writing = true;
        m_stream.expires_after(std::chrono::seconds(REQUEST_SECONDS));
        http::async_write(m_stream, m_response, [self = shared_from_this()](error_code error, size_t) {
            self->m_writing = false;
            if (error)
                return self->close();
            if (!self->m_response.keep_alive() || self->m_server.m_stopping)
                return self->linger();
            self->readRequest();
        });
    }

    // After a last answer: no more sending, and what the client still sends
    // is read and dropped for a moment before the close, so that the close
    // does not reset the connection under the answer before the client
    // has read it.
    void linger()
    {
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.expires_after(std::chrono::seconds(LINGER_SECONDS));
        drain();
    }

    void drain()
    {
        m_stream.async_read_some(boost::asio::buffer(m_discard), [self = shared_from_this()](error_code error, size_t) {
            if (error || self->m_closed)
                return self->close();
            self->drain();
        });
    }

    // First: the stream and the pending handlers need the context alive.
    std::shared_ptr<boost::asio::io_context> m_io;
    HttpServer& m_server;
    beast::tcp_stream m_stream;
    boost::asio::steady_timer m_deadline; // of the request being read
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    http::response<http::string_body> m_response;
    char m_discard[512];
    std::chrono::steady_clock::time_point m_waitingSince;
    bool m_reading = false;
    bool m_timedOut = false;
    bool m_inHandler = false;
    bool m_writing = false;
    bool m_closed = false;
};

HttpServer::HttpServer(uint16_t port, Handler handler)
    : m_io(std::make_shared<boost::asio::io_context>()), m_acceptor(*m_io), m_drainTimer(*m_io),
      m_retryTimer(*m_io), m_handler(std::move(handler))
{
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    // A burst of connections waits in the kernel's queue instead of having
    // its connects dropped and retried seconds later.
    m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::stop()
{
    boost::asio::post(*m_io, [this]() {
        if (m_stopping)
            return;
        m_stopping = true;
        error_code ignored;
        m_acceptor.close(ignored);
        m_retryTimer.cancel();
        closeIdle();
        if (m_connections.empty())
            return;
        m_drainTimer.expires_after(std::chrono::seconds(m_drainSeconds));
        m_drainTimer.async_wait([this](error_code error) {
            if (!error)
                m_io->stop(); // answers still in a handler are given up
        });
    });
}

void HttpServer::run(int drainSeconds)
{
    m_drainSeconds = drainSeconds;
    accept();
    m_io->run();
}

void HttpServer::accept()
{
    m_acceptor.async_accept([this](error_code error, tcp::socket socket) {
        if (m_stopping)
            return;
        if (error) {
            // EMFILE and the like: the connection stays queued; let the
            // open ones drain a little before taking it.
            m_retryTimer.expires_after(std::chrono::milliseconds(50));
            m_retryTimer.async_wait([this](error_code timer) {
                if (!timer && !m_stopping)
                    accept();
            });
            return;
        }
        if (m_connections.size() >= MAX_CONNECTIONS)
            dropOldestUntouched();
        if (m_connections.size() >= MAX_CONNECTIONS) {
            // Answered without waiting: a client that does not read loses it.
            error_code ignored;
            socket.non_blocking(true, ignored);
            auto busy = textResponse(503, "flowhost: too many connections, try again", false);
            http::write(socket, busy, ignored);
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        } else {
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            m_connections.insert(connection.get());
            connection->readRequest();
        }
        accept();
    });
}

void HttpServer::dropOldestUntouched()
{
    Connection* oldest = nullptr;
    std::chrono::steady_clock::time_point since;
    for (Connection* connection : m_connections) {
        const auto untouched = connection->untouchedSince();
        if (untouched && (!oldest || *untouched < since)) {
            oldest = connection;
            since = *untouched;
        }
    }
    if (oldest)
        oldest->close();
}

void HttpServer::closeIdle()
{
    const std::set<Connection*> connections = m_connections;
    for (Connection* connection : connections)
        if (connection->idle())
            connection->close();
}

void HttpServer::connectionEnded(Connection* connection)
{
    m_connections.erase(connection);
    if (m_stopping && m_connections.empty())
        m_drainTimer.cancel();
}

} // namespace flowhost
