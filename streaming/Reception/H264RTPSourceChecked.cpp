#include "H264RTPSourceChecked.h"

#include "Logger4CXX.h"

namespace Veltora {

namespace {

const unsigned NAL_STAP_A = 24;
const unsigned NAL_STAP_B = 25;

std::shared_ptr<Logger> logger = Logger4CXX::create("Veltora.RTSPClientConnect");

} // namespace

H264RTPSourceChecked* H264RTPSourceChecked::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                      unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency)
{
    return new H264RTPSourceChecked(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

H264RTPSourceChecked::H264RTPSourceChecked(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                           unsigned rtpTimestampFrequency)
    : H264VideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency)
{
}

bool H264RTPSourceChecked::aggregationIsWhole(const unsigned char* payload, unsigned size)
{
    if (size == 0)
        return true;
    const unsigned type = payload[0] & 0x1F;
    if (type != NAL_STAP_A && type != NAL_STAP_B)
        return true;
    unsigned at = type == NAL_STAP_B ? 3 : 1; // STAP-B: 16-bit decoding order number first
    if (at > size)
        return false;
    while (at < size) {
        if (size - at < 2)
            return false; // cut inside a size field
        const unsigned entry = (static_cast<unsigned>(payload[at]) << 8) | payload[at + 1];
        at += 2;
        if (entry > size - at)
            return false; // the entry runs past the packet
        at += entry;
    }
    return true;
}

Boolean H264RTPSourceChecked::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize)
{
    if (!aggregationIsWhole(packet->data(), packet->dataSize())) {
        ++m_droppedPackets;
        VELTORA_LOG_ERROR(logger, "H264RTPSourceChecked -> aggregation packet of " << packet->dataSize()
                                                                                  << " bytes with a cut entry dropped ("
                                                                                  << m_droppedPackets << " so far)");
        return False; // unusable: live555 drops it
    }
    return H264VideoRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);
}

} // namespace Veltora
