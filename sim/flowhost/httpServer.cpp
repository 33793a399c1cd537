#include "httpServer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace flowhost {

namespace {

const unsigned HEADER_LIMIT = 8192;
const int LINGER_SECONDS = 2;
// Descriptors kept free above the connections' (the acceptor's, a
// handler's files ...).
const unsigned SPARE_DESCRIPTORS = 64;
// The fewest connections held when the limit leaves no room above
// FD_SETSIZE, and the share of the limit they take then.
const unsigned FEWEST_CONNECTIONS = 16;
const unsigned LIMIT_SHARE = 8;
// Connections taken from the kernel's queue in one turn of the loop.
const unsigned ACCEPT_BATCH = 64;

enum class PeerState { OPEN, MORE, ENDED, RESET };

// What a client's connection holds next, without taking it: more bytes, its
// end of sending (a client may close its sending and still read the
// answer), a reset (it takes no answer), or nothing yet.
PeerState peerState(int socket)
{
    char byte;
    const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0)
        return PeerState::MORE;
    if (got == 0)
        return PeerState::ENDED;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? PeerState::OPEN : PeerState::RESET;
}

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

// The threads that run the handler: at most MAX_REQUESTS, each made when a
// request finds none free and kept. The server hands a request over only
// while fewer are in a handler. (A thread per request costs its creation on
// the serving thread: a burst of hundreds of requests held every other
// connection up for seconds. Made on demand, a controller's calls one after
// another keep one thread, and its memory, busy.)
class HttpServer::HandlerThreads {
public:
    explicit HandlerThreads(unsigned most) : m_most(most) {}
    // Waits for the handlers under way (each bounded by its own limits).
    ~HandlerThreads()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ending = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }
    // The serving thread; never blocks but for the queue's lock (and a
    // thread's creation). False when no thread could be made for it.
    bool run(std::function<void()> job)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_idle <= m_jobs.size() && m_threads.size() < m_most) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                if (m_idle <= m_jobs.size())
                    return false;
            }
        }
        m_jobs.push_back(std::move(job));
        lock.unlock();
        m_wake.notify_one();
        return true;
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_wake.wait(lock, [this] { return m_ending || !m_jobs.empty(); });
            --m_idle;
            if (m_jobs.empty())
                return;
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    const unsigned m_most;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    size_t m_idle = 0; // threads waiting for a job
    bool m_ending = false;
    std::vector<std::thread> m_threads;
};

// One client connection, driven by the server's thread; the handler thread
// that runs its request holds it (and the io_context) until the answer is
// handed back.
class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer& server, tcp::socket socket)
        : m_io(server.m_io), m_server(server), m_stream(std::move(socket)), m_deadline(*server.m_io)
    {
    }

    void readRequest()
    {
        startWaiting();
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

    // Bytes read before the first request was asked for; `ended`: the
    // client sent nothing more (it may still read).
    void received(const char* data, size_t size, bool ended)
    {
        m_buffer.commit(boost::asio::buffer_copy(m_buffer.prepare(size), boost::asio::buffer(data, size)));
        m_peerDone = ended;
    }

    // Makes room for a newcomer: a client that sent part of a request is
    // told why (if its socket takes the answer at once), then closed.
    void giveWay()
    {
        if (m_reading && (m_buffer.size() > 0 || (m_parser && m_parser->got_some()))) {
            error_code ignored;
            m_stream.socket().non_blocking(true, ignored);
            auto busy = textResponse(503, "flowhost: too many connections, this one waited longest", false);
            http::write(m_stream.socket(), busy, ignored);
        }
        close();
    }

    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        stopWaiting();
        m_deadline.cancel();
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
        m_server.connectionEnded(this);
    }

