/*
 * Turns the frames of one elementary stream into PES packets built in place in a ring buffer.
 * askForNewData picks a free region and requests a frame, afterGettingFrame1 stamps and counts it,
 * and deliverBufferToClient writes the header and passes the region on as a block. When a block is
 * released, freeMemoryBlock gives its region back and may schedule reading again. The held regions
 * and the write offset are the shared state; updateRoom has to follow each change to them, since
 * the free size and the wrap decision are derived there.
 */
#include "Framers/InputESSource.h"

#include "Framers/TSMultiplexor.h"
#include "StreamingGlobals.h"
#include "Framers/BaseFrameAssembler.h"
#include "Framers/DecodeTimeSource.h"
#include "createObject.h"

#include <UsageEnvironment.hh>

#include <algorithm>

namespace Veltora {

namespace {

// The frame assemblers measure their input rate over the RTP reception
// statistics.
float assemblerInputBitRate(FramedSource* source)
{
    // The cast also gives null for a null source, so that case reports 0 as well.
    const auto* assembler = dynamic_cast<const BaseFrameAssembler*>(source);
    return assembler != nullptr ? assembler->m_inputBitRate : 0.0f;
}
constexpr InputESSource::BitRateReader DEFAULT_BIT_RATE_READER = assemblerInputBitRate;

// live555's closure handler, the static one of the two overloads.
void (*const closeMultiplexor)(void*) = &FramedSource::handleClosure;

const char* kindOf(bool isVideo)
{
    return isVideo ? "VIDEO" : "AUDIO";
}

} // namespace

InputESSource::BitRateReader InputESSource::bitRateReader = DEFAULT_BIT_RATE_READER;

InputESSource::InputESSource(unsigned int relayId, TSMultiplexor& multiplexor, FramedSource* source,
                             unsigned char streamId, int mpegVersion, int delayUs, bool isVideo,
                             bool deferredDelivery, unsigned int ringSize, InputESSource* next, bool ownsSource)
    : fNext(next),
      fPesStart(nullptr),
      fSource(source),
      fInputKbps(0),
      fStreamId(streamId),
      fRelayId(relayId),
      fMultiplexor(multiplexor),
      fMpegVersion(mpegVersion),
      fDelayUs(delayUs),
      fRing(createObject<MemoryContainer>(ringSize, false)),
      fPesSize(0),
      fPesInUse(false),
      fScr(),
      fDts(),
      fIsVideo(isVideo),
      fDeferredDelivery(deferredDelivery),
      fReleaseOffset(0),
      fWriteOffset(0),
      fFreeSize(fRing->getAllocSize()),
      fMinFreeSize(isVideo ? VIDEO_MIN_FREE_SIZE : AUDIO_MIN_FREE_SIZE),
      fHeaderRoom(isVideo ? PES_HEADER_SIZE_WITH_DTS : PES_HEADER_SIZE),
      fOwnsSource(ownsSource),
      fRingFull(false),
      fResumeTask(nullptr),
      fHeldBytes(0)
{
    // fFreeSize is initialised from fRing, which relies on fRing being declared before it in the
    // class: members are initialised in declaration order, whatever the order of the list.
    fPesStart = fRing->getData();
    reset();
}

InputESSource::~InputESSource()
{
    // The pending task carries a raw pointer to this input and would run on a deleted object if it
    // stayed scheduled.
    fMultiplexor.envir().taskScheduler().unscheduleDelayedTask(fResumeTask);
    if (fOwnsSource && fSource != nullptr)
        Medium::close(fSource);
    // Each destructor deletes its successor, so deleting the head of the list deletes the whole
    // list.
    delete fNext;
}

// Held regions and the write offset stay as they are. A packet that was not handed over has not
// moved the write offset, so the next one reuses its bytes; one that was handed over keeps its
// region until its block is released.
void InputESSource::reset()
{
    fPesSize = 0;
    fPesInUse = false;
}

void InputESSource::drop()
{
    // A packet in use went out; one with only its header room has no frame.
    if (fIsVideo && !fPesInUse && fPesSize > fHeaderRoom) {
        auto* decoded = dynamic_cast<DecodeTimeSource*>(fSource);
        if (decoded != nullptr)
            decoded->deliveredFramesDropped();
    }
    // Comes last because the check above needs the size and the in-use flag that this clears.
    reset();
}

// Splits the time into 90 kHz ticks and a remainder in hundredths of a tick. For 1 s and 50 µs, 50
// * 9 = 450 gives 4 ticks and remainder 50, so the PTS is 90004 and the extension 50. Seconds and
// microseconds are converted separately, in 64 bits, so no precision is lost before the wrap.
MPEG1or2Demux::SCR InputESSource::ptsOf(const struct timeval& time)
{
    const uint64_t seconds = static_cast<uint64_t>(time.tv_sec);
    const uint64_t micros = static_cast<uint64_t>(time.tv_usec);
    const uint64_t pts = (seconds * 90000 + micros * 9 / 100) % TS_CLOCK_WRAP;
    MPEG1or2Demux::SCR scr;
    scr.highBit = static_cast<u_int8_t>(pts >> 32);
    scr.remainingBits = static_cast<u_int32_t>(pts);
    scr.extension = static_cast<u_int16_t>((micros * 9) % 100);
    scr.isValid = True;
    return scr;
}

namespace {

// A 33-bit time stamp in its 5 bytes, behind the 4-bit prefix (0010 PTS
// alone, 0011 PTS with DTS, 0001 DTS), marker bits set.
void putTimeStamp(uint8_t* at, uint8_t prefix, uint64_t stamp)
{
    // The 33 bits are spread as 3, 8, 7, 8 and 7, with a marker bit ending the first, third and
    // fifth byte. Stamp 90000 with prefix 2 becomes 21 00 05 BF 21 in hex.
    at[0] = static_cast<uint8_t>((prefix << 4) + 1 + 2 * ((stamp >> 30) & 0x07));
    at[1] = static_cast<uint8_t>(stamp >> 22);
    at[2] = static_cast<uint8_t>(2 * ((stamp >> 15) & 0x7F) + 1);
    at[3] = static_cast<uint8_t>(stamp >> 7);
    at[4] = static_cast<uint8_t>(2 * (stamp & 0x7F) + 1);
}

} // namespace

void InputESSource::writePesHeader(uint8_t* at, uint32_t size, bool withDts)
{
    at[0] = 0x00;
    at[1] = 0x00;
    at[2] = 0x01;
    at[3] = fStreamId;
    // PES_packet_length counts the bytes after the length field itself, which ends at byte 6. A
    // packet of 1000 bytes gives 994, and 65541 is the largest size that still fits the 16-bit
    // field.
    const uint32_t length = size - 6;
    const uint32_t field = length >= 65536 ? 0 : length; // 0: unbounded (video only reaches it)
    at[4] = static_cast<uint8_t>(field >> 8);
    at[5] = static_cast<uint8_t>(field);
    at[6] = 0x80;
    at[7] = withDts ? 0xC0 : 0x80; // PTS_DTS_flags
    // Counts the bytes that follow this one: 5 for each time stamp. With the 9 bytes up to here
    // that makes 14 or 19, the two header size constants.
    at[8] = withDts ? 0x0A : 0x05; // PES_header_data_length
    putTimeStamp(at + 9, withDts ? 0x3 : 0x2, scrBase(fScr));
    if (withDts)
        putTimeStamp(at + 14, 0x1, scrBase(fDts));
}

void InputESSource::askForNewData()
{
    GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(fRelayId);
    // The frame bytes of a packet in use are being read through its block, so nothing may be
    // appended until reset.
    if (fPesInUse)
        return;
    // A size of 0 means no packet is started. Otherwise the region is already chosen, and a packet
    // below the low-water mark goes on filling behind its earlier frames.
    if (fPesSize == 0) {
        if (fHeld.empty())
            fWriteOffset = 0; // nothing held: start over at the beginning
        updateRoom();
        if (fFreeSize >= fMinFreeSize) {
            fPesStart = fRing->getData() + fWriteOffset;
        } else if (!wrapped() && fReleaseOffset >= fMinFreeSize) {
            // The tail is too short: go on before the oldest held region.
            fWriteOffset = 0;
            // Needs the new write offset: with it at 0 the ring counts as wrapped, and the free
            // size becomes the distance to the oldest held region. If that region starts at 40000,
            // the packet may use 40000 bytes.
            updateRoom();
            fPesStart = fRing->getData();
        } else {
            // Full: no region a block still holds is overwritten. Reading
            // resumes when a release makes room (freeMemoryBlock).
            if (!fRingFull && !fMultiplexor.errorReported()) {
                std::ostringstream text;
                text << "SESSION[" << fMultiplexor.sessionName() << "] " << kindOf(fIsVideo)
                     << " askForNewData buffer is full, used offset: " << fReleaseOffset
                     << ", free offset: " << fWriteOffset << ", free size: " << fFreeSize
                     << ", min size: " << fMinFreeSize;
                VELTORA_LOG_ERROR(TSMultiplexor::logger, "ERROR EVENT: " << text.str());
                fMultiplexor.reportErrorEvent(text.str());
            }
            // Limits the error to one per full spell and tells freeMemoryBlock that a reader is
            // waiting to be resumed.
            fRingFull = true;
            return;
        }
        fRingFull = false;
        // The frames go behind this gap, so the header can be written later without moving them.
        fPesSize = fHeaderRoom;
    } else if (pesBytes() >= LOW_WATER_MARK) {
        return; // ready: waits to be handed over
    }
    // live555 treats a second getNextFrame on a source that is still reading as a fatal error.
    if (fSource == nullptr || fSource->isCurrentlyAwaitingData())
        return;
    VELTORA_LOG_DEBUG(TSMultiplexor::logger, "SESSION[" << fMultiplexor.sessionName()
                                                        << "] askForNewData fStreamId = " << unsigned(fStreamId)
                                                        << ", getNextFrame");
    // fFreeSize counts from the start of the packet, so the bytes already in it are taken off the
    // room offered. If the source closes, the handler is called for the multiplexor, not for this
    // input.
    fSource->getNextFrame(fPesStart + fPesSize, fFreeSize - fPesSize, afterGettingFrame, this, closeMultiplexor,
                          &fMultiplexor);
}

void InputESSource::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                      struct timeval presentationTime, unsigned /*durationInMicroseconds*/)
{
    static_cast<InputESSource*>(clientData)->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

void InputESSource::afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes,
                                       struct timeval presentationTime)
{
    GLOBAL_ERROR_LAST_RTP_RELAY_ID = static_cast<int32_t>(fRelayId);
    const std::string& session = fMultiplexor.sessionName();
    if (numTruncatedBytes > 0) {
        fMultiplexor.envir() << "FramedSource: input buffer too small; increase \"MAX_INPUT_ES_FRAME_SIZE\" in "
                                "\"FramedSource\" by at least "
                             << numTruncatedBytes << " bytes!\n";
    }
    const uint32_t room = fFreeSize - fPesSize;
    if (frameSize > room) {
        // A source that reports more than it was offered: only the offered
        // bytes are in the ring.
        VELTORA_LOG_ERROR(TSMultiplexor::logger, "SESSION[" << session << "] " << kindOf(fIsVideo)
                                                            << " frame of " << frameSize
                                                            << " bytes reported into " << room
                                                            << " bytes of room: cut to the room");
        frameSize = room;
    }
    VELTORA_LOG_DEBUG(TSMultiplexor::logger, "SESSION[" << session << "] afterGettingFrame fStreamId = "
                                                        << unsigned(fStreamId) << " time("
                                                        << presentationTime.tv_sec << ", "
                                                        << presentationTime.tv_usec << ")");
    // Just the header room is filled, so this is the packet's first frame. Its times become those
    // of the whole packet; frames appended later leave them alone.
    if (fPesSize == fHeaderRoom) {
        fScr = ptsOf(presentationTime);
        // Only video is reordered; its packets have the room for a DTS.
        const auto* decoded = fIsVideo ? dynamic_cast<const DecodeTimeSource*>(fSource) : nullptr;
        // A DTS equal to the PTS stands for no DTS, which is how deliverBufferToClient chooses the
        // header.
        fDts = decoded != nullptr ? ptsOf(decoded->lastDecodeTime()) : fScr;
        VELTORA_LOG_DEBUG(TSMultiplexor::logger, "SESSION[" << session << "] afterGettingFrame fStreamId = "
                                                            << unsigned(fStreamId) << " PTS(" << scrBase(fScr)
                                                            << ")");
    }
    fPesSize += frameSize;
    fMultiplexor.setPresentationTime(presentationTime);

