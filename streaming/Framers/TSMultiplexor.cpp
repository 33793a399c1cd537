/*
 * Cuts the PES packets of several inputs into 188-byte MPEG transport stream packets, written one
 * at a time into the live555 reader's buffer fTo. Each input has an id that serves both as its PES
 * stream_id and as its PID; fPidTable, indexed by that id, holds the type the PMT announces and
 * the continuity counter. takeBuffer makes a block current and settles its type and, when none is
 * set, the PCR PID; the packing methods then move a position through the data. The clocked
 * variants also insert PCRs and count the bytes sent. With fMaxSize below one packet they write
 * nothing and leave position, counters and clock untouched.
 */
#include "Framers/TSMultiplexor.h"

#include "EventError.h"
#include "Framers/InputESSource.h"
#include "Logger4CXX.h"
#include "StreamingGlobals.h"
#include "createObject.h"

#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> TSMultiplexor::logger = Logger4CXX::create("Veltora.Framers.TSMultiplexor");

namespace {

// The 256-entry table of the MSB-first CRC-32 with polynomial 0x04C11DB7.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        // The index byte starts in the top eight bits because the CRC runs MSB first. For index 1,
        // seven shifts bring its bit to the top and the eighth folds in the polynomial, so entry 1
        // is 0x04C11DB7.
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = makeCrcTable();

// A PSI section in one packet: pointer_field, then the section, then 0xFF.
constexpr unsigned PSI_PAYLOAD_SIZE = 184;
// PMT bytes before the stream entries (pointer_field included) and the room
// the entries and the CRC have in one packet: 33 streams at most.
constexpr unsigned PMT_HEADER_SIZE = 13;
constexpr unsigned PMT_MAX_STREAMS = (PSI_PAYLOAD_SIZE - PMT_HEADER_SIZE - 4) / 5;

// PSI sections carry their CRC high byte first, whatever the byte order of the host.
void putCrc(uint8_t* at, uint32_t crc)
{
    at[0] = static_cast<uint8_t>(crc >> 24);
    at[1] = static_cast<uint8_t>(crc >> 16);
    at[2] = static_cast<uint8_t>(crc >> 8);
    at[3] = static_cast<uint8_t>(crc);
}

} // namespace

