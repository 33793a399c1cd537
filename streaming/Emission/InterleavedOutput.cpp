#include "InterleavedOutput.h"

#include "WakeableScheduler.h"

#include <RTCP.hh>
#include <RTPSink.hh>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

namespace Veltora {

namespace {

const unsigned HEADER_SIZE = 4;

// The live555 header piece of the frame being handed over on this thread:
// its packet follows at once, on the same thread, for the same socket.
thread_local struct {
    int socket = -1;
    uint8_t bytes[HEADER_SIZE] = {0, 0, 0, 0};
} t_header;

ino_t inodeOf(int socket)
{
    struct stat status;
    return fstat(socket, &status) == 0 ? status.st_ino : 0;
}

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool hasRoom(int socket)
{
    pollfd room{socket, POLLOUT, 0};
    return poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0;
}

// The parts of an RTP packet the resumption looks at.
struct Rtp {
    bool valid = false;
    bool marker = false;
    const uint8_t* payload = nullptr;
    unsigned length = 0;
};

Rtp rtpOf(const uint8_t* packet, unsigned size)
{
    Rtp rtp;
    if (size < 12 || (packet[0] >> 6) != 2)
        return rtp;
    unsigned offset = 12 + 4 * (packet[0] & 0x0F);
    if ((packet[0] & 0x10) != 0) {
        if (size < offset + 4)
            return rtp;
        offset += 4 + 4 * ((packet[offset + 2] << 8) | packet[offset + 3]);
    }
    const unsigned padding = (packet[0] & 0x20) != 0 ? packet[size - 1] : 0;
    if (offset + padding > size)
        return rtp;
    rtp.valid = true;
    rtp.marker = (packet[1] & 0x80) != 0;
    rtp.payload = packet + offset;
    rtp.length = size - offset - padding;
    return rtp;
}

// Where a packet stands for a client that resumes after a loss.
enum class Point {
    SKIP,    // nothing to resume at: dropped
    LEAD,    // may begin what resumes (H.264 parameter sets): kept aside
    PREFIX,  // belongs to what resumes once a lead began (SEI, access unit delimiter)
    RESUME,  // the client can decode from here
};

// H.264 over RTP (RFC 6184) as live555 packs it: single NAL units, FU-A,
// STAP-A. An IDR picture resumes at its first slice (first_mb_in_slice 0:
// the slice header's first bit is 1).
Point h264Point(const Rtp& rtp)
{
    const uint8_t* p = rtp.payload;
    const unsigned n = rtp.length;
    if (n < 2)
        return Point::SKIP;
    const unsigned type = p[0] & 0x1F;
    unsigned nal = 0;
    uint8_t first = 0;
    if (type >= 1 && type <= 23) {
        nal = type;
        first = p[1];
    } else if (type == 24) { // STAP-A: the first aggregated unit decides
        if (n < 5)
            return Point::SKIP;
        nal = p[3] & 0x1F;
        first = p[4];
    } else if (type == 28) { // FU-A: only its start fragment begins a NAL unit
        if (n < 3 || (p[1] & 0x80) == 0)
            return Point::SKIP;
        nal = p[1] & 0x1F;
        first = p[2];
    } else {
        return Point::SKIP;
    }
    if (nal == 7 || nal == 8)
        return Point::LEAD;
    if (nal == 6 || nal == 9)
        return Point::PREFIX;
    if (nal == 5 && (first & 0x80) != 0)
        return Point::RESUME;
    return Point::SKIP;
}

// MPEG-2 TS over RTP: resumes at a packet in which a video PES (stream id
// 0xE0-0xEF) begins with H.264 parameter sets or an IDR slice first.
Point mp2tPoint(const Rtp& rtp)
{
    const unsigned TS = 188;
    for (unsigned at = 0; at + TS <= rtp.length; at += TS) {
        const uint8_t* ts = rtp.payload + at;
        if (ts[0] != 0x47 || (ts[1] & 0x40) == 0)
            continue;
        const unsigned control = (ts[3] >> 4) & 3;
        if (control == 0 || control == 2)
            continue;
        unsigned pos = 4;
        if (control == 3)
            pos += 1 + ts[4];
        if (pos + 9 > TS || ts[pos] != 0 || ts[pos + 1] != 0 || ts[pos + 2] != 1 || (ts[pos + 3] & 0xF0) != 0xE0)
            continue;
        for (unsigned i = pos + 9 + ts[pos + 8]; i + 4 < TS; ++i) {
            if (ts[i] != 0 || ts[i + 1] != 0 || ts[i + 2] != 1)
                continue;
            const unsigned nal = ts[i + 3] & 0x1F;
            if (nal == 7 || (nal == 5 && (ts[i + 4] & 0x80) != 0))
                return Point::RESUME;
            if (nal == 1 || nal == 5)
                break; // a picture that does not begin the stream again
        }
    }
    return Point::SKIP;
}

} // namespace

InterleavedOutput& InterleavedOutput::instance()
{
    static InterleavedOutput* output = new InterleavedOutput(); // lives until the process ends
    return *output;
}

int64_t InterleavedOutput::nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

InterleavedOutput::Payload InterleavedOutput::payloadOf(Medium* owner)
{
    auto* sink = dynamic_cast<RTPSink*>(owner);
    if (sink == nullptr)
        return Payload::OTHER; // RTCP
    const char* name = sink->rtpPayloadFormatName();
    if (name == nullptr)
        return Payload::OTHER;
    if (strcasecmp(name, "H264") == 0)
        return Payload::H264;
    if (strcasecmp(name, "MP2T") == 0)
        return Payload::MP2T;
    if (strcasecmp(name, "MPA") == 0)
        return Payload::MPA;
    if (strcasecmp(name, "MPEG4-GENERIC") == 0 || strcasecmp(name, "AC3") == 0)
        return Payload::FRAMED_AUDIO;
    return Payload::OTHER;
}

bool InterleavedOutput::send(UsageEnvironment& env, Medium* owner, int socket, const uint8_t* data, unsigned size,
                             bool packet)
{
    if (!packet && size == HEADER_SIZE) {
        t_header.socket = socket;
        memcpy(t_header.bytes, data, HEADER_SIZE);
        return true;
    }
    if (packet && t_header.socket == socket) {
        t_header.socket = -1;
        return sendFrame(env, owner, socket, t_header.bytes, data, size);
    }
    // Not the pair live555 hands over: the piece goes out on its own, whole
    // or not at all.
    return sendFrame(env, owner, socket, nullptr, data, size);
}

InterleavedOutput::Socket* InterleavedOutput::find(int socket)
{
    auto it = m_sockets.find(socket);
    if (it == m_sockets.end())
        return nullptr;
    // An attached socket leaves the books before it closes; any other may
    // have closed since, and its number been given to another.
    if (!it->second.attached && inodeOf(socket) != it->second.inode) {
        m_sockets.erase(it);
        return nullptr;
    }
    return &it->second;
}

InterleavedOutput::Socket& InterleavedOutput::make(int socket, UsageEnvironment& env)
{
    Socket& s = m_sockets[socket];
    unwatch(socket, s);
    s = Socket();
    s.inode = inodeOf(socket);
    s.env = &env;
    return s;
}

bool InterleavedOutput::flush(int socket, Socket& s, int64_t)
{
    while (s.written < s.pending.size()) {
        const ssize_t n = ::send(socket, s.pending.data() + s.written, s.pending.size() - s.written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s.written += static_cast<size_t>(n);
            progress(s);
            continue;
        }
        if (n < 0 && wouldBlock())
            return true;
        // The connection failed: its reader learns it from the socket.
        s.broken = true;
        s.pending.clear();
        s.written = 0;
        return false;
    }
    s.pending.clear();
    s.written = 0;
    return true;
}

void InterleavedOutput::progress(Socket& s)
{
    s.refusingSince = 0;
    s.stallReported = false;
}

void InterleavedOutput::refuse(Socket& s, int64_t now, std::function<void()>& report)
{
    if (s.refusingSince == 0)
        s.refusingSince = now;
    if (s.attached && s.stalled && s.limitUs > 0 && !s.stallReported && now - s.refusingSince >= s.limitUs) {
        s.stallReported = true;
        const unsigned seconds = static_cast<unsigned>((now - s.refusingSince + 500000) / 1000000);
        std::function<void(unsigned)> stalled = s.stalled;
        report = [stalled, seconds] { stalled(seconds); };
    }
}

void InterleavedOutput::watch(int socket, Socket& s)
{
    if (s.watched || !s.attached || s.env == nullptr)
        return;
    WakeableScheduler* scheduler = WakeableScheduler::of(s.env->taskScheduler());
    if (scheduler == nullptr)
        return; // its next frame finishes it
    s.watched = true;
    scheduler->holdForWriting(socket, [this, socket] { writable(socket); });
}

void InterleavedOutput::unwatch(int socket, Socket& s)
{
    if (!s.watched)
        return;
    s.watched = false;
    if (WakeableScheduler* scheduler = WakeableScheduler::of(s.env->taskScheduler()))
        scheduler->releaseForWriting(socket);
}

void InterleavedOutput::writable(int socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sockets.find(socket);
    if (it == m_sockets.end())
        return;
    Socket& s = it->second;
    if (s.holding)
        return;
    flush(socket, s, nowUs());
    if (s.pending.empty())
        unwatch(socket, s);
}

void InterleavedOutput::drop(Socket& s, Channel& channel, Payload payload, const uint8_t* packet, unsigned size,
                             int64_t now, std::function<void()>& report)
{
    ++s.dropped;
    refuse(s, now, report);
    if (channel.waiting || payload == Payload::OTHER)
        return;
    channel.waiting = true;
    channel.waitingSince = now;
    channel.lead.clear();
    const Rtp rtp = rtpOf(packet, size);
    channel.atFrameStart = rtp.valid && rtp.marker;
}

bool InterleavedOutput::sendFrame(UsageEnvironment& env, Medium* owner, int socket, const uint8_t* header,
                                  const uint8_t* packet, unsigned size)
{
    const unsigned headerSize = header != nullptr ? HEADER_SIZE : 0;
    const size_t total = headerSize + size;
    std::function<void()> report;
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Socket* s = find(socket);
        if (s == nullptr || (s->pending.empty() && !s->holding && !s->broken && s->refusingSince == 0 &&
                             std::none_of(s->channels.begin(), s->channels.end(),
                                          [](const auto& c) { return c.second.waiting; }))) {
            // The usual case, a client that takes what it is sent: one write.
            iovec parts[2] = {{const_cast<uint8_t*>(header), headerSize}, {const_cast<uint8_t*>(packet), size}};
            msghdr message{};
            message.msg_iov = header != nullptr ? parts : parts + 1;
            message.msg_iovlen = header != nullptr ? 2 : 1;
            const ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 && static_cast<size_t>(n) == total)
                return true;
            if (n < 0 && !wouldBlock())
                return false; // the connection failed: its reader learns it from the socket
            if (s == nullptr)
                s = &make(socket, env);
            const int64_t now = nowUs();
            if (n > 0) {
                // Taken in part: the rest is written before anything else.
                s->pending.assign(header, header + headerSize);
                s->pending.insert(s->pending.end(), packet, packet + size);
                s->written = static_cast<size_t>(n);
                progress(*s);
                watch(socket, *s);
                return true;
            }
            Channel& channel = s->channels[header != nullptr ? header[1] : 0xFF];
            drop(*s, channel, payloadOf(owner), packet, size, now, report);
        } else {
            const int64_t now = nowUs();
            if (s->broken)
                return false;
            // What waits for a PLAY's answer stays until it is out.
            if (!s->holding && !flush(socket, *s, now)) {
                unwatch(socket, *s);
                return false;
            }
            Channel& channel = s->channels[header != nullptr ? header[1] : 0xFF];
            const Payload payload = payloadOf(owner);
            bool go = true;
            if (channel.waiting) {
                const Rtp rtp = rtpOf(packet, size);
                Point point = Point::SKIP;
                if (!rtp.valid)
                    point = Point::SKIP;
                else if (payload == Payload::H264)
                    point = h264Point(rtp);
                else if (payload == Payload::MP2T)
                    point = mp2tPoint(rtp);
                else if (payload == Payload::MPA)
                    point = rtp.length >= 4 && rtp.payload[2] == 0 && rtp.payload[3] == 0 ? Point::RESUME
                                                                                          : Point::SKIP;
                else
                    point = channel.atFrameStart ? Point::RESUME : Point::SKIP;
                if (point != Point::RESUME && now - channel.waitingSince >= RESUME_LIMIT_US)
                    point = Point::RESUME;
                channel.atFrameStart = rtp.valid && rtp.marker;
                if (point == Point::LEAD || (point == Point::PREFIX && !channel.lead.empty())) {
                    if (channel.lead.size() + HEADER_SIZE + size <= 64 * 1024) {
                        channel.lead.insert(channel.lead.end(), header, header + headerSize);
                        channel.lead.insert(channel.lead.end(), packet, packet + size);
                    }
                    ++s->dropped;
                    go = false;
                } else if (point != Point::RESUME) {
                    channel.lead.clear();
                    ++s->dropped;
                    go = false;
                }
            }
            if (go && s->holding) {
                // Waits for the PLAY's answer, whole, in order.
                if (s->pending.size() + channel.lead.size() + total <= HOLD_LIMIT) {
                    s->pending.insert(s->pending.end(), channel.lead.begin(), channel.lead.end());
                    s->pending.insert(s->pending.end(), header, header + headerSize);
                    s->pending.insert(s->pending.end(), packet, packet + size);
                    channel.lead.clear();
                    channel.waiting = false;
                    taken = true;
                } else {
                    drop(*s, channel, payload, packet, size, now, report);
                }
            } else if (go && !s->pending.empty()) {
                // The frame before is still being written.
                channel.lead.clear();
                drop(*s, channel, payload, packet, size, now, report);
            } else if (go) {
                s->pending.assign(channel.lead.begin(), channel.lead.end());
                s->pending.insert(s->pending.end(), header, header + headerSize);
                s->pending.insert(s->pending.end(), packet, packet + size);
                s->written = 0;
                channel.lead.clear();
                if (!flush(socket, *s, now)) {
                    unwatch(socket, *s);
                    return false;
                }
                if (s->written == 0 && !s->pending.empty()) {
                    // Not a byte taken: nothing was begun, the frame is dropped.
                    s->pending.clear();
                    drop(*s, channel, payload, packet, size, now, report);
                } else {
                    channel.waiting = false;
                    taken = true;
                    if (!s->pending.empty())
                        watch(socket, *s);
                }
            } else if (s->pending.empty() && hasRoom(socket)) {
                // Passed over while it waits to resume, by a socket that
                // takes data: it is not the one holding back.
                progress(*s);
            } else {
                refuse(*s, now, report);
            }
            if (s->pending.empty() && !s->holding)
                unwatch(socket, *s);
        }
    }
    if (report)
        report();
    return taken;
}

