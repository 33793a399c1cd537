/*
 * Gathers one AC-3 frame at a time from successive payloads with a four-state machine. convert
 * dispatches on m_state: a search hands a sync word's position to startFrame, which copies the
 * whole frame, its first part or only a piece of its header; later calls complete the header and
 * then the body through buildFrame. m_collected is both the count of bytes held and the write
 * offset in the caller's buffer, so the two must stay in step between calls.
 */
#include "Tools/L16ToAC3Converter.h"

#include "AC3AudioHeader.h"
#include "Logger4CXX.h"

#include <algorithm>
#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> L16ToAC3Converter::logger = Logger4CXX::create("Veltora.L16ToAC3Converter");

namespace {

constexpr uint32_t HEADER_SIZE = AC3AudioHeader::HEADER_SIZE;
constexpr uint32_t PADDING_BLOCK = 64;

} // namespace

L16ToAC3Converter::L16ToAC3Converter()
    : m_sampleRate(0), m_channels(0), m_frameLength(0), m_timestamp{0, 0}, m_collected(0),
      m_state(SEARCHING_SYNC_STATE)
{
}

L16ToAC3Converter::~L16ToAC3Converter() = default;

bool L16ToAC3Converter::convert(unsigned char* frame, uint8_t* input, uint16_t length, timeval timestamp)
{
    switch (m_state) {
    case SEARCHING_SYNC_STATE: {
        unsigned short position = 0;
        if (FastSyncWordSearch(input, &position, length))
            startFrame(frame, input, length, position, timestamp);
        break;
    }
    case PARTIAL_HEADER_STATE: {
        // The payload that held the sync word ended inside the header. Only the missing bytes are
        // taken, as extractMetadata needs HEADER_SIZE contiguous bytes; a very short payload
        // leaves the header still incomplete.
        const uint32_t take = std::min<uint32_t>(HEADER_SIZE - m_collected, length);
        std::memcpy(frame + m_collected, input, take);
        m_collected = static_cast<uint16_t>(m_collected + take);
        if (m_collected < HEADER_SIZE)
            break;
        extractMetadata(frame);
        if (m_frameLength == 0) {
            // Not a frame after all: search on in the rest of this payload.
            m_collected = 0;
            m_state = SEARCHING_SYNC_STATE;
            unsigned short position = 0;
            const uint16_t rest = static_cast<uint16_t>(length - take);
            // position counts from input + take, so take is added back to give startFrame an
            // offset into the whole payload.
            if (FastSyncWordSearch(input + take, &position, rest))
                startFrame(frame, input, length, take + position, timestamp);
            break;
        }
        m_state = BUILDING_FRAME_STATE;
        VELTORA_LOG_DEBUG(logger, "change state to BUILDING_FRAME_STATE");
        buildFrame(frame, input, length, take);
        break;
    }
    case BUILDING_FRAME_STATE:
        buildFrame(frame, input, length, 0);
        break;
    case FRAME_IS_COMPLETED_STATE:
        break;
    }

    if (m_state != FRAME_IS_COMPLETED_STATE)
        return false;
    // Completion lasts only until here: the next call searches afresh, while length, rate,
    // channels and timestamp stay for the caller to read.
    m_state = SEARCHING_SYNC_STATE;
    m_collected = 0;
    return true;
}