uint32_t TSMultiplexor::crc32(const uint8_t* data, unsigned size)
{
    // The register starts at all ones and is not inverted at the end, as MPEG-2 sections require.
    // A receiver that runs the same CRC over a section and its CRC bytes therefore ends at 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned i = 0; i < size; ++i)
        crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// Maps a PES stream_id and the input's version to the PMT stream_type. A version without its own
// case means H.264 (0x1B) in the video range and ADTS AAC (0x0F) in the audio range. Private
// stream 1 (0xBD) gives 0x06 and other ids give 0x81, which is where the AC-3 id 0xFD from
// nextAudioStreamId ends up.
uint8_t TSMultiplexor::streamTypeFor(uint8_t streamId, int mpegVersion)
{
    if (streamId >= 0xE0 && streamId <= 0xEF) {
        switch (mpegVersion) {
        case 1: return 0x01;
        case 2: return 0x02;
        case 4: return 0x10;
        default: return 0x1B;
        }
    }
    if (streamId >= 0xC0 && streamId <= 0xDF) {
        switch (mpegVersion) {
        case 1: return 0x03;
        case 2: return 0x04;
        default: return 0x0F;
        }
    }
    return streamId == 0xBD ? 0x06 : 0x81;
}

bool TSMultiplexor::isVideoStreamType(uint8_t type)
{
    return type == 0x01 || type == 0x02 || type == 0x10 || type == 0x1B;
}

// Types 0x06 and 0x81 count as neither audio nor video, so takeBuffer does not choose such a
// stream for the PCR.
bool TSMultiplexor::isAudioStreamType(uint8_t type)
{
    return type == 0x03 || type == 0x04 || type == 0x0F;
}

// The zeroed fPidTable matters: stream type 0 marks a PID as not in use, and the PMT skips it.
// Likewise fPcrStreamId 0 means that no PCR PID has been chosen yet.
TSMultiplexor::TSMultiplexor(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env, bool ownsInputs)
    : FramedSource(env),
      fHasVideo(false),
      fPmtVersion(0),
      fPidTable{},
      fPcrStreamId(0),
      fCurrentStreamId(0),
      fBuffer(nullptr),
      fBufferSize(0),
      fBufferPos(0),
      fFirstAdaptationField(true),
      fSessionName(sessionName),
      fRelayId(relayId),
      fOwnsInputs(ownsInputs),
      fTargetBitRate(0),
      fErrorReported(false),
      fLateCount(0),
      fInputs(nullptr),
      fVideoCount(0),
      fAudioCount(0),
      fPcrDiscontinuity(false)
{
    fPcr.highBit = 0;
    fPcr.remainingBits = 0;
    fPcr.extension = 0;
    fPcr.isValid = False;
}

TSMultiplexor::~TSMultiplexor()
{
    deleteInputs();
}

void TSMultiplexor::markRelay() const
{
    GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(fRelayId);
}

void TSMultiplexor::registerStream(unsigned char streamId, int mpegVersion, bool isPCR)
{
    PidEntry& entry = fPidTable[streamId];
    // A type already known, for instance from a program stream map, is kept. The PCR choice below
    // is overwritten instead, so among several PCR streams the last one registered carries it.
    if (entry.streamType == 0)
        entry.streamType = streamTypeFor(streamId, mpegVersion);
    if (isPCR)
        fPcrStreamId = streamId;
}

// Accepts 0 (no target) or a rate from one packet per second up to TS_MUX_RATE_MAX. A refused
// value does not leave the earlier target in force: it is reset to 0.
bool TSMultiplexor::setTargetBitRate(int bitRate)
{
    if (bitRate < 0 || (bitRate > 0 && bitRate < TS_PACKET_BITS) || bitRate > TS_MUX_RATE_MAX) {
        VELTORA_LOG_ERROR(logger, "SESSION[" << fSessionName << "] refused TS mux target bit rate " << bitRate
                                             << " bps (must be " << TS_PACKET_BITS << " to " << TS_MUX_RATE_MAX
                                             << "); the mux rate follows the inputs instead");
        fTargetBitRate = 0;
        return false;
    }
    fTargetBitRate = bitRate;
    VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] SET TS MUX TARGET BIT RATE: " << bitRate);
    return true;
}

// Reads stream types out of the program stream map in fBuffer and overwrites those in fPidTable,
// so the map wins over a type guessed from the stream_id. It needs fBuffer to point at the map's
// start code.
void TSMultiplexor::setProgramStreamMap(unsigned int frameSize)
{
    if (fBuffer == nullptr || frameSize <= 16 || frameSize > 255)
        return;
    const uint8_t* map = fBuffer;
    unsigned size = frameSize;
    // The length field counts the bytes after itself, so the whole map is 6 bytes longer. Only a
    // smaller value narrows the size; a larger one cannot take the parse past the frame.
    const unsigned length = (map[4] << 8) | map[5];
    if (length + 6 < size)
        size = length + 6;
    if ((map[6] & 0x80) == 0)
        return; // not current_next
    // Ten bytes come before the program descriptors, whose length is in bytes 8 and 9; the length
    // of the stream entries follows the descriptors.
    unsigned position = 10 + ((map[8] << 8) | map[9]);
    if (position + 2 > size)
        return;
    const unsigned mapLength = (map[position] << 8) | map[position + 1];
    position += 2;
    // The last four bytes are the map's CRC and must not be read as an entry. In a 24-byte map
    // without descriptors and with an entry length of 8, position is 12 and end is 20, which gives
    // entries at 12 and 16.
    unsigned end = size >= 4 ? size - 4 : 0;
    if (end > position + mapLength)
        end = position + mapLength;
    while (position + 4 <= end) {
        const uint8_t type = map[position];
        const uint8_t id = map[position + 1];
        fPidTable[id].streamType = type;
        // An entry is four bytes plus its own descriptors, whose length stands in its last two
        // bytes.
        position += 4 + ((map[position + 2] << 8) | map[position + 3]);
    }
}