private:
    // To the back of the server's waiting list: the last to give way.
    void startWaiting()
    {
        stopWaiting();
        m_waitingPlace = m_server.m_waiting.insert(m_server.m_waiting.end(), this);
        m_waiting = true;
    }

    void stopWaiting()
    {
        if (!m_waiting)
            return;
        m_server.m_waiting.erase(m_waitingPlace);
        m_waiting = false;
    }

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
        if (error == http::error::partial_message)
            m_peerDone = true;
        if (error)
            return answer(400, "malformed HTTP request: " + error.message(), false);

        stopWaiting();
        // A client that reset its connection takes no answer: its request
        // takes no handler either (a burst of them would hold every one).
        if (peerState(m_stream.socket().native_handle()) == PeerState::RESET)
            return close();
        auto& request = m_parser->get();
        const bool keepAlive = request.keep_alive();
        if (m_server.m_requests >= MAX_REQUESTS)
            return answer(503, "flowhost: too many requests at once, try again", false);
        HttpRequest in{std::string(request.method_string()), std::string(request.target()), request.body()};
        ++m_server.m_requests;
        m_inHandler = true;
        const bool taken = m_server.m_handlerThreads->run(
            [self = shared_from_this(), handler = m_server.m_handler, in = std::move(in), keepAlive]() {
                HttpResponse out;
                try {
                    out = handler(in);
                } catch (const std::exception& e) {
                    out = HttpResponse{500, std::string("flowhost: ") + e.what()};
                }
                // Free for the next request from here, whenever the serving
                // thread gets to write this answer.
                --self->m_server.m_requests;
                auto io = self->m_io;
                if (!io->stopped())
                    boost::asio::post(*io, [self, out = std::move(out), keepAlive]() mutable {
                        self->handled(std::move(out), keepAlive);
                    });
            });
        if (!taken) {
            --m_server.m_requests;
            m_inHandler = false;
            answer(503, "flowhost: no thread for the request, try again", false);
        }
    }

    void handled(HttpResponse out, bool keepAlive)
    {
        m_inHandler = false;
        if (m_closed)
            return;
        answer(out.status, std::move(out.body), keepAlive && !m_server.m_stopping);
    }

    void answer(unsigned status, std::string body, bool keepAlive)
    {
        stopWaiting();
        m_response = textResponse(status, std::move(body), keepAlive);
        m_writing = true;
        m_stream.expires_after(std::chrono::seconds(REQUEST_SECONDS));
        http::async_write(m_stream, m_response, [self = shared_from_this()](error_code error, size_t) {
            self->m_writing = false;
            if (error)
                return self->close();
            // A client that sent all it will (its close came) has nothing
            // left for a linger to read.
            if (!self->m_response.keep_alive() || self->m_server.m_stopping)
                return self->m_peerDone ? self->close() : self->linger();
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
        startWaiting();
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
    std::list<Connection*>::iterator m_waitingPlace; // in m_server.m_waiting, while m_waiting
    bool m_waiting = false;
    bool m_peerDone = false; // the client's end of sending came
    bool m_reading = false;
    bool m_timedOut = false;
    bool m_inHandler = false;
    bool m_writing = false;
    bool m_closed = false;
};

unsigned HttpServer::connectionLimit(unsigned wanted, bool& above)
{
    rlimit limit{};
    rlim_t descriptors = FD_SETSIZE;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_cur;
    const rlim_t room = descriptors > FD_SETSIZE + SPARE_DESCRIPTORS ? descriptors - FD_SETSIZE - SPARE_DESCRIPTORS : 0;
    if (room >= 64) {
        above = true;
        return room < wanted ? static_cast<unsigned>(room) : wanted;
    }
    above = false;
    const rlim_t share = std::max<rlim_t>(descriptors / LIMIT_SHARE, FEWEST_CONNECTIONS);
    return share < wanted ? static_cast<unsigned>(share) : wanted;
}

HttpServer::HttpServer(uint16_t port, Handler handler, unsigned maxConnections)
    : m_io(std::make_shared<boost::asio::io_context>()), m_acceptor(*m_io), m_drainTimer(*m_io),
      m_retryTimer(*m_io), m_handler(std::move(handler)),
      m_firstBytes(HEADER_LIMIT), m_handlerThreads(std::make_unique<HandlerThreads>(MAX_REQUESTS))
{
    m_maxConnections = connectionLimit(maxConnections, m_above);
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    // A burst of connections waits in the kernel's queue instead of having
    // its connects dropped and retried seconds later.
    m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
    m_acceptor.non_blocking(true); // accept() takes what is queued and no more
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
    m_acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code error) {
        if (m_stopping || error == boost::asio::error::operation_aborted)
            return;
        // Everything the kernel holds, a batch a turn: a flood of connects
        // is drained as fast as it comes, so that its queue never fills (a
        // full queue drops a newcomer's connect, which the client's kernel
        // tries again only a second or more later).
        for (unsigned taken = 0; !error && taken < ACCEPT_BATCH; ++taken) {
            const int socket = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket >= 0) {
                take(socket);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // EMFILE and the like: the connection stays queued; let the open
            // ones drain a little before taking it.
            m_retryTimer.expires_after(std::chrono::milliseconds(50));
            m_retryTimer.async_wait([this](error_code timer) {
                if (!timer && !m_stopping)
                    accept();
            });
            return;
        }
        accept();
    });
}

