#pragma once
// live555's RTSPServer, which also closes the RTSP connection of a client
// whose session it reclaims. live555 reclaims a client session that has
// shown no sign of life (no RTSP request, no RTCP report) for the
// reclamation time and stops its streams; a client that played inside its
// RTSP connection (interleaved RTP) keeps that connection, a socket and
// its buffers, for as long as it likes. Here the connection that carried
// such a session's streams is closed with it (logged), as live555 closes it
// when the client goes.
//
// A session that ends leaves the connection it was set up through open
// when another session still uses it. The interleaved channels it had there
// stay known to live555's reader of that connection, which reads and drops
// their frames (the client's RTCP reports go on until it learns of the
// end): live555 would hand an unknown channel's frame, past its '$' and
// channel id, to the request parser, and the client's next request would be
// taken for junk. Until a SETUP through that connection takes the channel
// again, or the connection closes.
//
// The interleaved data of its connections goes through InterleavedOutput:
// a connection that takes none of it for the reclamation time is closed
// too (logged), whatever RTCP reports its client still sends; and the
// answer to a PLAY goes out before any interleaved data that the PLAY
// starts.
//
// Connections that serve no one are bounded, so that no number of clients
// that connect and send nothing, trickle, or vanish without a word can keep
// a viewer out. A connection that holds no session (one set up through it
// and still alive) is closed once it has sent no whole request for
// ConnectionLimits::requestSeconds, or has held no session for
// sessionSeconds (from its connect or the end of its last session). At
// most waitingMost of them are held at once. One whose DESCRIBE or SETUP
// was answered 2xx less than graceSeconds ago is kept (a viewer between its
// requests), at most graceMostPerAddress of one peer address at once (one
// answered beyond them is not). Beyond the bound a newcomer takes the place
// of one that is not kept, of the peer address whose count is highest: its
// connections that are not kept, those of them that gave way lately (a
// count halved every second), and the newcomer if it is of that address.
// So a crowd gives way to itself, from one address or from many that come
// back as fast as they are closed, before it reaches a client of an
// address of its own. Between addresses of one count goes the one whose
// first has waited longest for a request; of an address, the one that has
// waited longest, first among those that never sent a whole request. What
// a connection has sent is read before it is chosen: a request that has
// come is answered (a DESCRIBE answered keeps it, a SETUP that sets up a
// session takes it out of the bounds). When every connection held is kept,
// the newcomer is refused (closed) instead.
// live555's loop watches its sockets with select(), which cannot take a
// descriptor at or above FD_SETSIZE: an accepted connection there is moved
// below, into the place of such a connection that may give way when none
// is free, and refused (closed) when there is none either; with no
// descriptor left at all, a queued connection takes the place of one that
// may give way, or stays queued in the kernel until one is free. These
// closes are resets. A connection that holds a session (a viewer, playing
// or about to) is never closed by these bounds. What was closed is logged
// once a second, counted.
//
// Threads: the thread that drives its environment. Made by createNew (or a
// subclass's), closed with Medium::close.

#include "Logger.h"

#include <RTPInterface.hh>
#include <RTSPServer.hh>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Veltora {

// The bounds on a server's connections that hold no session.
struct RTSPConnectionLimits {
    unsigned requestSeconds = 15; // without a whole request
    unsigned sessionSeconds = 60; // without a session
    unsigned waitingMost = 256;   // held at once
    // Kept after an answered DESCRIBE or SETUP, at most so many of one
    // address at once.
    unsigned graceSeconds = 5;
    unsigned graceMostPerAddress = 16;
};

class ReclaimingRTSPServer : public RTSPServer {
public:
    using ConnectionLimits = RTSPConnectionLimits;

