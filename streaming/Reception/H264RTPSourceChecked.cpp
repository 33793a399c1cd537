#include "H264RTPSourceChecked.h"

#include "Logger4CXX.h"

namespace Veltora {

namespace {

const unsigned NAL_STAP_A = 24;
const unsigned NAL_STAP_B = 25;
const unsigned NAL_MTAP16 = 26;
const unsigned NAL_MTAP24 = 27;
const unsigned NAL_FU_A = 28;
const unsigned NAL_FU_B = 29;

std::shared_ptr<Logger> logger = Logger4CXX::create("Veltora.RTSPClientConnect");

const char* kindOf(unsigned type)
{
    switch (type) {
    case NAL_STAP_A: return "STAP-A";
    case NAL_STAP_B: return "STAP-B";
    case NAL_MTAP16: return "MTAP16";
    case NAL_MTAP24: return "MTAP24";
    case NAL_FU_A: return "FU-A";
    case NAL_FU_B: return "FU-B";
    default: return "NAL unit";
    }
}

// Entries from `at` on, each a 16-bit size, `extra` header bytes (MTAP's
// DOND and timestamp offset) and that many bytes of NAL unit (at least
// one), filling the packet exactly; at least one entry.
bool entriesFill(const unsigned char* payload, unsigned size, unsigned at, unsigned extra)
{
    if (at >= size)
        return false; // no entry at all
    while (at < size) {
        if (size - at < 2 + extra)
            return false; // cut inside an entry's header
        const unsigned entry = (static_cast<unsigned>(payload[at]) << 8) | payload[at + 1];
        at += 2 + extra;
        if (entry == 0 || entry > size - at)
            return false; // empty, or running past the packet
        at += entry;
    }
    return true;
}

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

bool H264RTPSourceChecked::payloadIsWhole(const unsigned char* payload, unsigned size)
{
    if (size == 0)
        return false;
    switch (payload[0] & 0x1F) {
    case NAL_STAP_A: return entriesFill(payload, size, 1, 0);
    case NAL_STAP_B: return entriesFill(payload, size, 3, 0); // a 16-bit decoding order number first
    case NAL_MTAP16: return entriesFill(payload, size, 3, 3);
    case NAL_MTAP24: return entriesFill(payload, size, 3, 4);
    case NAL_FU_A: return size > 2;                           // indicator, header
    case NAL_FU_B: return size > 4;                           // indicator, header, decoding order number
    default: return true;
    }
}

Boolean H264RTPSourceChecked::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize)
{
    if (!payloadIsWhole(packet->data(), packet->dataSize())) {
        ++m_droppedPackets;
        const unsigned type = packet->dataSize() == 0 ? 0 : packet->data()[0] & 0x1F;
        m_inputFaults.count(type >= NAL_STAP_A && type <= NAL_FU_B ? 1 + type - NAL_STAP_A : 0);
        VELTORA_LOG_DEBUG(logger, "H264RTPSourceChecked -> "
                                      << (packet->dataSize() == 0 ? "empty" : kindOf(packet->data()[0] & 0x1F))
                                      << " packet of " << packet->dataSize() << " bytes cut or empty, dropped ("
                                      << m_droppedPackets << " so far)");
        m_inputFaults.reportIfDue(logger);
        return False; // unusable: live555 drops it
    }
    m_inputFaults.reportIfDue(logger);
    return H264VideoRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);
}

} // namespace Veltora
