#pragma once
// flowhost's HTTP interface over the streaming library: each call of the
// card firmware's streaming-service client becomes one StreamingControl
// operation, in the library's host order (POST /server creates the manager
// and inits it, PUT /server starts or stops its server, the relay calls
// follow, DELETE /server kills the manager and drops it).
//
//   GET    /server/protocolVersion            "1.0_<process id>"
//   GET    /server                            "mode=ts|es", with "&rtspPort=<port>" while
//                                             a server exists (where ES mode serves the relays)
//   POST   /server                            rtspPort, rxProt, txProt, hiLatency
//   PUT    /server                            state=start|stop
//   DELETE /server                            (2xx also when there is none)
//   POST   /server/relays                     relayName, rtspLink
//   PUT    /server/relays/<name>              state=start|stop
//   DELETE /server/relays/<name>
//   GET    /server/relays/<name>              the state text (RELAY_STATE_INVALID
//                                             for an unknown relay or no server)
//   POST   /server/relays/<name>/destinationIPs  multicastAddr, multicastPort
//   PUT    /server/relays/<name>/muxMode      muxMode, muxRate
//
// Bodies are form fields ("a=1&b=2", percent-encoding understood; a field
// given twice is malformed). Answers are text: 200 "OK" (or the asked
// value) on success; 400 for a malformed call (the text names the field and
// what it must be); 404 for an unknown path, for a call that needs a server
// when there is none, and for an unknown relay (with the manager's text);
// 405 for a method the path does not take; 409 for POST /server while a
// server exists; 503 for a relay beyond the server's relay limit; 500 with
// the manager's reason when the library refused otherwise or did not
// answer. The reason is the call's own (StreamingControl::callError), never
// that of another call the manager refused at the same time.
//
// Threads: handle() from any number of connection threads at once. Calls
// on one manager run concurrently (the manager serialises them on its
// streaming thread); creating and killing the manager is serialised by
// m_lifecycle, and a relay call that races with DELETE /server keeps the
// manager it started with alive until it returns.

#include "httpServer.h"

#include "Management/StreamingControl.h"

#include <memory>
#include <mutex>
#include <string>

namespace flowhost {

class Service {
public:
    // TS: a StreamingManagerForTS per POST /server; ES: a
    // StreamingManagerForES (whose setRelayMuxMode always refuses: a mux
    // mode for a known relay is then answered 200 and has no effect).
    enum class Mode { TS, ES };
    static constexpr unsigned DEFAULT_MAX_RELAYS = 64;
    // `maxRelays`: the relays a server holds at most (an ES relay that is
    // removed counts until its stop has ended: it holds two threads until
    // then); POST /server/relays beyond is answered 503.
    explicit Service(Mode mode = Mode::TS, unsigned maxRelays = DEFAULT_MAX_RELAYS);
    // Kills the manager, if one exists.
    ~Service();

    HttpResponse handle(const HttpRequest& request);

    // Kills the manager, if any (DELETE /server and the stop signals).
    void shutdown();

private:
    std::shared_ptr<Veltora::StreamingControl> manager();
    HttpResponse route(const HttpRequest& request);

    HttpResponse describeServer();
    HttpResponse createServer(const std::string& body);
    HttpResponse changeServer(const std::string& body);
    HttpResponse deleteServer();
    HttpResponse addRelay(const std::string& body);
    HttpResponse relayCall(const std::string& method, const std::string& name, const std::string& rest,
                           const std::string& body);

    // The relays the manager holds now.
    unsigned relaysHeld(const std::shared_ptr<Veltora::StreamingControl>& manager) const;

    Mode m_mode;
    unsigned m_maxRelays;
    std::mutex m_adding;    // serialises POST /server/relays: the count and the add
    std::mutex m_lifecycle; // serialises POST, PUT and DELETE of /server
    std::mutex m_mutex;     // guards m_manager and m_rtspPort
    std::shared_ptr<Veltora::StreamingControl> m_manager;
    uint32_t m_rtspPort = 0; // the server's RTSP port, as POST /server gave it
};

} // namespace flowhost
