#pragma once
// The HTTP/1.1 server of flowhost, on Boost.Beast: one listening socket on
// 127.0.0.1 with a backlog for bursts of connections, keep-alive, bodies up
// to MAX_BODY_BYTES (larger: 413), headers up to 8 KiB (larger: 431).
//
// One thread (run()) accepts, reads requests and writes answers, all
// asynchronously; each whole request is handed to the handler given at
// construction on one of at most MAX_REQUESTS handler threads (each made
// when a request finds none free, and kept), so that a slow handler (a
// manager command waits up to 30 s) holds up no other request. Bounds, so that no
// local client can keep the controller out:
// - a request, headers and body, must arrive within REQUEST_SECONDS of the
//   connection's start (or of the previous answer on a kept-alive
//   connection), and its answer must be taken within the same time, or the
//   connection is closed; a client that sends slowly or not at all holds
//   its connection that long at most, and no handler thread at all;
// - at most maxConnections() connections at once. A newcomer beyond them
//   takes the place of the connection that has waited longest for a whole
//   request: one that sent nothing, part of a request, or is kept alive or
//   lingers after its answer. A connection whose request is in a handler
//   or whose answer is being written keeps its place. A controller's
//   request comes whole right after its connect, so its connection is the
//   youngest of the waiting ones and gives way last: clients that hold,
//   trickle into or flood connections only push one another out (and are
//   answered 503 on the way out). Only when no connection waits is a
//   newcomer itself answered 503.
// - at most MAX_REQUESTS requests in a handler at once; beyond, 503.
//
// Descriptors: the streaming library's live555 loops watch their sockets
// with select(), which cannot take a descriptor at or above FD_SETSIZE. So
// when the process's descriptor limit leaves room above FD_SETSIZE, every
// connection is moved there at once and the descriptors below stay the
// library's, however many connections come; otherwise the connections are
// held to a share of the limit (see connectionLimit()).
//
// Threads: run() on the thread that serves (it returns after stop()); stop()
// from any thread. The handler must be thread-safe.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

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
    static constexpr unsigned DEFAULT_MAX_CONNECTIONS = 2048;
    static constexpr unsigned MAX_REQUESTS = 32;
    static constexpr int REQUEST_SECONDS = 10;

    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // The connections the server holds at once for `wanted`, under the
    // process's descriptor limit now: `wanted` when the limit leaves that
    // many (and some spare) above FD_SETSIZE; else the room above
    // FD_SETSIZE when it is at least 64; else, with every connection below
    // FD_SETSIZE, an eighth of the limit (at least 16), the rest left to the
    // streaming library. Sets `above` to whether connections are moved
    // above FD_SETSIZE.
    static unsigned connectionLimit(unsigned wanted, bool& above);

    // Binds 127.0.0.1:port (SO_REUSEADDR) and listens; holds at most
    // connectionLimit(maxConnections) connections. Throws
    // boost::system::system_error when the port cannot be had.
    HttpServer(uint16_t port, Handler handler, unsigned maxConnections = DEFAULT_MAX_CONNECTIONS);
    ~HttpServer();

    // The connections held at once (after the descriptor limit).
    unsigned maxConnections() const { return m_maxConnections; }
    // Whether connections are kept at FD_SETSIZE and above.
    bool connectionsAboveSelectRange() const { return m_above; }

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
    // A new connection (its descriptor, non-blocking): moved above
    // FD_SETSIZE, what it sent read, a place made, served.
    void take(int socket);
    // What came with a connect (`got` bytes in m_firstBytes; `ended`: the
    // client sent all it will) that plainly cannot be a request is answered
    // 400 and the connection closed at once, without a connection's cost:
    // true then.
    bool refusedAtOnce(int socket, size_t got, bool ended);
    void closeIdle();
    void connectionEnded(Connection* connection);

    // Shared with the handler threads, which may outlive a run() cut short.
    std::shared_ptr<boost::asio::io_context> m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_drainTimer;
    boost::asio::steady_timer m_retryTimer; // accept again after a failed accept
    Handler m_handler;
    unsigned m_maxConnections = 0;
    bool m_above = false;
    int m_drainSeconds = 10;
    bool m_stopping = false;             // io thread only
    std::set<Connection*> m_connections; // io thread only
    // The connections waiting for a whole request (or lingering), longest
    // waiting first: the next to give way. io thread only.
    std::list<Connection*> m_waiting;
    std::atomic<unsigned> m_requests{0}; // requests in a handler
    std::vector<char> m_firstBytes;      // take()'s room for what came with a connect
    class HandlerThreads;
    // Last: its threads end (after their handlers) before anything above goes.
    std::unique_ptr<HandlerThreads> m_handlerThreads;
};

} // namespace flowhost
