#pragma once
// The data queue of a received H.264 source ("H264"). The RTP source gives
// one NAL unit per frame, without start code. The queue keeps copies of the
// latest SPS (type 7) and PPS (type 8) for the serving side's H.264 sink:
// from the SDP's sprop-parameter-sets (malformed, truncated or oversized
// ones are logged and ignored) until the stream sends its own. It is ready
// with both; nothing is delivered before it is, or before the stream's
// first parameter set, which is delivered itself. Each
// NAL unit is then handed on as its own frame (a view of the ring) with an
// InfoDataH264 whose duration is the time to the next NAL unit (to the next
// picture's, earlier or later, for the last NAL unit of a picture), so every NAL
// unit waits in the ring until the next one arrives; the last one of a run
// is handed on when the run ends (flushPendingData), with the picture
// duration seen last. The record's frame number counts pictures: NAL units
// of one picture (one presentation time) share it, the next picture has the
// next number. Over the relays' H.264 RTP source the records' times are
// placed by the RTP timestamps, exact, from the source's mapping: a sender
// report that moves the mapping by less than a picture moves no picture
// (the stream keeps the source's RTP timing, and its records keep the
// anchor's time domain), nor does the change to the sender's clock; a
// larger move within the domain (a restart) is followed.
//
// Pictures are told apart by their times, and where the times stand still,
// where the stream itself begins the next access unit: once a picture holds
// a whole frame (a frame picture or two fields, by the SPS), a NAL unit of
// the same time that begins a picture (its first slice, a delimiter, a
// parameter set or SEI: H264::beginsAccessUnit) begins the next one, with
// or without the sender's marker bit (which RFC 6184 lets a receiver take
// as a hint only, and many senders leave unset). The last NAL unit of such
// a picture carries the picture duration seen last, as the end of every
// picture does.
//
// Threads: the reception thread, except isDataDescriptorsReady, getSPS and
// getPPS (any thread, under m_mutex).

#include "H264ParameterSets.h"
#include "RTPDataQueue.h"

#include <mutex>

namespace Veltora {

class RTPDataQueueH264 : public RTPDataQueue {
public:
    static constexpr uint32_t FRAME_BUFFER_SIZE = 0xC0000; // 768 KiB: the largest NAL unit taken
    static constexpr uint32_t RING_SIZE = 0x600000;
    static constexpr uint32_t RING_MIN_ROOM = 0xC0000;

    RTPDataQueueH264(std::shared_ptr<RTPNotification> notification, BasicUsageEnvironment* in_basicUsageEnv,
                     std::shared_ptr<RTPSourceWrap> source, const std::string& session, uint32_t relayId,
                     uint32_t sourceIndex);
    ~RTPDataQueueH264() override;

    // Whether both an SPS and a PPS have been seen (stays true).
    bool isDataDescriptorsReady();
    // Copies of the latest SPS and PPS NAL units (no start code); empty
    // until seen. A newer set with other bytes replaces the copy; a copy
    // handed out is never changed.
    std::shared_ptr<MemoryContainer> getSPS();
    std::shared_ptr<MemoryContainer> getPPS();

    bool analyzeNextData(std::shared_ptr<MemoryContainer> frame) override;
    void deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                         uint32_t durationInMicroseconds) override;
    // Frames not delivered (no listener): the ring and the numbering start
    // again with the next delivered NAL unit; the parameter sets stay.
    void skipNextData() override;
    float getUsageRatio() override;
    void flushPendingData() override;

    static std::shared_ptr<Logger> logger; // "Veltora.RTPDataQueue.H264"

protected:
    // Keeps a copy of an SPS or PPS NAL unit that differs from the one kept.
    void keepParameterSet(const std::shared_ptr<MemoryContainer>& frame);
    // Keeps the pair of a sprop-parameter-sets text, when it is sound.
    void keepSpropParameterSets(const std::string& text);
    // Commits the waiting NAL unit and hands it on with `duration` (us); the
    // next NAL unit has `next` as presentation time, and begins the next
    // picture when that differs or `nextPicture`. False after a buffer error.
    bool handOnPending(const timeval& next, uint32_t duration, bool nextPicture = false);
    // Whether `nal`, of the waiting NAL unit's time, begins the next
    // picture (see above).
    bool beginsNextPicture(const MemoryContainer& nal) const;
    // Counts what `nal` adds to the picture it belongs to.
    void notePictureUnit(const MemoryContainer& nal, bool newPicture);
    void reportH264BufferError();
    // The time a NAL unit of source time `given` is handed on with.
    timeval placedTime(const timeval& given);
    // Keeps `placed` as the time of the picture being read.
    timeval remember(const timeval& placed);

    uint64_t m_frameCounter;       // the picture the waiting NAL unit belongs to
    uint64_t m_nalCounter;         // NAL units handed on since creation or the last skip
    bool m_nalPending;             // a NAL unit waits in the ring for the next one
    bool m_pendingOnSenderClock = false; // the held NAL unit's time is on the sender's clock
    timeval m_lastPresentationTime;
    uint32_t m_lastPictureDuration; // us; the duration given to the last NAL unit of a run
    bool m_anchored = false;          // placement by RTP time: the anchor below is set
    int64_t m_anchorMicros = 0;       // source time of the anchor NAL unit
    int64_t m_anchorRtp = 0;          // its RTP time, extended
    bool m_anchorOnSenderClock = false; // the anchor's time domain
    bool m_placedOnSenderClock = false; // the domain of the time placedTime gave last
    uint32_t m_lastRtpTimestamp = 0;
    timeval m_lastPlaced{0, 0};           // the time placedTime gave last, and its domain
    bool m_lastPlacedOnSenderClock = false;
    int64_t m_rtpExtended = 0;
    unsigned m_pictureFrames = 0;      // frame pictures and fields begun in the picture read
    unsigned m_pictureFields = 0;
    H264::SequenceFacts m_sequence;    // of the latest SPS kept (reception thread)
    std::shared_ptr<MemoryContainer> m_sps;
    std::shared_ptr<MemoryContainer> m_pps;
    std::mutex m_mutex; // guards m_sps and m_pps
};

} // namespace Veltora