void HttpServer::take(int socket)
{
    if (m_above) {
        // Above FD_SETSIZE: the low descriptor goes back at once.
        const int high = fcntl(socket, F_DUPFD_CLOEXEC, FD_SETSIZE);
        if (high >= 0) {
            ::close(socket);
            socket = high;
        }
    }
    // What came with the connect. A client already gone, without a byte
    // (it connected and closed) or reset (nothing it sent can be answered),
    // costs nothing more: a flood of them is drained at the kernel's pace.
    const ssize_t got = ::recv(socket, m_firstBytes.data(), m_firstBytes.size(), MSG_DONTWAIT);
    const PeerState after = got > 0 ? peerState(socket) : PeerState::OPEN;
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
        after == PeerState::RESET) {
        ::close(socket);
        return;
    }
    if (got > 0 && refusedAtOnce(socket, static_cast<size_t>(got), after == PeerState::ENDED))
        return;
    tcp::socket connected(*m_io);
    error_code failed;
    connected.assign(tcp::v4(), socket, failed);
    if (failed) {
        ::close(socket);
        return;
    }
    if (m_connections.size() >= m_maxConnections && !m_waiting.empty())
        m_waiting.front()->giveWay();
    if (m_connections.size() >= m_maxConnections) {
        // Answered without waiting: a client that does not read loses it.
        error_code ignored;
        auto busy = textResponse(503, "flowhost: too many connections, try again", false);
        http::write(connected, busy, ignored);
        connected.shutdown(tcp::socket::shutdown_both, ignored);
        return;
    }
    auto connection = std::make_shared<Connection>(*this, std::move(connected));
    m_connections.insert(connection.get());
    if (got > 0)
        connection->received(m_firstBytes.data(), static_cast<size_t>(got), after == PeerState::ENDED);
    connection->readRequest();
}

namespace {

// A character of an HTTP token (a method).
bool tokenCharacter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A 400 answer as the connections write it (the same bytes), made once.
const std::string& refusal(const char* reason)
{
    static std::map<std::string, std::string> made;
    auto found = made.find(reason);
    if (found == made.end()) {
        std::ostringstream text;
        text << textResponse(400, std::string("malformed HTTP request: ") + reason, false);
        found = made.emplace(reason, text.str()).first;
    }
    return found->second;
}

} // namespace

bool HttpServer::refusedAtOnce(int socket, size_t got, bool ended)
{
    // Only what a look at the bytes settles: a first word that is no method
    // (garbage, another protocol), or the start of a request whose client
    // has ended its sending before the header's end. The rest is the
    // parser's, on a connection.
    const char* bytes = m_firstBytes.data();
    const char* reason = nullptr;
    if (bytes[0] != '\r' && bytes[0] != '\n') {
        size_t method = 0;
        while (method < got && tokenCharacter(static_cast<unsigned char>(bytes[method])))
            ++method;
        if (method < got && (method == 0 || bytes[method] != ' '))
            reason = "bad method";
    }
    if (reason == nullptr && ended && std::string_view(bytes, got).find("\r\n\r\n") == std::string_view::npos)
        reason = "partial message";
    if (reason == nullptr)
        return false;
    const std::string& answer = refusal(reason);
    (void)::send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(socket);
    return true;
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
