/*
 * Creates an H.264 RTP sink with or without parameter sets and controls its marker bit. While
 * sending, live555 passes each payload to doSpecialFrameHandling, which reads the source's
 * end-of-picture flag only on the payload that ends a NAL unit. Earlier fragments leave the flag
 * untouched for that last one.
 */
#include "H264Sink.h"

#include "Framers/H264VideoStreamSource.h"

#include <H264VideoRTPSource.hh>

namespace Veltora {

namespace {

const unsigned char NAL_TYPE_MASK = 0x1F;
const unsigned char NAL_TYPE_SPS = 7;
const unsigned char NAL_TYPE_PPS = 8;
const unsigned char NAL_TYPE_FU_A = 28;
const unsigned char FU_END_BIT = 0x40;

} // namespace

H264Sink* H264Sink::createNew(UsageEnvironment& env, Groupsock* gs, unsigned char payloadType,
                              const unsigned char* sps, unsigned spsSize, const unsigned char* pps, unsigned ppsSize)
{
    return new H264Sink(env, gs, payloadType, sps, spsSize, pps, ppsSize);
}

H264Sink* H264Sink::createNew(UsageEnvironment& env, Groupsock* gs, unsigned char payloadType)
{
    return new H264Sink(env, gs, payloadType, nullptr, 0, nullptr, 0);
}

H264Sink* H264Sink::createNew(UsageEnvironment& env, Groupsock* gs, unsigned char payloadType,
                              const char* spropParameterSets)
{
    unsigned count = 0;
    SPropRecord* records = parseSPropParameterSets(spropParameterSets, count);
    const SPropRecord* sps = nullptr;
    const SPropRecord* pps = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        if (records[i].sPropLength == 0)
            continue;
        // An empty record was skipped because it has no header byte. The low five bits are the
        // type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS).
        const unsigned char type = records[i].sPropBytes[0] & NAL_TYPE_MASK;
        if (type == NAL_TYPE_SPS)
            sps = &records[i];
        else if (type == NAL_TYPE_PPS)
            pps = &records[i];
    }
    H264Sink* sink = new H264Sink(env, gs, payloadType, sps != nullptr ? sps->sPropBytes : nullptr,
                                  sps != nullptr ? sps->sPropLength : 0, pps != nullptr ? pps->sPropBytes : nullptr,
                                  pps != nullptr ? pps->sPropLength : 0);
    // sps and pps point into this array, so it is freed only after the constructor has copied
    // their bytes.
    delete[] records;
    return sink;
}

H264Sink::H264Sink(UsageEnvironment& env, Groupsock* gs, unsigned char payloadType, const unsigned char* sps,
                   unsigned spsSize, const unsigned char* pps, unsigned ppsSize)
    : H264VideoRTPSink(env, gs, payloadType, sps, spsSize, pps, ppsSize)
{
}

H264Sink::~H264Sink() = default;

bool H264Sink::endsNalUnit(const unsigned char* payload, unsigned size)
{
    if (size == 0)
        return false;
    if ((payload[0] & NAL_TYPE_MASK) != NAL_TYPE_FU_A)
        return true;
    // For FU-A, byte 1 is the fragment header: 0x45 has the end bit, 0x05 (a middle fragment) does
    // not. A one-byte payload has no such header and counts as unfinished.
    return size >= 2 && (payload[1] & FU_END_BIT) != 0;
}

void H264Sink::doSpecialFrameHandling(unsigned, unsigned char* frameStart, unsigned numBytesInFrame,
                                      struct timeval framePresentationTime, unsigned)
{
    if (fOurFragmenter != nullptr && endsNalUnit(frameStart, numBytesInFrame)) {
        // The sink reads through live555's fragmenter, so the stream source is found one step
        // behind it.
        auto* source = dynamic_cast<H264VideoStreamSource*>(fOurFragmenter->inputSource());
        if (source != nullptr && source->pictureEndMarker()) {
            setMarkerBit();
            // pictureEndMarker() gives access to the source's own flag; left set, it would mark
            // the next NAL unit too.
            source->pictureEndMarker() = false;
        }
    }
    // This override replaces the base version, so the timestamp has to be set here, marker or not.
    setTimestamp(framePresentationTime);
}

} // namespace Veltora
