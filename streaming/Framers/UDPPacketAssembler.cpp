/*
 * Gathers chunks from the input directly in the reader's buffer and completes the read once
 * another 188-byte packet would not fit. A request first places what is left of the previous
 * chunk, then reads the input into the scratch area as often as needed; placePending() decides
 * whether to copy, deliver or go on reading. m_fill belongs to the open request and returns to
 * zero at delivery, while the pending offset and size outlive it, which is how the rest of a chunk
 * reaches the next datagram.
 */
#include "Framers/UDPPacketAssembler.h"

#include "Logger4CXX.h"
#include "StreamingGlobals.h"
#include "createObject.h"

#include <algorithm>
#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> UDPPacketAssembler::logger = Logger4CXX::create("Veltora.Framers.UDPPacketAssembler");

namespace {

constexpr uint32_t TS_PACKET_SIZE = 188;

} // namespace

UDPPacketAssembler* UDPPacketAssembler::createNew(const std::string& session, unsigned relayId,
                                                  UsageEnvironment& env, FramedSource* input)
{
    return new UDPPacketAssembler(session, relayId, env, input);
}

UDPPacketAssembler::UDPPacketAssembler(const std::string& session, unsigned relayId, UsageEnvironment& env,
                                       FramedSource* input)
    : FramedFilter(env, input), m_session(session), m_relayId(relayId), m_scratch(nullptr), m_scratchSize(0),
      m_fill(0), m_pendingOffset(0), m_pendingSize(0)
{
    m_scratchContainer = createObject<MemoryContainer>(SCRATCH_SIZE, false);
    // A raw view into the container, valid as long as m_scratchContainer holds it.
    m_scratch = m_scratchContainer->getData();
    m_scratchSize = m_scratchContainer->getAllocSize();
}

UDPPacketAssembler::~UDPPacketAssembler()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_session << "] UDPPacketAssembler destroyed");
}

void UDPPacketAssembler::doGetNextFrame()
{
    GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(m_relayId);
    // Bytes left over from the last chunk open this datagram.
    if (m_pendingSize > 0 && placePending())
        return;
    // The scratch area may be overwritten here: placePending() returns false only with no pending
    // bytes left.
    fInputSource->getNextFrame(m_scratch, m_scratchSize, afterGettingFrame, this, FramedSource::handleClosure,
                               this);
}

void UDPPacketAssembler::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                           timeval presentationTime, unsigned)
{
    static_cast<UDPPacketAssembler*>(clientData)->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

void UDPPacketAssembler::afterGettingFrame1(unsigned frameSize, unsigned, timeval)
{
    GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(m_relayId);
    m_pendingOffset = 0;
    m_pendingSize = std::min(frameSize, m_scratchSize);
    if (placePending())
        return;
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_session << "] UDP PACKET(" << m_fill << ")");
    // Still the same reader request, so fTo is unchanged and the next chunk lands behind m_fill.
    // An empty chunk also ends up here and just causes another read.
    doGetNextFrame();
}

bool UDPPacketAssembler::placePending()
{
    // The reader's room, and no more than the largest datagram unless that
    // is below one packet.
    const uint32_t limit =
        MAX_UDP_PACKET_SIZE >= TS_PACKET_SIZE ? std::min<uint32_t>(fMaxSize, MAX_UDP_PACKET_SIZE) : fMaxSize;
    if (m_pendingSize > 0) {
        const uint32_t room = limit > m_fill ? limit - m_fill : 0;
        uint32_t take = m_pendingSize;
        if (take > room) {
            // With a limit of 1316 and 940 bytes in place, a chunk of 564 exceeds the room of 376:
            // the 940 go out and the chunk stays pending whole.
            if (m_fill > 0) {
                // The chunk opens the next datagram.
                deliver();
                return true;
            }
            // A chunk of 1880 bytes with room for 1400 is cut at 1316, leaving 564 pending. Room
            // below one packet is filled as it is, so the cut then falls inside a packet.
            take = room >= TS_PACKET_SIZE ? room - room % TS_PACKET_SIZE : room;
            if (take == 0) {
                // A reader without room: the chunk is reported as cut.
                fFrameSize = 0;
                fNumTruncatedBytes = m_pendingSize;
                m_pendingSize = 0;
                FramedSource::afterGetting(this);
                return true;
            }
        }
        std::memcpy(fTo + m_fill, m_scratch + m_pendingOffset, take);
        m_fill += take;
        m_pendingOffset += take;
        m_pendingSize -= take;
        // Bytes remain only if the chunk was cut to the room, so the datagram can take no more
        // whole packets.
        if (m_pendingSize > 0) {
            deliver();
            return true;
        }
    }
    if (m_fill > 0 && (m_fill + TS_PACKET_SIZE > MAX_UDP_PACKET_SIZE || m_fill + TS_PACKET_SIZE > limit)) {
        deliver();
        return true;
    }
    return false;
}

void UDPPacketAssembler::deliver()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_session << "] UDP PACKET(" << m_fill << "), DELIVER NOW");
    fFrameSize = m_fill;
    fNumTruncatedBytes = 0;
    // Reset before afterGetting(), whose callback may request the next frame or close this object
    // before it returns. For the same reason callers return at once after deliver() without
    // touching members.
    m_fill = 0;
    FramedSource::afterGetting(this);
}

} // namespace Veltora
