#pragma once
// The data queue of one received RTP source of an ES relay: it reads the
// source's frames into a fixed frame buffer, lets its codec variant check,
// cut and store them in a ring, and broadcasts every delivered frame, with
// its InfoData record attached, to its listeners as an EventData. After
// every frame it reads it tells the receiving side (RTPNotification), which
// feeds the relay's idle check.
//
// Threads: everything here runs on the relay's reception thread, the only
// thread that drives the queue's live555 environment during a run
// (RTPReceptionThread), except registerListener (the emission thread, when a
// stream source is made for a client; the notifier's mutex orders it with
// the broadcasts) and what a variant documents. Listeners' receive runs on
// the reception thread under the notifier's mutex: they only queue the
// frame. Delivered frames are views of the variant's locked ring and go back
// to it on whichever thread drops them last.
//
// Calling order of a run, on the reception thread: initRTCP, scheduleRTP,
// scheduleDataForwarding, scheduleStats; at its end cancelScheduledTask,
// flushPendingData, then bye (each listener gets one EventBye and the list
// is emptied). Before the first run, armEarlyRead.
//
// Ownership: the reception thread owns its queues (shared pointers), the
// relay and the serving side keep references of their own. A queue holds
// its source wrap strongly, the notification receiver and the error
// listener weakly. Destruction does not unschedule tasks: the reception
// thread cancels them first.

#include "CircularBuffer.h"
#include "CircularMemoryBlock.h"
#include "EventListener.h"
#include "EventNotifier.h"
#include "FaultCounter.h"
#include "RelayTimeBase.h"
#include "InfoData.h"
#include "Logger.h"
#include "MemoryContainer.h"
#include "createObject.h"
#include "Reception/RTPNotification.h"
#include "Reception/RTPSourceWrap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/time.h>

class BasicUsageEnvironment;

namespace Veltora {

class RTPDataQueue : public EventNotifier {
public:
    // Stores the arguments (the notification weakly). `in_basicUsageEnv` and
    // `source` must not be empty (VELTORA_ASSERT). The variant then makes
    // m_frameBuffer and m_circularBuffer.
    RTPDataQueue(std::shared_ptr<RTPNotification> notification, BasicUsageEnvironment* in_basicUsageEnv,
                 std::shared_ptr<RTPSourceWrap> source, const std::string& session, uint32_t relayId,
                 uint32_t sourceIndex, std::shared_ptr<Logger> logger);
    ~RTPDataQueue() override;

    // Looks at every frame read until it returns true once (the H.264 queue
    // waits for its parameter sets); nothing is delivered before. Here: true.
    virtual bool analyzeNextData(std::shared_ptr<MemoryContainer> frame);
    // Cuts, stores and broadcasts one frame (the frame buffer, its size set),
    // then schedules the next read itself (scheduleRTP); a variant that
    // schedules none stops the queue (a buffer error). The frame buffer is
    // read again by the next read: copy what is kept.
    virtual void deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                                 uint32_t durationInMicroseconds) = 0;
    // A frame read but not delivered (forwarding not started, no listener):
    // drop what the variant keeps about the stream if it must. The base
    // schedules the next read.
    virtual void skipNextData() = 0;
    // Wraps the frame in one EventData and broadcasts it.
    virtual void broadcastData(std::shared_ptr<MemoryContainer> frame);
    // Frames are delivered from now on (idempotent).
    virtual void startForwarding();
    // An RTCP sender report of the source arrived.
    virtual void senderReport();
    // Bytes of the ring in use over its capacity.
    virtual float getUsageRatio() = 0;
    // End of a run: delivers what the variant still holds back (the H.264
    // queue's last NAL unit). Here: nothing.
    virtual void flushPendingData();

    // The run's tasks (see the calling order above). cancelScheduledTask
    // also withdraws the read asked for last and the sender-report handler,
    // so that nothing of the queue runs between runs.
    void initRTCP();
    void scheduleRTP();
    void scheduleDataForwarding();
    void scheduleStats();
    void cancelScheduledTask();
    // Only the tasks: for a queue being released, whose source may be
    // closed already.
    void withdrawTasks();
    // Asks the RTP source for the next frame into the frame buffer.
    void getNextFrame();
    // Starts reading before the first run, on the thread that drives the
    // environment then (RTPReceptionThread::init, inside the connection's
    // SETUP chain, before PLAY): RTP inside the RTSP connection is dropped
    // by live555 for a source that is not reading yet, so the stream's first
    // packets (an H.264 stream's only SPS and PPS) would be lost. The first
    // frame waits in the frame buffer, later ones in the source, until the
    // run takes them, in order, once forwarding has started.
    void armEarlyRead();

    // Set by the reception thread to its first listener (the ES manager):
    // the receiver of this queue's buffer error. Reception thread, between
    // runs or at a run's start.
    void setErrorListener(std::weak_ptr<EventListener> listener);

    // Packets lost according to the source's first reception record (highest
    // extended sequence number + 1 - base - received); 0 without a record.
    int getLostPackets() const;
    bool isCurrentlyAwaitingData();
    // With "Veltora.RTPDataQueue.Stats" at DEBUG: the ring's usage.
    void logUsage();

    // live555 tasks and callbacks; the client data is the queue (nothing for
    // null).
    static void clientReadTask(void* clientData);
    static void clientStartTask(void* clientData);
    static void clientSRTask(void* clientData);
    static void queueStatsTask(void* clientData);
    static void frameRead(void* clientData, unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime,
                          unsigned durationInMicroseconds);
    static void frameClose(void* clientData);
    static void earlyFrameRead(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                               timeval presentationTime, unsigned durationInMicroseconds);

    static std::shared_ptr<Logger> loggerStats; // "Veltora.RTPDataQueue.Stats"

