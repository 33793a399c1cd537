#pragma once
// The HTTP/1.1 server of flowhost, on Boost.Beast: one listening socket on
// 127.0.0.1 with a backlog for bursts of connections, keep-alive, bodies up
// to MAX_BODY_BYTES (larger: 413), headers up to 8 KiB (larger: 431).
//
// One thread (run()) accepts, reads requests and writes answers, all
// asynchronously; each whole request is handed to the handler given at
// construction on a thread of its own, so that a slow handler (a manager
// command waits up to 30 s) holds up no other request. Bounds, so that no
// client can hold the port:
// - a request, headers and body, must arrive within REQUEST_SECONDS of the
//   connection's start (or of the previous answer on a kept-alive
//   connection), and its answer must be taken within the same time, or the
//   connection is closed; a client that sends slowly or not at all holds
//   its connection that long at most, and no handler thread at all;
// - at most MAX_CONNECTIONS connections at once: a newcomer beyond them
//   takes the place of the connection that has waited longest without
//   sending a byte (a burst of connections that send nothing cannot lock the
//   port), and is answered 503 at once when every connection is busy with a
//   request;
// - at most MAX_REQUESTS requests in a handler at once; beyond, 503.
//
// Threads: run() on the thread that serves (it returns after stop()); stop()
// from any thread. The handler must be thread-safe.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace flowhost {

struct HttpRequest {
    std::string method; // "GET", "POST", "PUT", "DELETE" ...
    std::string target; // the path (and query) as sent
    std::string body;
};

struct HttpResponse {
    unsigned status = 200;
    std::string body; // text/plain
};

class HttpServer {
public:
    static constexpr size_t MAX_BODY_BYTES = 65536;
    static constexpr unsigned MAX_CONNECTIONS = 256;
    static constexpr unsigned MAX_REQUESTS = 32;
    static constexpr int REQUEST_SECONDS = 10;

    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Binds 127.0.0.1:port (SO_REUSEADDR) and listens; throws
    // boost::system::system_error when the port cannot be had.
    HttpServer(uint16_t port, Handler handler);
    ~HttpServer();

    // Accepts and serves until stop(); then answers the requests that are
    // in a handler and returns once they are written, or after
    // `drainSeconds` at most.
    void run(int drainSeconds = 10);
    // Ends run(): no new connection is taken, connections waiting for a
    // request are closed, the others once their answer is written. Safe
    // from a signal thread.
    void stop();

private:
    class Connection;
    void accept();
    void closeIdle();
    void dropOldestUntouched();
    void connectionEnded(Connection* connection);

    // Shared with the handler threads, which may outlive a run() cut short.
    std::shared_ptr<boost::asio::io_context> m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_drainTimer;
    boost::asio::steady_timer m_retryTimer; // accept again after a failed accept
    Handler m_handler;
    int m_drainSeconds = 10;
    bool m_stopping = false;            // io thread only
    std::set<Connection*> m_connections; // io thread only
    std::atomic<unsigned> m_requests{0}; // requests in a handler
};

} // namespace flowhost
