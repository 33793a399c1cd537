#pragma once
// RTP and RTCP interleaved in RTSP connections (RFC 2326, 10.12): what the
// library's RTPInterface::sendDataOverTCP does with each piece live555 hands
// it, so that no client's socket holds up the loop that serves the others.
//
// live555 hands each packet as two pieces, the 4-byte '$' header and the
// packet. The header is kept until its packet comes, and the two go out as
// one frame in one non-blocking write. What a full socket does not take:
//  - a frame written in part keeps its remainder for its socket, written as
//    soon as the socket takes data again; the socket's later frames are
//    dropped until then, so no frame is ever cut and followed by the next.
//    An attached socket (an RTSP server's connection) is watched for room
//    meanwhile and its reading pauses, so that no RTSP response can land
//    inside the frame; another socket finishes its frame at its next send;
//  - a frame the socket does not take at all is dropped, whole.
// A channel that lost a frame resumes where its client can decode again:
// H.264 at the first slice of an IDR picture, with the parameter sets that
// came right before it; an MPEG-2 TS at an RTP packet in which H.264 video
// begins with parameter sets or an IDR picture; MPEG audio at the start of a
// frame; other audio after the packet that ended a frame (its marker); RTCP
// and other payloads at once. A channel that finds no such point within
// RESUME_LIMIT_US resumes anyway.
// An attached socket that takes nothing for its liveness limit while it has
// data to take is reported, once, to its server, which closes it.
//
// Only the socket's own client loses anything: the UDP destinations of the
// same packets are sent before (live555), and no call waits on a socket.
//
// Threads: every call for a socket comes from the thread of the loop that
// owns it (the emission thread, the TS streaming thread, a relay's
// reception thread for its RTCP); one mutex guards the records of all
// sockets. The callbacks given to attach run on that thread, outside the
// mutex.

#include <Media.hh>
#include <UsageEnvironment.hh>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace Veltora {

class InterleavedOutput {
public:
    // Frames kept for a socket while its answer to PLAY goes out, at most
    // (bytes); beyond, its frames are dropped as for a full socket.
    static constexpr size_t HOLD_LIMIT = 256 * 1024;
    // A channel waiting for a point to resume at resumes anyway after this (us).
    static constexpr int64_t RESUME_LIMIT_US = 10000000;

    static InterleavedOutput& instance();

    // One piece of an interleaved frame for `socket` (the replaced
    // sendDataOverTCP, without TLS): `packet` false for the '$' header,
    // true for the packet that follows it. `owner` is the RTPInterface's
    // owner (an RTPSink or an RTCPInstance): it tells the payload. True when
    // the piece was taken (sent, or kept to be sent); false when its frame
    // was dropped or the socket failed.
    bool send(UsageEnvironment& env, Medium* owner, int socket, const uint8_t* data, unsigned size, bool packet);

    // An RTSP server's connection socket, from its creation: watched for
    // room while a frame waits, and reported through `stalled(seconds)` once
    // it has taken nothing for `limitUs` while it had data to take. Called
    // from a send or a watch, `stalled` must not close the socket at once
    // (schedule it).
    void attach(int socket, UsageEnvironment& env, int64_t limitUs, std::function<void(unsigned)> stalled);
    // Before the socket closes: the watch ends, whatever waits is dropped.
    void detach(int socket);

    // Frames for `socket` wait (whole, in order) until releaseOutput, which
    // writes what the socket takes: a PLAY's answer goes out first.
    void holdOutput(int socket);
    void releaseOutput(int socket);

    // What became of a socket's frames (tests, log lines).
    struct State {
        uint64_t dropped = 0;      // frames dropped, whole
        size_t waitingBytes = 0;   // bytes of frames taken but not yet written
        bool refusing = false;     // it takes nothing since the last frame it refused
        int64_t refusingUs = 0;    // ... since this long
        unsigned resuming = 0;     // channels that wait for a point to resume at
        bool broken = false;       // a write failed: it takes nothing more
    };
    State state(int socket);

private:
    enum class Payload { OTHER, H264, MP2T, MPA, FRAMED_AUDIO };

    struct Channel {
        bool waiting = false;     // lost a frame: waits for a point to resume at
        bool atFrameStart = false; // the last packet seen ended a frame
        int64_t waitingSince = 0;
        std::vector<uint8_t> lead; // frames that go out before the picture that resumes
    };

    struct Socket {
        ino_t inode = 0; // the socket's identity: its number is reused once it closes
        UsageEnvironment* env = nullptr;
        std::vector<uint8_t> pending; // whole frames taken, not yet written
        size_t written = 0;           // bytes of `pending` written
        bool holding = false;
        bool broken = false;          // a write failed: the socket takes nothing more
        bool watched = false;         // held for writing on its loop
        bool attached = false;
        int64_t limitUs = 0;
        std::function<void(unsigned)> stalled;
        bool stallReported = false;
        int64_t refusingSince = 0;    // 0: it took the last frame
        uint64_t dropped = 0;
        std::map<uint8_t, Channel> channels;
    };

    InterleavedOutput() = default;

    bool sendFrame(UsageEnvironment& env, Medium* owner, int socket, const uint8_t* header,
                   const uint8_t* packet, unsigned size);
    // The record of `socket`, null when it has none or the one it has is of
    // a socket closed since (then dropped).
    Socket* find(int socket);
    Socket& make(int socket, UsageEnvironment& env);
    // Writes what the socket takes of `pending`; false when it failed.
    bool flush(int socket, Socket& s, int64_t now);
    void progress(Socket& s);
    // The socket refused a frame; `report` gets the stall callback when due.
    void refuse(Socket& s, int64_t now, std::function<void()>& report);
    void watch(int socket, Socket& s);
    void unwatch(int socket, Socket& s);
    void writable(int socket);
    // Drops a frame of `channel` for a full socket.
    void drop(Socket& s, Channel& channel, Payload payload, const uint8_t* packet, unsigned size, int64_t now,
              std::function<void()>& report);
    static Payload payloadOf(Medium* owner);
    static int64_t nowUs();

    std::mutex m_mutex;
    std::unordered_map<int, Socket> m_sockets;
};

} // namespace Veltora
