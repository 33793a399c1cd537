#pragma once
// live555's H.264 RTP sink with the RTP marker bit set on the packet that
// ends an access unit, as the H264VideoStreamSource behind it says (its
// end-of-picture flag), instead of by live555's own H.264 framer.
//
// Whether a packet ends its NAL unit is read from the payload (RFC 6184): a
// packet that is not FU-A (type 28) carries a whole NAL unit; an FU-A
// packet ends it when its E bit (byte 1, 0x40) is set.
//
// Threads: the loop of its environment (the emission thread). Made by
// createNew; live555 closes it (the subsession's stream state).

#include <H264VideoRTPSink.hh>

namespace Veltora {

class H264Sink : public H264VideoRTPSink {
public:
    // With the SPS and PPS NAL units (no start code) that the SDP
    // description carries as sprop-parameter-sets; the bytes are copied.
    static H264Sink* createNew(UsageEnvironment& env, Groupsock* gs, unsigned char payloadType,
                               const unsigned char* sps, unsigned spsSize, const unsigned char* pps,
                               unsigned ppsSize);
    // Without parameter sets.
    static H264Sink* createNew(UsageEnvironment& env, Groupsock* gs, unsigned char payloadType);
    // With the SPS and PPS of an SDP sprop-parameter-sets value: type 7 is
    // the SPS, type 8 the PPS, a later one of a type replaces an earlier one.
    static H264Sink* createNew(UsageEnvironment& env, Groupsock* gs, unsigned char payloadType,
                               const char* spropParameterSets);

    // Whether an H.264 RTP payload ends its NAL unit.
    static bool endsNalUnit(const unsigned char* payload, unsigned size);

protected:
    H264Sink(UsageEnvironment& env, Groupsock* gs, unsigned char payloadType, const unsigned char* sps,
             unsigned spsSize, const unsigned char* pps, unsigned ppsSize);
    ~H264Sink() override;

private:
    void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
                                struct timeval framePresentationTime, unsigned numRemainingBytes) override;
};

} // namespace Veltora