    if (fInputKbps == 0) {
        // A rate measured over a burst read at once may be anything: no
        // input takes more than 1 Tbit/s of the mux.
        const float rate = std::min(bitRateReader != nullptr && fSource != nullptr ? bitRateReader(fSource) : 0.0f,
                                    1e12f);
        // Video is rounded to whole megabits: 3.6 Mbit/s gives 4000 kbps, while 400 kbit/s rounds
        // to 0 and falls back to 500, as does an unmeasured rate. Audio is rounded to whole
        // kilobits and stays 0 while unmeasured, so the rate is read again at the next frame.
        if (fIsVideo) {
            const int megabits = rate > 0.0f ? static_cast<int>((rate + 500000.0f) / 1000000.0f) : 0;
            fInputKbps = megabits > 0 ? megabits * 1000 : 500;
        } else {
            fInputKbps = rate > 0.0f ? static_cast<int>((rate + 500.0f) / 1000.0f) : 0;
        }
        VELTORA_LOG_DEBUG(TSMultiplexor::logger, "SESSION[" << session << "] afterGettingFrame fStreamId = "
                                                            << unsigned(fStreamId) << ", kbps = " << fInputKbps);
    }

    // With deferred delivery this method neither hands the packet over nor requests more, but
    // leaves both to the multiplexor.
    if (fDeferredDelivery) {
        fMultiplexor.awaitNewBuffer(nullptr);
    } else {
        // Handed over at once, or lost: before the mux rate is known, or
        // short of the low-water mark.
        if (fMultiplexor.checkTotalBitRate() && deliverBufferToClient())
            reset();
        else
            drop();
        // Both branches above have cleared the packet. Without that, the in-use check would end
        // this call early and reading would stop.
        askForNewData();
    }
}

