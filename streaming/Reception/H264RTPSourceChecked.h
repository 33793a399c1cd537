#pragma once
// live555's H.264 RTP source with its aggregation packets and fragments
// checked first.
//
// live555 walks a STAP-A, STAP-B, MTAP16 or MTAP24 packet NAL unit by NAL
// unit through the header before each (a 16-bit size, and for MTAP a
// decoding-order difference and a timestamp offset); an entry cut inside
// that header makes it hand out empty frames from the same packet for ever,
// and the thread that runs the scheduler never returns from it (one such
// packet from the network freezes every relay on that thread). An entry that
// runs past the packet makes it read past the payload. So this source takes
// an aggregation packet only when its entries, none of them empty, fill it
// exactly, and a fragment (FU-A, FU-B) only when it carries at least one
// byte after its headers; any other is dropped before live555 parses it,
// and counted (reported at WARN at most every 5 s). Everything else is live555's.
//
// Threads: its environment's, as any live555 source.

#include "FaultCounter.h"

#include <H264VideoRTPSource.hh>

namespace Veltora {

class H264RTPSourceChecked : public H264VideoRTPSource {
public:
    static H264RTPSourceChecked* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                           unsigned rtpTimestampFrequency = 90000);

    // Whether live555 can walk the payload to its end and finds a NAL unit
    // (or part of one) in it: an aggregation packet (STAP-A 24, STAP-B 25,
    // MTAP16 26, MTAP24 27) whose entries each hold their header and at
    // least one byte within the packet, with nothing left over; a fragment
    // (FU-A 28, FU-B 29) with its headers and at least one byte; any other
    // NAL unit of at least its header byte.
    static bool payloadIsWhole(const unsigned char* payload, unsigned size);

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
    // By kind: empty, then STAP-A .. FU-B.
    FaultCounter m_inputFaults{"H264RTPSourceChecked -> PACKETS CUT OR EMPTY, DROPPED: ",
                               {"EMPTY", "STAP-A", "STAP-B", "MTAP16", "MTAP24", "FU-A", "FU-B"}};
};

} // namespace Veltora