void InterleavedOutput::attach(int socket, UsageEnvironment& env, int64_t limitUs,
                               std::function<void(unsigned)> stalled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Socket& s = make(socket, env);
    s.attached = true;
    s.limitUs = limitUs;
    s.stalled = std::move(stalled);
}

void InterleavedOutput::detach(int socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sockets.find(socket);
    if (it == m_sockets.end())
        return;
    unwatch(socket, it->second);
    m_sockets.erase(it);
}

void InterleavedOutput::holdOutput(int socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Socket* s = find(socket))
        s->holding = true;
}

void InterleavedOutput::releaseOutput(int socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Socket* s = find(socket);
    if (s == nullptr || !s->holding)
        return;
    s->holding = false;
    if (!flush(socket, *s, nowUs()) || s->pending.empty())
        unwatch(socket, *s);
    else
        watch(socket, *s);
}

InterleavedOutput::State InterleavedOutput::state(int socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    State state;
    Socket* s = find(socket);
    if (s == nullptr)
        return state;
    state.dropped = s->dropped;
    state.broken = s->broken;
    state.waitingBytes = s->pending.size() - s->written;
    state.refusing = s->refusingSince != 0;
    state.refusingUs = s->refusingSince != 0 ? nowUs() - s->refusingSince : 0;
    for (const auto& channel : s->channels)
        state.resuming += channel.second.waiting ? 1 : 0;
    return state;
}

} // namespace Veltora
