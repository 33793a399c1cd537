#pragma once
// The data queue of a received L16 source ("L16"). On this card an L16
// stream carries AC-3 in its samples (IEC 61937 bursts): the queue feeds
// each forwarded payload to its L16ToAC3Converter, which finds the AC-3 sync
// word and assembles one AC-3 frame over as many payloads as it takes, and
// hands on each completed AC-3 frame (not PCM) with an InfoDataAudio from
// the frame's AC-3 header. The record's time is that of the payload in which
// the frame's sync word was found; the frame's ring time stamp that of the
// payload that completed it; its duration stays 0.
//
// A false sync word in the PCM (a header that does not parse) is no frame:
// the converter searches on, and a completed frame without bytes is never
// stored, so it cannot turn the ring to its error state.
//
// Threads: the reception thread only (the converter needs no lock).

#include "RTPDataQueue.h"
#include "Tools/L16ToAC3Converter.h"

#include <array>

namespace Veltora {

class RTPDataQueueL16 : public RTPDataQueue {
public:
    static constexpr uint32_t FRAME_BUFFER_SIZE = 4096;
    static constexpr uint32_t RING_SIZE = 0x80000;
    static constexpr uint32_t RING_MIN_ROOM = 0x1000;

    RTPDataQueueL16(std::shared_ptr<RTPNotification> notification, BasicUsageEnvironment* in_basicUsageEnv,
                    std::shared_ptr<RTPSourceWrap> source, const std::string& session, uint32_t relayId,
                    uint32_t sourceIndex);
    ~RTPDataQueueL16() override;

    void deliverNextData(std::shared_ptr<MemoryContainer> frame, timeval& presentationTime,
                         uint32_t durationInMicroseconds) override;
    // Drops the payload before the converter; the converter, the ring and
    // the numbering keep their state.
    void skipNextData() override;
    float getUsageRatio() override;

    static std::shared_ptr<Logger> logger; // "Veltora.RTPDataQueue.L16"

protected:
    uint32_t m_frameCounter; // AC-3 frames handed on; the next one's number
    L16ToAC3Converter m_converter;
    std::array<uint8_t, 4096> m_ac3Buffer; // where the converter assembles the current AC-3 frame
};

} // namespace Veltora