void TSMultiplexor::deliverPATPacket()
{
    uint8_t payload[PSI_PAYLOAD_SIZE];
    std::memset(payload, 0xFF, sizeof payload);
    const uint8_t section[] = {
        0x00,       // pointer_field
        0x00,       // table_id
        0xB0, 0x0D, // section_syntax_indicator, section_length 13
        0x00, 0x01, // transport_stream_id 1
        0xC3,       // version 1, current_next
        0x00, 0x00, // section_number, last_section_number
        0x00, 0x01, // program_number 1
        0xE0, 0x10, // program_map_PID 0x0010
    };
    std::memcpy(payload, section, sizeof section);
    // The CRC covers the section from table_id on, so the pointer_field is left out: 12 bytes
    // here. With the 4 CRC bytes, 13 bytes follow the length field, as section_length says.
    putCrc(payload + sizeof section, crc32(payload + 1, sizeof section - 1));
    unsigned position = 0;
    deliverDataToClient(TS_PID_PAT, payload, PSI_PAYLOAD_SIZE, position, 0);
    VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] DELIVER PAT PRGM: " << 1);
}

void TSMultiplexor::deliverPMTPacket(bool hasChanged)
{
    // Receivers parse a PMT again only when its version changes, so a changed stream table has to
    // be sent with hasChanged set. The version field has five bits and wraps at 32: version 5
    // makes the byte 0xCB, and 33 is sent as 1.
    if (hasChanged)
        ++fPmtVersion;
    uint8_t payload[PSI_PAYLOAD_SIZE];
    std::memset(payload, 0xFF, sizeof payload);
    const uint8_t header[PMT_HEADER_SIZE] = {
        0x00,                                               // pointer_field
        0x02,                                               // table_id
        0xB0, 0x00,                                         // section_length below
        0x00, 0x01,                                         // program_number 1
        static_cast<uint8_t>(0xC1 + 2 * (fPmtVersion % 32)), // version, current_next
        0x00, 0x00,                                         // section numbers
        0xE0, fPcrStreamId,                                 // PCR_PID
        0xF0, 0x00,                                         // program_info_length 0
    };
    std::memcpy(payload, header, sizeof header);
    unsigned position = PMT_HEADER_SIZE;
    unsigned streams = 0;
    // The table index is the PID itself, so entries go out in ascending PID order and the high PID
    // bits stay 0.
    for (unsigned pid = 0; pid < fPidTable.size(); ++pid) {
        if (fPidTable[pid].streamType == 0)
            continue;
        if (streams == PMT_MAX_STREAMS) {
            VELTORA_LOG_ERROR(logger, "SESSION[" << fSessionName << "] PMT full at " << PMT_MAX_STREAMS
                                                 << " streams: PID " << pid << " and above left out");
            break;
        }
        const uint8_t entry[] = {fPidTable[pid].streamType, 0xE0, static_cast<uint8_t>(pid), 0xF0, 0x00};
        std::memcpy(payload + position, entry, sizeof entry);
        position += sizeof entry;
        ++streams;
    }
    // section_length: the bytes after it (position - 4) and the CRC (4)
    payload[3] = static_cast<uint8_t>(position);
    // With one stream, position is 18: 14 bytes after the length field plus 4 of CRC, so
    // section_length is 18 too. It has to be stored before the CRC is computed, because the CRC
    // covers it.
    putCrc(payload + position, crc32(payload + 1, position - 1));
    unsigned written = 0;
    deliverDataToClient(TS_PID_PMT, payload, PSI_PAYLOAD_SIZE, written, 0);
    VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] DELIVER PMT PID: " << 16);
}

// Sends at most one error event for the life of the flag. When the listener is gone the flag stays
// clear, so a later error can still be reported; true means that this call delivered the event.
bool TSMultiplexor::reportErrorEvent(const std::string& text)
{
    if (fErrorReported)
        return false;
    std::shared_ptr<EventListener> listener = fErrorListener.lock();
    if (!listener)
        return false;
    listener->receive(createObject<EventError>(text, fRelayId));
    fErrorReported = true;
    return true;
}

