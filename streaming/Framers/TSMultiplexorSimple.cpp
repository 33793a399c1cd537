#include "Framers/TSMultiplexorSimple.h"

#include "Framers/TSDataBlocks.h"
#include "createObject.h"

namespace Veltora {

namespace {

constexpr uint64_t PCR_MODULUS = TS_CLOCK_WRAP * 300; // 27 MHz
constexpr uint64_t PCR_INTERVAL_MAX = 1080000;        // 40 ms at 27 MHz
constexpr uint64_t PCR_JUMP = 27000000;               // 1 s: farther is a new time base
// 100 ms at 27 MHz. The PAT and PMT also go by time, not by packet count
// alone: at a low rate 500 packets last seconds, and a receiver that joins
// waits for them that long.
constexpr uint64_t PSI_PERIOD = 2700000;

uint64_t pcrOf(const MPEG1or2Demux::SCR& scr) { return scrBase(scr) * 300 + (scr.extension & 0x1FF); }

MPEG1or2Demux::SCR scrOfPcr(uint64_t pcr)
{
    const uint64_t base = (pcr / 300) % TS_CLOCK_WRAP;
    MPEG1or2Demux::SCR scr;
    scr.highBit = static_cast<u_int8_t>(base >> 32);
    scr.remainingBits = static_cast<u_int32_t>(base);
    scr.extension = static_cast<u_int16_t>(pcr % 300);
    scr.isValid = True;
    return scr;
}

} // namespace

TSMultiplexorSimple* TSMultiplexorSimple::createNew(const std::string& sessionName, unsigned int relayId,
                                                    UsageEnvironment& env, bool ownsInputs)
{
    return new TSMultiplexorSimple(sessionName, relayId, env, ownsInputs);
}

TSMultiplexorSimple::TSMultiplexorSimple(const std::string& sessionName, unsigned int relayId, UsageEnvironment& env,
                                         bool ownsInputs)
    : TSMultiplexor(sessionName, relayId, env, ownsInputs),
      fPacketCount(0),
      fLastPcr(0),
      fPcrWrapCount(0)
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] TSMultiplexorSimple created");
}

TSMultiplexorSimple::~TSMultiplexorSimple()
{
    fQueue.reset(); // its blocks go back to their inputs first
    fBufferBlock.reset();
    deleteInputs();
    VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] TSMultiplexorSimple destroyed");
}

void TSMultiplexorSimple::addNewVideoSource(FramedSource* source, int mpegVersion)
{
    addVideoStream(source, mpegVersion, VIDEO_DELAY_US, VIDEO_RING_SIZE, true);
}

void TSMultiplexorSimple::addNewAudioSource(FramedSource* source, int mpegVersion)
{
    addAudioStream(source, mpegVersion, AUDIO_DELAY_US, AUDIO_RING_SIZE, true);
}

void TSMultiplexorSimple::addNewInputSource(FramedSource* source, unsigned char streamId, int mpegVersion,
                                            int delayUs, bool isVideo)
{
    addInput(source, streamId, mpegVersion, delayUs, isVideo, true, isVideo ? VIDEO_RING_SIZE : AUDIO_RING_SIZE);
}

void TSMultiplexorSimple::registerStream(unsigned char streamId, int mpegVersion, bool isPCR)
{
    TSMultiplexor::registerStream(streamId, mpegVersion, isPCR);
    if (!isPCR)
        fQueue = createObject<TSDataBlocks>(streamId, fSessionName);
}

unsigned long long TSMultiplexorSimple::getPCR()
{
    const uint64_t raw = scrBase(fPcr);
    if (fLastPcr == 0) {
        fLastPcr = raw;
        return raw;
    }
    if (raw < fLastPcr && fLastPcr > TS_WRAP_HIGH && raw < TS_WRAP_LOW)
        ++fPcrWrapCount;
    fLastPcr = raw;
    return raw + fPcrWrapCount * TS_CLOCK_WRAP;
}

void TSMultiplexorSimple::handleNewBuffer(std::shared_ptr<MemoryBlock> block, int mpegVersion,
                                          MPEG1or2Demux::SCR scr, int delayUs, int /*inputKbps*/)
{
    if (!block || block->size < 4)
        return;
    if (takeBuffer(*block, mpegVersion)) {
        const uint8_t streamId = fCurrentStreamId;
        if (streamId == fPcrStreamId) {
            fBufferBlock = std::move(block);
            fPcr = scr;
            if (delayUs > 0) {
                const uint32_t amount = static_cast<uint32_t>(delayUs + PCR_OFFSET_US) * 90u / 1000u;
                const uint64_t base = scrBase(scr);
                const uint64_t pcr = (base + TS_CLOCK_WRAP - amount) % TS_CLOCK_WRAP;
                fPcr.highBit = static_cast<u_int8_t>(pcr >> 32);
                fPcr.remainingBits = static_cast<u_int32_t>(pcr);
                if (scr.highBit && !fPcr.highBit)
                    fPcr.extension = 0;
            }
            planPcrsBefore(pcrOf(fPcr));
        } else if (fQueue && (fQueue->fStreamId & 0xFF) == streamId) {
            const unsigned long long clock = getPCR();
            fQueue->push(std::move(block), delayUs, scrBase(scr), clock);
            fBufferPos = fBufferSize;
            const uint64_t pts = fQueue->fLastExtendedPts;
            VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] AUDIO handleNewBuffer SIZE = " << fBufferSize
                                                 << " pts = " << pts << ", pcr = " << clock << ", delay = "
                                                 << (pts > clock ? pts - clock : clock - pts) << ", next pos = "
                                                 << fQueue->fLastDue << ", QUEUE: " << fQueue->size());
        } else {
            // Neither the PCR stream nor the queued one (a second video, or
            // a stream registered without a queue): dropped.
            VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] dropped PES of stream " << unsigned(streamId)
                                                 << ": neither the PCR stream nor queued");
            fBufferPos = fBufferSize;
        }
    }
    // Packets go out from here, and inputs hand over further blocks inside
    // it: a reference kept on this stack would return its block after those,
    // out of the order in which the ring gave them.
    block.reset();
    doGetNextFrame();
}