bool InputESSource::deliverBufferToClient()
{
    // The test against the header room must come before pesBytes, which is unsigned: an empty
    // video packet would give 0 - 19 + 14, wrap to a huge number and pass the low-water mark.
    if (fPesInUse || fPesSize < fHeaderRoom || pesBytes() < LOW_WATER_MARK) {
        VELTORA_LOG_DEBUG(TSMultiplexor::logger, "SESSION[" << fMultiplexor.sessionName()
                                                            << "] deliverBufferToClient LOW WATER MARK for ID: "
                                                            << unsigned(fStreamId));
        return false;
    }
    const bool withDts = scrBase(fDts) != scrBase(fScr);
    // Audio has 14 bytes of header room and its DTS equals its PTS, so the longer header is chosen
    // for video alone and the subtraction below cannot go negative.
    const uint32_t headerSize = withDts ? PES_HEADER_SIZE_WITH_DTS : PES_HEADER_SIZE;
    // The header ends where the first frame begins.
    fPesStart += fHeaderRoom - headerSize;
    // The region includes header room that the packet may not use. A 1000-byte video frame without
    // a DTS fills a region of 1019 bytes, while its packet starts 5 bytes later and has 1014. Both
    // sizes are kept: the region for ring accounting, the packet size to recognise the block on
    // release.
    const uint32_t offset = fWriteOffset;
    const uint32_t region = fPesSize;
    const uint32_t size = fPesSize - (fHeaderRoom - headerSize);
    writePesHeader(fPesStart, size, withDts);
    fPesInUse = true;
    // The region is recorded and the offsets are moved before the block is handed over, because
    // the block may be released during handleNewBuffer and freeMemoryBlock must find it.
    fHeld.push_back(HeldRegion{offset, region, size});
    fHeldBytes += region;
    fWriteOffset += region;
    updateRoom();
    const bool endOfBuffer = fFreeSize < fMinFreeSize;
    if (endOfBuffer)
        VELTORA_LOG_DEBUG(TSMultiplexor::logger, "SESSION[" << fMultiplexor.sessionName()
                                                            << "] deliverBufferToClient end of buffer for ID: "
                                                            << unsigned(fStreamId));
    auto block = std::make_shared<MemoryBlock>();
    block->data = fPesStart;
    block->size = size;
    block->offset = offset;
    block->endOfBuffer = endOfBuffer;
    block->releaseCallback = freeMemoryBlockStatic;
    block->owner = this;
    fMultiplexor.handleNewBuffer(std::move(block), fMpegVersion, fDts, fDelayUs, fInputKbps);
    return true;
}