    // As RTSPServer::createNew without access control: null only when
    // neither IPv4 nor IPv6 can listen on `port`. `logger` and `tag` (the
    // start of its lines) name the server in the log.
    static ReclaimingRTSPServer* createNew(UsageEnvironment& env, Port port, unsigned reclamationSeconds,
                                           std::shared_ptr<Logger> logger, const std::string& tag,
                                           ConnectionLimits limits = ConnectionLimits());

protected:
    ReclaimingRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                         unsigned reclamationSeconds, std::shared_ptr<Logger> logger, const std::string& tag,
                         ConnectionLimits limits = ConnectionLimits());
    ~ReclaimingRTSPServer() override;

    ClientConnection* createNewClientConnection(int clientSocket, struct sockaddr_storage const& clientAddr) override;
    ClientSession* createNewClientSession(u_int32_t sessionId) override;

    class Connection : public RTSPClientConnection {
    public:
        Connection(RTSPServer& server, int clientSocket, struct sockaddr_storage const& clientAddr);
        ~Connection() override;
        int outputSocket() const { return fClientOutputSocket; }
        // "127.0.0.1:40132"
        std::string clientAddress() const;
        // As when the client closes it: its sessions' streams stop too.
        void close() { delete this; }
        // Closed with a reset, for a connection that serves no one.
        void reset();

        // Its last answer was a 2xx one.
        bool answeredWell() const;
        // Whether a session set up through it is still alive.
        bool holdsSession();
        // The SETUP of `sessionId` came through it.
        void noteSession(u_int32_t sessionId);
        // Reads what it has sent that waits unread, as live555 reads it when
        // its socket is readable (a whole request is answered); false when
        // nothing waited, its reading pauses for interleaved data that waits
        // for room, or live555's interleaved reader reads it (ended channels
        // kept). It may be gone after.
        bool hearUnread();

        // The interleaved channels that the 200 answer to a SETUP, its last
        // answer, gave the session ("interleaved=0-1"); none for another answer.
        std::vector<unsigned char> channelsAnswered() const;
        // A SETUP through it gave `channels` to a session: kept no longer.
        void takeChannels(const std::vector<unsigned char>& channels);
        // A session's `channels`, which live555 has just let go of: its
        // reader of the connection drops their frames from now on.
        void keepEndedChannels(const std::vector<unsigned char>& channels);

    protected:
        void handleRequestBytes(int newBytesRead) override;
        void handleCmd_DESCRIBE_afterLookup(ServerMediaSession* session) override;

    private:
        friend class ReclaimingRTSPServer;
        // Registers the kept channels with live555's reader of the socket,
        // and has that reader hand the other bytes to requestByte.
        void registerEndedChannels();
        // live555's request byte handler, which also hears the reader of the
        // socket end (0xFE) and puts the kept channels on the next one.
        static void requestByte(void* connection, u_int8_t byte);

        int m_attachedSocket;
        std::string m_peer; // its address without the port: "127.0.0.1"
        // Monotonic clock, us.
        int64_t m_lastRequest;     // its connect, or its last whole request
        bool m_asked = false;      // it has sent a whole request
        int64_t m_sessionlessSince; // its connect, or when it was last seen holding a session
        std::vector<u_int32_t> m_sessions;
        bool* m_gone = nullptr; // set when it is deleted inside handleRequestBytes
        int64_t m_graceEnd = 0;     // kept until then: its last DESCRIBE or SETUP answered 2xx, and the grace
        bool m_waiting = false; // in its peer's list m_list, at m_waitingPlace
        int m_list = 0;         // Peer::NEVER_ASKED, ASKED or KEPT
        std::list<Connection*>::iterator m_waitingPlace;
        // Registered on the kept channels, without a read handler: live555's
        // reader drops the frames of such a channel.
        std::unique_ptr<RTPInterface> m_endedReader;
        std::set<unsigned char> m_endedChannels;
    };

    // A subclass's sessions derive from this one.
    class Session : public RTSPClientSession {
    public:
        Session(RTSPServer& server, u_int32_t sessionId);
        ~Session() override;
        // Whether one of its streams is interleaved in `socket`.
        bool streamsOn(int socket) const;
        // "session 5F3A2B1C of hiProxy"
        std::string describe() const;

    protected:
        void handleCmd_SETUP(RTSPClientConnection* ourClientConnection, char const* urlPreSuffix,
                             char const* urlSuffix, char const* fullRequestStr) override;
        void handleCmd_PLAY(RTSPClientConnection* ourClientConnection, ServerMediaSubsession* subsession,
                            char const* fullRequestStr) override;

    private:
        // The interleaved channels its SETUPs were given, by the id of the
        // connection each came through.
        std::map<u_int32_t, std::vector<unsigned char>> m_channels;
    };

