#pragma once
// The data queue of a received AC-3 source ("AC3"). The RTP source gives
// the payload one frame at a time, its payload header removed, so that each
// frame starts with the codec's own frame header. The queue stores it as it
// is and hands it on with an InfoDataAudio filled from that first header
// (AC3AudioHeader): sampling frequency, channels, duration; zeros when the
// header is not valid (the frame is delivered all the same).
//
// Threads: the reception thread only.

#include "RTPDataQueue.h"

namespace Veltora {

class RTPDataQueueAC3 : public RTPDataQueue {
public:
    static constexpr uint32_t FRAME_BUFFER_SIZE = 4096;
    static constexpr uint32_t RING_SIZE = 0x80000;
    static constexpr uint32_t RING_MIN_ROOM = 0x1000;

    RTPDataQueueAC3(std::shared_ptr<RTPNotification> notification, BasicUsageEnvironment* in_basicUsageEnv,
                    std::shared_ptr<RTPSourceWrap> source, const std::string& session, uint32_t relayId,
                    uint32_t sourceIndex);
    ~RTPDataQueueAC3() override;

    void deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                         uint32_t durationInMicroseconds) override;
    // Drops the frame; the ring and the numbering go on.
    void skipNextData() override;
    float getUsageRatio() override;

    static std::shared_ptr<Logger> logger; // "Veltora.RTPDataQueue.AC3"

protected:
    uint32_t m_frameCounter; // frames handed on; the next one's number
};

} // namespace Veltora