// Writes one packet with the next bytes of buffer and advances position past them; calling again
// with the same position variable continues the PES packet or section. False means the reader's
// buffer is too small and nothing has changed but the frame size fields.
bool TSMultiplexor::packTransportPacket(uint8_t pid, const uint8_t* buffer, unsigned size, unsigned& position,
                                        bool withPcr)
{
    if (fMaxSize < TS_PACKET_SIZE) {
        fFrameSize = 0;
        fNumTruncatedBytes = TS_PACKET_SIZE;
        return false;
    }
    fFrameSize = TS_PACKET_SIZE;
    // A position past the end counts as nothing remaining instead of wrapping to a huge unsigned
    // value.
    const unsigned remaining = size > position ? size - position : 0;
    unsigned payload, header;
    // The header is 4 bytes when the payload fills the packet, 5 with an empty adaptation field
    // and 6 with a flags byte. Exactly 183 bytes need their own case, since a flags byte would
    // leave room for only 182. A PCR takes 6 more bytes, hence at most 176 of payload.
    if (withPcr) {
        payload = remaining < 176 ? remaining : 176;
        header = 6;
    } else if (remaining >= 184) {
        payload = 184;
        header = 4;
    } else if (remaining == 183) {
        payload = 183;
        header = 5;
    } else {
        payload = remaining;
        header = 6;
    }
    const unsigned pcrBytes = withPcr ? 6 : 0;
    // With 100 bytes left and no PCR, the header is 6 and the stuffing 82. The adaptation length
    // is then 83, the flags byte plus the stuffing, and 4 + 1 + 83 + 100 makes 188.
    const unsigned stuffing = TS_PACKET_SIZE - header - pcrBytes - payload;

    uint8_t* out = fTo;
    PidEntry& entry = fPidTable[pid];
    *out++ = 0x47;
    *out++ = position == 0 ? 0x40 : 0x00;
    *out++ = pid;
    *out++ = static_cast<uint8_t>((header == 4 ? 0x10 : 0x30) | (entry.continuityCounter & 0x0F));
    // The counter advances once for each packet with the payload bit set, and only its low four
    // bits are sent. Receivers take a gap in it as packet loss.
    ++entry.continuityCounter;
    if (header == 5) {
        *out++ = 0; // adaptation_field_length 0: one byte of room filled
    } else if (header == 6) {
        *out++ = static_cast<uint8_t>(1 + pcrBytes + stuffing);
        out = putAdaptationFlagsAndPcr(out, withPcr);
    }
    std::memset(out, 0xFF, stuffing);
    out += stuffing;
    if (payload > 0)
        std::memcpy(out, buffer + position, payload);
    position += payload;
    return true;
}

uint8_t* TSMultiplexor::putAdaptationFlagsAndPcr(uint8_t* out, bool withPcr)
{
    uint8_t flags = withPcr ? 0x10 : 0x00;
    // The first adaptation field with a flags byte signals a discontinuity on whichever PID it
    // falls. A pending PCR discontinuity waits for a packet that really carries a PCR, since only
    // there does it tell the receiver to accept a new time base.
    if (fFirstAdaptationField || (withPcr && fPcrDiscontinuity)) {
        flags |= 0x80; // discontinuity_indicator
        fFirstAdaptationField = false;
        if (withPcr)
            fPcrDiscontinuity = false;
    }
    *out++ = flags;
    if (withPcr) {
        // program_clock_reference: 33-bit base, 6 reserved bits, 9-bit extension
        const uint64_t base = scrBase(fPcr);
        const unsigned extension = fPcr.extension & 0x1FF;
        *out++ = static_cast<uint8_t>(base >> 25);
        *out++ = static_cast<uint8_t>(base >> 17);
        *out++ = static_cast<uint8_t>(base >> 9);
        *out++ = static_cast<uint8_t>(base >> 1);
        *out++ = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((extension >> 8) & 1));
        *out++ = static_cast<uint8_t>(extension);
    }
    return out;
}

bool TSMultiplexor::packPcrOnlyPacket()
{
    if (fMaxSize < TS_PACKET_SIZE) {
        fFrameSize = 0;
        fNumTruncatedBytes = TS_PACKET_SIZE;
        return false;
    }
    fFrameSize = TS_PACKET_SIZE;
    uint8_t* out = fTo;
    *out++ = 0x47;
    *out++ = 0x00;
    *out++ = fPcrStreamId;
    // Adaptation field only: the continuity counter stays that of the
    // PID's last packet.
    *out++ = static_cast<uint8_t>(0x20 | ((fPidTable[fPcrStreamId].continuityCounter - 1) & 0x0F));
    *out++ = 183; // adaptation_field_length: the rest of the packet
    out = putAdaptationFlagsAndPcr(out, true);
    // The length of 183 covers the flags byte, six PCR bytes and the 176 bytes of stuffing written
    // here.
    std::memset(out, 0xFF, fTo + TS_PACKET_SIZE - out);
    return true;
}

