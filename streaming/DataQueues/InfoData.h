#pragma once
// The record that travels with every frame a data queue delivers: attached
// object 0 of the frame's container (ObjectBag). The queue that delivers the
// frame makes it (createObject), fills it once and attaches it before the
// broadcast; nobody changes it afterwards, so any holder of the frame reads
// it from any thread. It lives as long as the frame's container.

#include "ObjectBase.h"

#include <cstdint>
#include <sys/time.h>

namespace Veltora {

// What every frame has. Every member is 0 after construction.
class InfoData : public ObjectBase {
public:
    InfoData();
    // As the live555 RTP source gave it (H.264: of the NAL unit), in the
    // system's own timeval: 32-bit fields on the card's ARM, 64-bit on a
    // 64-bit host (no 2038 limit there).
    timeval m_presentationTime;
    uint64_t m_frameNumber;     // the delivering queue's frame count (H.264: of the NAL unit's picture)
    uint32_t m_duration;        // microseconds; 0 when the writer has none
    bool m_senderClock;         // m_presentationTime is on the sender's clock (the source had its RTCP report)
};

// AAC, MPEG audio, AC-3 and L16 (delivered as AC-3) frames.
class InfoDataAudio : public InfoData {
public:
    InfoDataAudio();
    uint32_t m_samplingFrequency; // Hz
    uint32_t m_channels;
};

// One H.264 NAL unit.
class InfoDataH264 : public InfoData {
public:
    InfoDataH264();
    uint64_t m_nalNumber; // running number within its queue, from 0
    uint32_t m_nalType;   // low five bits of the NAL unit's first byte
};

} // namespace Veltora