void L16ToAC3Converter::startFrame(unsigned char* frame, uint8_t* input, uint16_t length, uint32_t position,
                                   timeval timestamp)
{
    for (;;) {
        m_timestamp = timestamp;
        const uint32_t remaining = length - position;
        if (remaining < HEADER_SIZE) {
            std::memcpy(frame, input + position, remaining);
            m_collected = static_cast<uint16_t>(remaining);
            m_state = PARTIAL_HEADER_STATE;
            return;
        }
        extractMetadata(input + position);
        if (m_frameLength != 0)
            break;
        // A sync word whose header does not parse is not a frame.
        unsigned short next = static_cast<unsigned short>(position + 1);
        // The plain scan is needed here: the fast one starts from offset 0 whatever position
        // holds, and would find the rejected word again.
        if (!SyncWordSearch(input, &next, length)) {
            m_state = SEARCHING_SYNC_STATE;
            return;
        }
        position = next;
    }

    const uint32_t remaining = length - position;
    // With 1000 bytes, a sync word at 600 and a 768-byte frame, 400 bytes are copied now and
    // buildFrame needs 368 more.
    if (remaining >= m_frameLength) {
        std::memcpy(frame, input + position, m_frameLength);
        m_collected = m_frameLength;
        m_state = FRAME_IS_COMPLETED_STATE;
        VELTORA_LOG_DEBUG(logger, "change state to FRAME_IS_COMPLETED_STATE");
    } else {
        std::memcpy(frame, input + position, remaining);
        m_collected = static_cast<uint16_t>(remaining);
        m_state = BUILDING_FRAME_STATE;
        VELTORA_LOG_DEBUG(logger, "change state to BUILDING_FRAME_STATE");
    }
}

void L16ToAC3Converter::buildFrame(unsigned char* frame, uint8_t* input, uint16_t length, uint32_t position)
{
    const uint32_t available = length - position;
    // The comparison keeps the unsigned difference from wrapping when the bytes already held reach
    // the frame length.
    const uint32_t need = m_frameLength > m_collected ? m_frameLength - m_collected : 0;
    if (available < need) {
        std::memcpy(frame + m_collected, input + position, available);
        m_collected = static_cast<uint16_t>(m_collected + available);
        return;
    }
    std::memcpy(frame + m_collected, input + position, need);
    m_collected = m_frameLength;
    m_state = FRAME_IS_COMPLETED_STATE;
    VELTORA_LOG_DEBUG(logger, "change state to FRAME_IS_COMPLETED_STATE");
}

bool L16ToAC3Converter::SyncWordSearch(unsigned char* data, unsigned short* position, unsigned short length)
{
    // A length of 0 gives a bound of -1 in int, so nothing is read; stopping one short keeps the
    // second byte's read inside the data.
    while (static_cast<int>(*position) < static_cast<int>(length) - 1) {
        if (data[*position] == 0x0B && data[*position + 1] == 0x77)
            return true;
        ++*position;
    }
    return false;
}

bool L16ToAC3Converter::FastSyncWordSearch(unsigned char* data, unsigned short* position, unsigned short length)
{
    if (length <= 2)
        return false;
    unsigned short from = 0;
    for (uint32_t block = 0;; block += PADDING_BLOCK) {
        if (length - block <= PADDING_BLOCK) {
            if (data[length - 1] == 0)
                return false;
            break;
        }
        if (data[block] != 0 || data[block + 1] != 0)
            break;
        // from lags one block behind, because a word may begin inside a block whose first two
        // bytes are zero: in 200 bytes with a word at 100 and nonzero data at 128, from stays 64
        // and the scan reaches 100.
        from = static_cast<unsigned short>(block);
        // This exit also keeps the unsigned length - block from wrapping on the next turn.
        if (block + PADDING_BLOCK >= static_cast<uint32_t>(length) - 1)
            return false;
    }
    // One scan to the end of the payload: a later, narrower scan could not
    // find what this one did not.
    if (!SyncWordSearch(data, &from, length))
        return false;
    *position = from;
    // position is written on success only; a failed search leaves the caller's value alone.
    return true;
}

void L16ToAC3Converter::extractMetadata(unsigned char* header)
{
    const AC3AudioHeader parsed(header, HEADER_SIZE);
    m_frameLength = static_cast<uint16_t>(parsed.m_frameSize);
    m_sampleRate = parsed.m_sampleRate;
    m_channels = parsed.m_channels;
    VELTORA_LOG_DEBUG(logger, "Packet size is : " << m_frameLength);
}

} // namespace Veltora