bool TSMultiplexor::packClockedPcrOnlyPacket(TSTDClock& clock, TSTDClock::Rounding rounding, bool trackPendingWrap)
{
    // The clock is left alone when no packet fits; the unclocked method then only sets the frame
    // size fields to report the failure.
    if (fMaxSize < TS_PACKET_SIZE)
        return packPcrOnlyPacket();
    // The PCR is filled before this packet's own bytes are added to the clock's count.
    clock.fillPcr(fPcr, rounding, trackPendingWrap, logger, fSessionName);
    packPcrOnlyPacket();
    clock.bytesSent += TS_PACKET_SIZE;
    return true;
}

// Makes a block the current buffer and returns true when it has something to packetise. Padding
// (0xBE) and program stream maps (0xBC) are consumed here and return false with fBufferSize 0. The
// block's memory is only pointed at, so it must outlive its use as fBuffer.
bool TSMultiplexor::takeBuffer(const MemoryBlock& block, int mpegVersion)
{
    fBuffer = block.data;
    fBufferSize = block.size;
    fBufferPos = 0;
    const uint8_t streamId = fBuffer[3];
    if (streamId == 0xBE || streamId == 0xBC) {
        // The map has to be parsed before fBufferSize is cleared, as both its size and its bytes
        // come from the current buffer.
        if (streamId == 0xBC)
            setProgramStreamMap(fBufferSize);
        fBufferSize = 0;
        return false;
    }
    fCurrentStreamId = streamId;
    PidEntry& entry = fPidTable[streamId];
    if (entry.streamType == 0)
        entry.streamType = streamTypeFor(streamId, mpegVersion);
    // Without a PCR PID, the first video stream takes the role. Audio takes it only while no video
    // input has been added, so audio that arrives ahead of the video does not claim the clock.
    if (fPcrStreamId == 0 &&
        (isVideoStreamType(entry.streamType) || (!fHasVideo && isAudioStreamType(entry.streamType))))
        fPcrStreamId = streamId;
    return true;
}

bool TSMultiplexor::packClockedPacket(TSTDClock& clock, TSTDClock::Rounding rounding, bool trackPendingWrap,
                                      uint8_t pid, const uint8_t* buffer, unsigned size, unsigned& position,
                                      uint64_t pcr)
{
    if (fMaxSize < TS_PACKET_SIZE)
        return packTransportPacket(pid, buffer, size, position, false);
    // The clock is asked only for packets of the PCR PID, and only once there is room for the
    // packet, so no PCR is filled for a packet that is never written.
    const bool withPcr = pid == fPcrStreamId && clock.wantsPcr(position, pcr);
    if (withPcr)
        clock.fillPcr(fPcr, rounding, trackPendingWrap, logger, fSessionName);
    packTransportPacket(pid, buffer, size, position, withPcr);
    clock.bytesSent += TS_PACKET_SIZE;
    return true;
}

bool TSMultiplexor::packNullPacket(TSTDClock& clock)
{
    if (fMaxSize < TS_PACKET_SIZE) {
        fFrameSize = 0;
        fNumTruncatedBytes = TS_PACKET_SIZE;
        return false;
    }
    // Built once and copied afterwards. Null packets belong to no stream and touch no continuity
    // counter, but they take up bandwidth and so count in the clock's bytes.
    static const std::array<uint8_t, TS_PACKET_SIZE> nullPacket = [] {
        std::array<uint8_t, TS_PACKET_SIZE> packet;
        packet.fill(0xFF);
        packet[0] = 0x47;
        packet[1] = 0x1F; // PID 0x1FFF
        packet[2] = 0xFF;
        packet[3] = 0x10; // payload only, continuity counter 0
        return packet;
    }();
    std::memcpy(fTo, nullPacket.data(), TS_PACKET_SIZE);
    fFrameSize = TS_PACKET_SIZE;
    clock.bytesSent += TS_PACKET_SIZE;
    return true;
}

