#pragma once
// The codec processor's RTSP server, as the card's encoder application
// serves it: the sessions "hiProxy" (main stream) and "loProxy" (proxy
// stream), each H.264 video followed by one audio stream, on the codec's
// address (host "codec", 127.0.0.2) and port 554. Streams are live: looping
// fixtures paced at the media rate, one source shared by every client.
//
// The control seam (what the codec's pcode link and reset do on the card):
// a stream can be turned off (its session disappears; its clients get RTCP
// BYE and the connection closes) and on again, and paused (it stays
// described and set up but sends nothing) and resumed.
//
// Threads: the server runs its own live555 event loop on a thread of its
// own. Every public operation may be called from any thread; start and stop
// block until the loop has started or ended, the others return at once and
// take effect on the loop within a few milliseconds.
//
// live555 binds the server's sockets to its global ReceivingInterfaceAddr:
// the server sets it, so one process holds one server and no other live555
// client or server.

#include "codecMedia.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace codecsim {

struct ServerOptions {
    std::string address = "127.0.0.2";
    unsigned port = 554;
    std::string mediaDirectory;          // the fixtures (tests/media/make-fixtures.sh)
    VideoKind video = VideoKind::PLAIN;  // H.264 of both streams
    AudioKind hiAudio = AudioKind::AAC;  // audio of "hiProxy"
    AudioKind loAudio = AudioKind::AAC;  // audio of "loProxy"
    bool once = false;                   // play the fixtures once, then end the streams (RTCP BYE)
    bool streamsOn = true;               // both streams on at start (the codec firmware starts them off)
};

class CodecRtspServer {
public:
    static constexpr const char* HI_STREAM = "hiProxy";
    static constexpr const char* LO_STREAM = "loProxy";

    CodecRtspServer();
    ~CodecRtspServer(); // stop()

    // Loads the fixtures, binds the port and starts the loop with both
    // streams on (off when options.streamsOn is false). False with `error` set when a fixture is missing or the
    // port cannot be bound.
    bool start(const ServerOptions& options, std::string& error);
    // Ends the loop: every client loses its connection. Idempotent.
    void stop();

    // The control seam; false for a name other than the two streams.
    bool setStreamEnabled(const std::string& name, bool enabled);
    bool setStreamPaused(const std::string& name, bool paused);

    // "rtsp://<address>:<port>/<name>" (the port left out when 554).
    std::string url(const std::string& name) const;

private:
    struct Stream;
    struct Loop;

    int streamIndex(const std::string& name) const;
    void run(std::shared_ptr<Loop> loop);
    // On the loop: brings every stream's session in line with its flag.
    static void applyControl(void* self);
    // On the loop: drops a turned-off stream's session and its clients.
    static void removeSession(void* stream);

    ServerOptions m_options;
    std::unique_ptr<Fixtures> m_fixtures;
    std::array<std::unique_ptr<Stream>, 2> m_streams;
    std::shared_ptr<Loop> m_loop;
    std::thread m_thread;
    std::mutex m_controlMutex; // triggerEvent is called from one thread at a time
};

} // namespace codecsim