void InputESSource::freeMemoryBlockStatic(void* owner, unsigned char* data, unsigned int size, unsigned int offset,
                                          bool endOfBuffer)
{
    static_cast<InputESSource*>(owner)->freeMemoryBlock(data, size, offset, endOfBuffer);
}

void InputESSource::freeMemoryBlock(uint8_t* /*data*/, uint32_t size, uint32_t offset, bool /*endOfBuffer*/)
{
    const std::string& session = fMultiplexor.sessionName();
    bool errorDue = false;
    // Blocks are expected back oldest first. Offset and size must both match, and the held total
    // drops by the region size, not by the smaller block size.
    if (!fHeld.empty() && fHeld.front().offset == offset && fHeld.front().blockSize == size) {
        fHeldBytes -= fHeld.front().size;
        fHeld.pop_front();
    } else {
        VELTORA_LOG_ERROR(TSMultiplexor::logger,
                          "SESSION[" << session
                                     << "] freeMemoryBlock, invalid buffer offset, does not match last used pos");
        errorDue = true;
        // Regions are kept by block, so one given back out of order frees
        // exactly its own bytes and nothing another block still holds.
        auto found = std::find_if(fHeld.begin(), fHeld.end(), [offset, size](const HeldRegion& region) {
            return region.offset == offset && region.blockSize == size;
        });
        if (found != fHeld.end()) {
            fHeldBytes -= found->size;
            // Space freed in the middle becomes usable once the older regions are back too,
            // because updateRoom looks at the front region alone.
            fHeld.erase(found);
        } else {
            VELTORA_LOG_ERROR(TSMultiplexor::logger, "SESSION[" << session << "] freeMemoryBlock, invalid buffer offset");
        }
    }
    // Must precede the report and the room check below, which both use the recomputed offsets and
    // free size.
    updateRoom();
    if (errorDue && !fMultiplexor.errorReported()) {
        std::ostringstream text;
        text << "SESSION[" << session << "] freeMemoryBlock, invalid buffer offset, used offset: " << fReleaseOffset
             << ", free offset: " << fWriteOffset << ", free size: " << fFreeSize << ", min size: " << fMinFreeSize;
        VELTORA_LOG_ERROR(TSMultiplexor::logger, "ERROR EVENT: " << text.str());
        fMultiplexor.reportErrorEvent(text.str());
    }
    // Mirrors the choices in askForNewData: start over in an empty ring, go on at the write
    // offset, or wrap to the start. If they differed, a resumed read could find the ring still
    // full, or a usable gap could go unnoticed.
    const bool roomForAPacket =
        fHeld.empty() || fFreeSize >= fMinFreeSize || (!wrapped() && fReleaseOffset >= fMinFreeSize);
    // At most one resume task is pending, however many blocks come back before it runs.
    if (fRingFull && fResumeTask == nullptr && roomForAPacket) {
        // Not from here: a release may run inside the multiplexor's own
        // packet building.
        fResumeTask = fMultiplexor.envir().taskScheduler().scheduleDelayedTask(0, resumeReading, this);
    }
}

