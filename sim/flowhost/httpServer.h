#pragma once
// The HTTP/1.1 server of flowhost, on Boost.Beast: one listening socket on
// 127.0.0.1, one thread per connection (at most MAX_CONNECTIONS at once;
// beyond that a connection is answered 503 and closed), keep-alive, bodies
// up to MAX_BODY_BYTES (larger: 413), headers up to 8 KiB (larger: 431).
// Each request is handed whole to the handler given at construction, on
// the connection's thread; several requests may be in flight at once.
//
// Threads: run() on the thread that serves (it returns after stop());
// stop() from any thread. The handler must be thread-safe.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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
    static constexpr unsigned MAX_CONNECTIONS = 32;
    // A connection that sends nothing this long is closed.
    static constexpr int IDLE_SECONDS = 30;

    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Binds 127.0.0.1:port (SO_REUSEADDR); throws boost::system::system_error
    // when the port cannot be had.
    HttpServer(uint16_t port, Handler handler);
    ~HttpServer();

    // Accepts and serves until stop(); then waits up to `drainSeconds` for
    // the connections' threads to end (their sockets are shut down).
    void run(int drainSeconds = 10);
    // Ends run(): no new connection is taken and open ones are shut down
    // once their current request is answered. Safe from a signal thread.
    void stop();

private:
    void serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    Handler m_handler;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex; // guards m_open and m_active
    std::condition_variable m_allClosed;
    std::set<int> m_open; // native handles of the connections being served
    unsigned m_active = 0;
};

} // namespace flowhost