private:
    // Takes what the kernel has queued on the listening socket (live555
    // takes one connection a turn and spins on a failed accept).
    static void incomingConnection(void* server, int mask);
    void acceptOn(int listeningSocket);
    // A connection accepted on `socket`, kept below FD_SETSIZE.
    void take(int socket, struct sockaddr_storage const& address);
    // Closes a connection that holds no session and is not kept, of the
    // peer address of the highest count (`newcomer`, an address, counted
    // with its own): the one that has waited longest for a request, one
    // that never sent a whole request first. What the chosen one sent
    // meanwhile is read first, which may take it out of the bounds (a
    // session set up, or its close read) or keep it instead. False when
    // none may give way.
    bool giveWay(const std::string* newcomer = nullptr);
    Connection* nextToGiveWay(const std::string* newcomer) const;
    // Puts `connection` among the waiting ones: kept while its grace runs
    // and its address has room, otherwise by its last request.
    void wait(Connection* connection);
    void stopWaiting(Connection* connection);
    // Its DESCRIBE or SETUP was answered 2xx: its grace starts.
    void keep(Connection* connection);
    // Those whose grace has ended may give way again.
    void endGraces(int64_t now);
    // Halves the counts of those that gave way lately, once a second.
    void forgetGivenWay(int64_t now);
    // Whether a newcomer is refused (closed): every place is taken by a
    // connection that is kept.
    bool refuse(int socket, struct sockaddr_storage const& address);
    // No descriptor left to accept with: the listening sockets rest a while.
    void pauseAccepting();
    static void resumeAccepting(void* server);
    void watchListeningSockets(bool on);
    // Closes the connections past their bounds, logs what was closed.
    static void sweep(void* server);
    void scheduleSweep();

    // Closes, once the session being reclaimed is gone, the connection
    // whose output socket is `socket`.
    void closeConnectionOf(int socket);
    // The connection `id` took no interleaved data for `seconds`: it is
    // closed, from a task of its own.
    void closeStalled(u_int32_t id, unsigned seconds);
    static void closeConnections(void* server);
    static void releaseOutput(void* socket);
    // "client 127.0.0.1:40132 (session 5F3A2B1C of hiProxy)"
    std::string describe(Connection& connection);

    struct ToClose {
        u_int32_t id;
        unsigned stalledSeconds; // 0: its session was reclaimed
    };
    std::shared_ptr<Logger> m_logger;
    std::string m_tag;
    std::vector<ToClose> m_toClose;
    TaskToken m_closeTask = nullptr;
    ConnectionLimits m_limits;
    // The connections of one peer address that hold no session: those that
    // may give way, longest waiting for a request first, those that never
    // sent a whole request apart from those that did, and those kept, by
    // the end of their grace. One that sets up a session leaves them; the
    // sweep puts it back once its sessions are gone. A peer is listed while
    // it has one.
    struct Peer {
        enum { NEVER_ASKED, ASKED, KEPT };
        std::list<Connection*> lists[3];
        size_t mayGiveWay() const { return lists[NEVER_ASKED].size() + lists[ASKED].size(); }
        size_t count() const { return mayGiveWay() + lists[KEPT].size(); }
    };
    std::unordered_map<std::string, Peer> m_peers;
    size_t m_waitingCount = 0; // over all peers
    size_t m_keptCount = 0;    // over all peers
    // Of each peer address, its connections that gave way lately, halved
    // every second (at m_halvedAt last).
    std::unordered_map<std::string, unsigned> m_gaveWayOf;
    int64_t m_halvedAt = 0;
    TaskToken m_sweepTask = nullptr;
    TaskToken m_resumeTask = nullptr;
    // What the bounds closed since the last sweep, and the last client of each.
    struct Closed {
        unsigned count = 0;
        std::string last;
    };
    Closed m_idle, m_sessionless, m_gaveWay, m_refused, m_refusedKept;
};

} // namespace Veltora