void TSMultiplexorSimple::doGetNextFrame()
{
    markRelay();
    if (fBufferPos >= fBufferSize) {
        fBufferBlock.reset(); // sent: its region goes back before the next is taken
        awaitNewBuffer(fBuffer);
        return;
    }
    const uint64_t n = fPacketCount++;
    if (n % PAT_PERIOD == 0 || fPatDue) {
        deliverPATPacket();
        fPatDue = false;
        fPatPcr = fWrittenPcr;
    } else if ((n + 1) % PMT_PERIOD == 0 || fPmtDue) {
        deliverPMTPacket(false);
        fPmtDue = false;
        fPmtPcr = fWrittenPcr;
    } else if (fCatchUpSent < fCatchUpPcrs) {
        const MPEG1or2Demux::SCR pesPcr = fPcr;
        const uint64_t pcr = fCatchUpFrom + fCatchUpStep * ++fCatchUpSent;
        fPcr = scrOfPcr(pcr);
        packPcrOnlyPacket();
        fPcr = pesPcr;
        notePcrWritten(pcr);
    } else if (fQueue && fQueue->fCurrentDue <= getPCR()) {
        deliverDataToClient(static_cast<unsigned char>(fQueue->fStreamId), fQueue->fCurrentData,
                            fQueue->fCurrentSize, fQueue->fCurrentPos, 0);
        fQueue->checkCompletion();
    } else {
        unsigned position = fBufferPos;
        deliverDataToClient(fCurrentStreamId, fBuffer, fBufferSize, position, 0);
        fBufferPos = position;
    }
    FramedSource::afterGetting(this);
}

void TSMultiplexorSimple::awaitNewBuffer(unsigned char* finishedBuffer)
{
    if (finishedBuffer != nullptr)
        resetInputOwning(finishedBuffer);
    if (isCurrentlyAwaitingData())
        offerDelivery();
    askInputsForData();
}

void TSMultiplexorSimple::deliverDataToClient(unsigned char pid, unsigned char* buffer, unsigned int bufferSize,
                                              unsigned int& position, unsigned long long /*pcr*/)
{
    const bool withPcr = pid == fPcrStreamId && position == 0 &&
                         (fPcr.highBit != 0 || fPcr.remainingBits != 0 || fPcr.extension != 0);
    if (packTransportPacket(pid, buffer, bufferSize, position, withPcr) && withPcr)
        notePcrWritten(pcrOf(fPcr));
}

void TSMultiplexorSimple::planPcrsBefore(uint64_t next)
{
    fCatchUpPcrs = fCatchUpSent = 0;
    if (!fPcrWritten)
        return;
    const uint64_t last = fWrittenPcr % PCR_MODULUS;
    const uint64_t step = (next + PCR_MODULUS - last) % PCR_MODULUS;
    if (step > PCR_JUMP) {
        // Back, or far ahead: a new time base, not a gap to fill.
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] PCR steps from " << last << " to " << next
                                             << " (27 MHz): discontinuity");
        markPcrDiscontinuity();
    } else if (step > PCR_INTERVAL_MAX) {
        const uint64_t parts = (step + PCR_INTERVAL_MAX - 1) / PCR_INTERVAL_MAX;
        fCatchUpPcrs = static_cast<unsigned>(parts - 1);
        fCatchUpFrom = fWrittenPcr;
        fCatchUpStep = step / parts;
    }
}

void TSMultiplexorSimple::notePcrWritten(uint64_t pcr)
{
    if (!fPcrWritten) {
        fWrittenPcr = fPatPcr = fPmtPcr = pcr;
        fPcrWritten = true;
        return;
    }
    // Extended past the wrap; a step back (a new time base) restarts the
    // PSI times from here.
    const uint64_t step = (pcr + PCR_MODULUS - fWrittenPcr % PCR_MODULUS) % PCR_MODULUS;
    if (step > PCR_JUMP) {
        fWrittenPcr = fPatPcr = fPmtPcr = pcr;
        return;
    }
    fWrittenPcr += step;
    // The PAT and PMT go right after this PCR when waiting for the next one
    // (up to 40 ms later) could take them past 100 ms: the stream time of a
    // packet lies anywhere up to a PCR interval after its PCR.
    fPatDue = fPatDue || fWrittenPcr + 2 * PCR_INTERVAL_MAX > fPatPcr + PSI_PERIOD;
    fPmtDue = fPmtDue || fWrittenPcr + 2 * PCR_INTERVAL_MAX > fPmtPcr + PSI_PERIOD;
}

void TSMultiplexorSimple::doStopGettingFrames()
{
    stopInputs();
}

} // namespace Veltora