unsigned char TSMultiplexor::nextVideoStreamId()
{
    // The mask keeps the id within 0xE0 to 0xEF, the video range that streamTypeFor recognises.
    return static_cast<unsigned char>(0xE0 | (fVideoCount++ & 0x0F));
}

unsigned char TSMultiplexor::nextAudioStreamId(int mpegVersion)
{
    // AC-3 gets a fixed id and does not use up a number of the other audio streams.
    if (mpegVersion == MPEG_VERSION_AC3)
        return 0xFD;
    return static_cast<unsigned char>(0xC0 | (fAudioCount++ & 0x0F));
}

unsigned char TSMultiplexor::addVideoStream(FramedSource* source, int mpegVersion, int delayUs, unsigned ringSize,
                                            bool deferredDelivery)
{
    const unsigned char id = nextVideoStreamId();
    addInput(source, id, mpegVersion, delayUs, true, deferredDelivery, ringSize);
    // Set before any block of this input is taken, so that takeBuffer does not give the PCR to an
    // audio stream.
    fHasVideo = true;
    registerStream(id, mpegVersion, true);
    return id;
}

unsigned char TSMultiplexor::addAudioStream(FramedSource* source, int mpegVersion, int delayUs, unsigned ringSize,
                                            bool deferredDelivery)
{
    const unsigned char id = nextAudioStreamId(mpegVersion);
    addInput(source, id, mpegVersion, delayUs, false, deferredDelivery, ringSize);
    registerStream(id, mpegVersion, false);
    return id;
}

void TSMultiplexor::addInput(FramedSource* source, unsigned char streamId, int mpegVersion, int delayUs, bool isVideo,
                             bool deferredDelivery, unsigned ringSize)
{
    if (source == nullptr)
        return;
    // The new input becomes the head of the list and links to the former head, so the walks below
    // visit the newest input first.
    fInputs = new InputESSource(fRelayId, *this, source, streamId, mpegVersion, delayUs, isVideo, deferredDelivery,
                                ringSize, fInputs, fOwnsInputs);
}

// Finds the input by address: finishedBuffer must be exactly the start of that input's PES packet,
// not a pointer into it. False means that no input matched.
bool TSMultiplexor::resetInputOwning(const unsigned char* finishedBuffer)
{
    for (InputESSource* input = fInputs; input != nullptr; input = input->fNext) {
        if (input->fPesStart == finishedBuffer) {
            input->reset();
            return true;
        }
    }
    return false;
}

// Stops at the first input that delivers, so one call hands over at most one buffer.
void TSMultiplexor::offerDelivery()
{
    for (InputESSource* input = fInputs; input != nullptr; input = input->fNext)
        if (input->deliverBufferToClient())
            return;
}

void TSMultiplexor::askInputsForData()
{
    for (InputESSource* input = fInputs; input != nullptr; input = input->fNext)
        input->askForNewData();
}

void TSMultiplexor::stopInputs()
{
    for (InputESSource* input = fInputs; input != nullptr; input = input->fNext)
        if (input->fSource != nullptr)
            input->fSource->stopGettingFrames();
}

void TSMultiplexor::deleteInputs()
{
    // Clearing the head makes a second call harmless, such as the destructor's after an earlier
    // call, because deleting null does nothing.
    delete fInputs;
    fInputs = nullptr;
}

// Gives a total only when every input has a rate: 4000 and 128 give 4128, while 4000 and 0 return
// false and leave totalKbps unusable. An empty list returns false as well.
bool TSMultiplexor::sumInputKbps(int64_t& totalKbps) const
{
    totalKbps = 0;
    for (const InputESSource* input = fInputs; input != nullptr; input = input->fNext) {
        if (input->fInputKbps <= 0)
            return false;
        totalKbps += input->fInputKbps;
    }
    return totalKbps > 0;
}

void TSMultiplexor::clearInputKbps()
{
    for (InputESSource* input = fInputs; input != nullptr; input = input->fNext)
        input->fInputKbps = 0;
}

void TSMultiplexor::dropIdleInputData()
{
    // An input whose source is still awaiting data is skipped, because live555 has already given
    // that source the address it will write the next frame to.
    for (InputESSource* input = fInputs; input != nullptr; input = input->fNext)
        if (input->fSource == nullptr || !input->fSource->isCurrentlyAwaitingData())
            input->drop();
}

} // namespace Veltora
