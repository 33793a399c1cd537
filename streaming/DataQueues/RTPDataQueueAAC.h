#pragma once
// The data queue of a received AAC source ("MPEG4-GENERIC"). The RTP source
// gives one AAC access unit per frame, its AU headers removed; the queue
// stores it as it is and hands it on with an InfoDataAudio whose sampling
// frequency and channel count come from the stream's AudioSpecificConfig
// (the SDP's fmtp config) when it has one, else from the RTP clock rate and
// 2 channels; the duration is that of 1024 samples. The AAC stream sources
// put an ADTS header built from the record in front of each frame.
//
// Threads: the reception thread only.

#include "RTPDataQueue.h"

namespace Veltora {

class RTPDataQueueAAC : public RTPDataQueue {
public:
    static constexpr uint32_t FRAME_BUFFER_SIZE = 4096;
    static constexpr uint32_t RING_SIZE = 0x80000;
    static constexpr uint32_t RING_MIN_ROOM = 0x1000;

    // A source wrap that is no RTPSourceWrapADTS is logged ("] RTPDataQueueAAC
    // -> Invalid source wrap for AAC") and gives sampling rate 0 (duration 0).
    RTPDataQueueAAC(std::shared_ptr<RTPNotification> notification, BasicUsageEnvironment* in_basicUsageEnv,
                    std::shared_ptr<RTPSourceWrap> source, const std::string& session, uint32_t relayId,
                    uint32_t sourceIndex);
    ~RTPDataQueueAAC() override;

    void deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                         uint32_t durationInMicroseconds) override;
    // Drops the frame; the ring and the numbering go on.
    void skipNextData() override;
    float getUsageRatio() override;

    static std::shared_ptr<Logger> logger; // "Veltora.RTPDataQueue.AAC"

protected:
    uint32_t m_frameCounter; // frames handed on; the next one's number
    uint32_t m_samplingRate; // Hz
    uint32_t m_channels;
};

} // namespace Veltora
