#include "Framers/TSMultiplexorSimple.h"

#include "Framers/TSDataBlocks.h"
#include "createObject.h"

namespace Veltora {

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
        } else if (fQueue && (fQueue->fStreamId & 0xFF) == streamId) {
            const unsigned long long clock = getPCR();
            fQueue->push(block, delayUs, scrBase(scr), clock);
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
    doGetNextFrame();
}

void TSMultiplexorSimple::doGetNextFrame()
{
    markRelay();
    if (fBufferPos >= fBufferSize) {
        awaitNewBuffer(fBuffer);
        return;
    }
    const uint64_t n = fPacketCount++;
    if (n % PAT_PERIOD == 0) {
        deliverPATPacket();
    } else if ((n + 1) % PMT_PERIOD == 0) {
        deliverPMTPacket(false);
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
    packTransportPacket(pid, buffer, bufferSize, position, withPcr);
}

void TSMultiplexorSimple::doStopGettingFrames()
{
    stopInputs();
}

} // namespace Veltora
