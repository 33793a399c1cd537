#pragma once
// live555's H.264 RTP source with its aggregation packets checked first.
//
// live555 walks a STAP-A or STAP-B packet NAL unit by NAL unit through the
// 16-bit size before each; a packet whose last entry is cut inside its size
// field makes it hand out empty frames from the same packet for ever, and
// the thread that runs the scheduler never returns from it (one such packet
// from the network freezes the relay's reception). This source takes an
// aggregation packet only when its entries fill it exactly; any other is
// dropped (logged) before live555 parses it. Everything else is live555's.
//
// Threads: its environment's, as any live555 source.

#include <H264VideoRTPSource.hh>

namespace Veltora {

class H264RTPSourceChecked : public H264VideoRTPSource {
public:
    static H264RTPSourceChecked* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                           unsigned rtpTimestampFrequency = 90000);

    // Whether the payload of an aggregation packet (STAP-A 24, STAP-B 25)
    // is whole: every entry's size field and bytes inside it, nothing left.
    // Any other payload: true.
    static bool aggregationIsWhole(const unsigned char* payload, unsigned size);

    unsigned droppedPackets() const { return m_droppedPackets; }

    // The RTP timestamp of the NAL unit delivered last (live555 keeps it
    // from its own users): the H.264 frame assembler places pictures by it.
    uint32_t lastRtpTimestamp() const { return fCurPacketRTPTimestamp; }

protected:
    H264RTPSourceChecked(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                         unsigned rtpTimestampFrequency);
    Boolean processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

private:
    unsigned m_droppedPackets = 0;
};

} // namespace Veltora