// Equality counts as wrapped: a packet that exactly filled the gap leaves the write offset on the
// oldest region, and the free size must then be 0, not the rest of the ring.
bool InputESSource::wrapped() const
{
    // The oldest held region lies ahead of the write offset: the writer has
    // gone round and may not pass it.
    return !fHeld.empty() && fHeld.front().offset >= fWriteOffset;
}

// Counts one contiguous stretch. In a ring of 100000 with the oldest region at 20000 and the write
// offset at 70000, the free size is 30000; the 20000 bytes at the front are left out until the
// writer wraps.
void InputESSource::updateRoom()
{
    const uint32_t capacity = fRing->getAllocSize();
    fReleaseOffset = fHeld.empty() ? fWriteOffset : fHeld.front().offset;
    fFreeSize = wrapped() ? fReleaseOffset - fWriteOffset : capacity - fWriteOffset;
}

void InputESSource::resumeReading(void* clientData)
{
    auto* input = static_cast<InputESSource*>(clientData);
    // Cleared first, as the task has already fired: if the ring is still full, a later release can
    // then schedule a new one.
    input->fResumeTask = nullptr;
    input->askForNewData();
}

// Counts header room with the held regions, but not a packet still being filled or a tail skipped
// by wrapping.
float InputESSource::getUsageRatio() const
{
    const uint32_t capacity = fRing->getAllocSize();
    return capacity == 0 ? 0.0f : static_cast<float>(fHeldBytes) / static_cast<float>(capacity);
}

} // namespace Veltora