    // The time base of the relay's streams, which the serving side's stream
    // sources of every stream of the relay map their times through (on the
    // emission thread). Set by the reception thread when it makes the
    // queues; a queue made alone has its own.
    void setRelayTimeBase(std::shared_ptr<RelayTimeBase> timeBase) { m_timeBase = std::move(timeBase); }
    std::shared_ptr<RelayTimeBase> getRelayTimeBase() const { return m_timeBase; }

protected:
    // Writes `size` bytes into the ring, commits them under `time` (ring
    // time stamp: milliseconds) and takes the block back; empty when the
    // ring refuses (full or in its error state).
    std::shared_ptr<CircularMemoryBlock> storeFrame(const uint8_t* data, uint32_t size, const timeval& time);
    // Attaches `record` (attached object 0) and broadcasts the block; pauses
    // the reception thread 5 ms when no listener is left after it.
    void handOn(const std::shared_ptr<CircularMemoryBlock>& block, std::shared_ptr<InfoData> record);
    // The ring refused a frame: one EventError(text, relay id) to the error
    // listener per run; reading stops (the caller schedules no read). With
    // no live error listener nothing is reported (the text is not logged).
    void reportBufferError(const std::string& text);
    // The audio queues' delivery of one frame of `size` bytes with its filled
    // `record`: stored under the record's presentation time, handed on,
    // counted. False when the ring refused it ("SESSION[<session>]
    // deliverNextData audio <codec>, BUFFER ERROR, STOPPING RELAY" reported).
    bool deliverAudioFrame(const uint8_t* data, uint32_t size, const timeval& ringTime,
                           std::shared_ptr<InfoDataAudio> record, const char* codec);
    // The MPEG audio and AC-3 queues' delivery of one frame, `Header` their
    // codec's header (MPEGAudioHeader, AC3AudioHeader), read from the
    // frame's first bytes and never past its end: the record carries the
    // header's facts when it is valid (duration = samples per frame at the
    // sample rate), zeros otherwise. Logs, counts and schedules the next read
    // as a variant's deliverNextData does.
    template <typename Header>
    void deliverWithHeader(const std::shared_ptr<MemoryContainer>& frame, const timeval& presentationTime,
                           uint32_t durationInMicroseconds, const char* queueName, const char* codec,
                           uint32_t& frameCounter);
    // Makes the variant's fixed frame buffer and its ring, named after the
    // session followed by `ringSuffix` ("-AAC" ...), logging to m_logger.
    void makeBuffers(uint32_t frameBufferSize, const char* ringSuffix, uint32_t ringSize, uint32_t ringMinRoom);
    // DEBUG "SESSION[<session>] <queueName> -> FRAME(<n>) TV_SEC(..) TV_USEC(..) DUR(..) SIZE: <size>".
    void logFrame(const char* queueName, uint64_t frameNumber, const timeval& presentationTime,
                  uint32_t durationInMicroseconds, uint32_t size);
    // "SESSION[<session>]"
    std::string sessionTag() const;
    // The run's forwarding start is scheduled but has not run yet.
    bool forwardingDue() const;

    // Ring time stamp of a presentation time: milliseconds, signed 64-bit.
    static int64_t toMilliseconds(const timeval& time);

    BasicUsageEnvironment* m_basicUsageEnv;
    std::shared_ptr<RTPSourceWrap> m_rtpSource;
    std::weak_ptr<RTPNotification> m_notification;
    std::string m_session;
    uint32_t m_relayId;
    uint32_t m_sourceIndex;
    std::shared_ptr<Logger> m_logger;
    std::shared_ptr<MemoryContainer> m_frameBuffer;    // fixed size; the source writes into it
    std::shared_ptr<CircularBuffer> m_circularBuffer;  // the delivered frames
    bool m_forwarding;
    void* m_readTask;
    void* m_startTask;
    void* m_statsTask;
    std::weak_ptr<EventListener> m_errorListener;
    bool m_errorReported; // this run's buffer error was sent
    bool m_bufferInUse;   // written into the ring since the last skip (H.264)
    std::shared_ptr<RelayTimeBase> m_timeBase = std::make_shared<RelayTimeBase>();
    bool m_frameOnSenderClock = false; // the frame being read has its time on the sender's clock
    bool m_analyzed;      // analyzeNextData returned true once
    bool m_inRun;         // between initRTCP and cancelScheduledTask
    bool m_earlyReading;  // the read of armEarlyRead is outstanding or its frame waits
    bool m_earlyFrameReady; // that frame stands in the frame buffer
    unsigned m_earlySize, m_earlyTruncated;
    timeval m_earlyTime;
    unsigned m_earlyDuration;
    FaultCounter m_dataFaults; // frames dropped whole: cut by a frame buffer too small for them
};

template <typename Header>
void RTPDataQueue::deliverWithHeader(const std::shared_ptr<MemoryContainer>& frame, const timeval& presentationTime,
                                     uint32_t durationInMicroseconds, const char* queueName, const char* codec,
                                     uint32_t& frameCounter)
{
    logFrame(queueName, frameCounter, presentationTime, durationInMicroseconds, frame->getSize());
    const Header header(frame->getData(), frame->getSize());
    auto record = createObject<InfoDataAudio>();
    record->m_presentationTime = presentationTime;
    record->m_frameNumber = frameCounter;
    if (header.m_valid && header.m_sampleRate != 0) {
        record->m_samplingFrequency = header.m_sampleRate;
        record->m_channels = header.m_channels;
        record->m_duration = header.m_samplesPerFrame * 1000000u / header.m_sampleRate;
    }
    if (!deliverAudioFrame(frame->getData(), frame->getSize(), presentationTime, record, codec))
        return;
    ++frameCounter;
    scheduleRTP();
}

} // namespace Veltora
