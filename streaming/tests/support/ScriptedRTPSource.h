#pragma once
// A live555 RTP source whose frames a test scripts, and a small live555
// environment driven by the test's own thread: the data queues read it as
// they read a received stream, without a network. Single-threaded: the test
// scripts frames and runs the loop on one thread.

#include <BasicUsageEnvironment.hh>
#include <Groupsock.hh>
#include <RTPSource.hh>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <sys/time.h>
#include <vector>

class ScriptedRTPSource : public RTPSource {
public:
    struct Frame {
        std::vector<uint8_t> bytes;
        timeval time;
        bool marker = false;   // the RTP marker bit of the frame's packet
        uint16_t packet = 0;   // and its sequence number
    };

    static ScriptedRTPSource* createNew(UsageEnvironment& env, Groupsock* groupsock)
    {
        return new ScriptedRTPSource(env, groupsock);
    }

    // Appends a frame; a waiting read gets it at the loop's next turn.
    void push(std::vector<uint8_t> bytes, timeval time, bool marker = false, uint16_t packet = 0)
    {
        m_frames.push_back({std::move(bytes), time, marker, packet});
        if (m_waiting) {
            m_waiting = false;
            scheduleDelivery();
        }
    }
    // Whether the frames' times are on the sender's clock (after its RTCP report).
    void setSynchronized(bool synchronized) { fCurPacketHasBeenSynchronizedUsingRTCP = synchronized; }
    // Once the script is out: close (frameClose) instead of waiting.
    void closeAtEnd() { m_closeAtEnd = true; }
    // A read waits for a frame the script does not have (yet).
    bool waiting() const { return m_waiting; }
    unsigned reads() const { return m_reads; }

    void setPacketReorderingThresholdTime(unsigned) override {}

protected:
    ScriptedRTPSource(UsageEnvironment& env, Groupsock* groupsock) : RTPSource(env, groupsock, 96, 90000)
    {
        fCurPacketMarkerBit = False;
        fCurPacketRTPSeqNum = 0;
        fCurPacketHasBeenSynchronizedUsingRTCP = False;
    }
    ~ScriptedRTPSource() override { envir().taskScheduler().unscheduleDelayedTask(m_delivery); }

    void doGetNextFrame() override
    {
        ++m_reads;
        if (!m_frames.empty()) {
            scheduleDelivery();
        } else if (m_closeAtEnd) {
            handleClosure();
        } else {
            m_waiting = true;
        }
    }
    void doStopGettingFrames() override
    {
        m_waiting = false;
        envir().taskScheduler().unscheduleDelayedTask(m_delivery);
    }

private:
    void scheduleDelivery() { m_delivery = envir().taskScheduler().scheduleDelayedTask(0, deliver, this); }
    static void deliver(void* self)
    {
        auto* source = static_cast<ScriptedRTPSource*>(self);
        source->m_delivery = nullptr;
        Frame frame = std::move(source->m_frames.front());
        source->m_frames.pop_front();
        // As live555's RTP sources do: what does not fit is counted, not copied.
        source->fFrameSize = static_cast<unsigned>(std::min<size_t>(frame.bytes.size(), source->fMaxSize));
        source->fNumTruncatedBytes = static_cast<unsigned>(frame.bytes.size() - source->fFrameSize);
        memcpy(source->fTo, frame.bytes.data(), source->fFrameSize);
        source->fPresentationTime = frame.time;
        source->fCurPacketMarkerBit = frame.marker;
        source->fCurPacketRTPSeqNum = frame.packet;
        source->fDurationInMicroseconds = 0;
        FramedSource::afterGetting(source);
    }

    std::deque<Frame> m_frames;
    bool m_waiting = false;
    bool m_closeAtEnd = false;
    unsigned m_reads = 0;
    TaskToken m_delivery = nullptr;
};

// A scheduler, an environment on it and a scripted source, driven by the
// test's thread.
class ScriptedStream {
public:
    ScriptedStream()
    {
        m_scheduler = BasicTaskScheduler::createNew(10000);
        m_env = BasicUsageEnvironment::createNew(*m_scheduler);
        sockaddr_storage address {};
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_groupsock = std::make_unique<Groupsock>(*m_env, address, Port(0), 1);
        m_source = ScriptedRTPSource::createNew(*m_env, m_groupsock.get());
    }
    ~ScriptedStream()
    {
        Medium::close(m_source);
        m_groupsock.reset();
        m_env->reclaim();
        delete m_scheduler;
    }

    BasicUsageEnvironment* env() { return m_env; }
    ScriptedRTPSource& source() { return *m_source; }

    // Runs the loop until the source waits for a frame the script lacks (or
    // has closed) and nothing more is due, at most `limitMs`.
    void runUntilIdle(unsigned limitMs = 5000)
    {
        m_watch = 0;
        m_deadline = now() + limitMs * 1000LL;
        m_check = m_scheduler->scheduleDelayedTask(1000, check, this);
        m_scheduler->doEventLoop(&m_watch);
        m_scheduler->unscheduleDelayedTask(m_check);
    }

private:
    static int64_t now()
    {
        timeval t;
        gettimeofday(&t, nullptr);
        return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
    }
    static void check(void* self)
    {
        auto* stream = static_cast<ScriptedStream*>(self);
        stream->m_check = nullptr;
        // Waiting for a frame the script lacks, or no longer asking at all
        // (the reader stopped): no new read since the last check.
        const unsigned reads = stream->m_source->reads();
        const bool idle = stream->m_source->waiting() ||
                          (reads == stream->m_lastReads && !stream->m_source->isCurrentlyAwaitingData());
        stream->m_lastReads = reads;
        if ((idle && ++stream->m_idleChecks > 3) || now() > stream->m_deadline) {
            stream->m_idleChecks = 0;
            stream->m_watch = 1;
            return;
        }
        if (!idle)
            stream->m_idleChecks = 0;
        stream->m_check = stream->m_scheduler->scheduleDelayedTask(1000, check, self);
    }

    TaskScheduler* m_scheduler;
    BasicUsageEnvironment* m_env;
    std::unique_ptr<Groupsock> m_groupsock;
    ScriptedRTPSource* m_source;
    EventLoopWatchVariable m_watch{0};
    TaskToken m_check = nullptr;
    int64_t m_deadline = 0;
    unsigned m_idleChecks = 0;
    unsigned m_lastReads = 0;
};
