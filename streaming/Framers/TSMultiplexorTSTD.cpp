/*
 * Answers each request of the reader with one transport packet. A request that finds the last PES
 * spent asks the inputs; handleNewBuffer then keeps a PES of the PCR stream in fBuffer, or queues
 * one of the other stream, and re-enters the request. While the PES in hand has bytes left,
 * doGetNextFrame picks each packet by the stream clock. The mux rate has to be settled before the
 * first PES of the PCR stream starts that clock, and resync leads back to that point.
 */
#include "Framers/TSMultiplexorTSTD.h"

#include "Framers/InputESSource.h"
#include "Framers/TSDataBlocks.h"
#include "Logger4CXX.h"
#include "createObject.h"

#include <UsageEnvironment.hh>

namespace Veltora {

namespace {

// Only its DEBUG level is asked: it switches the peak simulator on.
const std::shared_ptr<Logger> peakLogger = Logger4CXX::create("Veltora.Framers.PeakSimulator");

bool peakSimulatorOn()
{
    return peakLogger && peakLogger->isDebugEnabled();
}

// Counted from the end of the last peak: with the 3 s of the peak itself, two peaks start 73 s
// apart.
constexpr int64_t PEAK_PERIOD_US = 70000000;
constexpr int64_t PEAK_LENGTH_US = 3000000;

} // namespace

TSMultiplexorTSTD* TSMultiplexorTSTD::createNew(const std::string& session, unsigned relayId, UsageEnvironment& env,
                                                bool ownsInputs)
{
    return new TSMultiplexorTSTD(session, relayId, env, ownsInputs);
}

TSMultiplexorTSTD::TSMultiplexorTSTD(const std::string& session, unsigned relayId, UsageEnvironment& env,
                                     bool ownsInputs)
    : TSMultiplexor(session, relayId, env, ownsInputs),
      fVideoDueTime(0),
      fLastVideoPts(0),
      fPtsWrapCount(0),
      fPtsWrapPending(false),
      fPeakState(0),
      fSavedRate(0),
      fPeakRate(0),
      fPeakTask(nullptr)
{
}

TSMultiplexorTSTD::~TSMultiplexorTSTD()
{
    {
        // The task holds a bare pointer to this object, so it has to go before anything is torn
        // down.
        std::lock_guard<std::mutex> lock(fPeakMutex);
        envir().taskScheduler().unscheduleDelayedTask(fPeakTask);
    }
    fAudioQueue.reset(); // its blocks go back to their inputs first
    deleteInputs();
    VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] TSMultiplexorTSTD destroyed");
}

// Adds the margin, then cuts to whole packets of 1504 bits. 4000 kbit/s plus 25 % is 5,000,000
// bit/s, which holds 3324 packets and gives 4,999,296. 1000 kbit/s gets 50 %, 1,500,000, and gives
// 997 packets, 1,499,488. A sum of 0 gives 0, which settleRate reads as not settled.
int TSMultiplexorTSTD::muxRateForInputs(int64_t totalKbps)
{
    if (totalKbps <= 0)
        return 0;
    const int64_t total = totalKbps * 1000;
    const int64_t margin = static_cast<int64_t>(static_cast<double>(total) * (total <= 1249999 ? 0.5 : 0.25));
    const int64_t rate = (total + margin) / TS_PACKET_BITS * TS_PACKET_BITS;
    // The cap is itself a whole number of packets, so the result stays one. It bites just above
    // 8000 kbit/s of input: 8002 gives 6650 packets, cut to 6649.
    return static_cast<int>(rate > MAX_AUTOMATIC_RATE ? MAX_AUTOMATIC_RATE : rate);
}

void TSMultiplexorTSTD::addNewVideoSource(FramedSource* source, int mpegVersion)
{
    addVideoStream(source, mpegVersion, VIDEO_DELAY_US, VIDEO_RING_SIZE, true);
}

void TSMultiplexorTSTD::addNewAudioSource(FramedSource* source, int mpegVersion)
{
    addAudioStream(source, mpegVersion, AUDIO_DELAY_US, AUDIO_RING_SIZE, true);
}

void TSMultiplexorTSTD::addNewInputSource(FramedSource* source, unsigned char streamId, int mpegVersion,
                                          int delayUs, bool isVideo)
{
    addInput(source, streamId, mpegVersion, delayUs, isVideo, true, isVideo ? VIDEO_RING_SIZE : AUDIO_RING_SIZE);
}

void TSMultiplexorTSTD::registerStream(unsigned char streamId, int mpegVersion, bool isPCR)
{
    TSMultiplexor::registerStream(streamId, mpegVersion, isPCR);
    // The PCR stream needs no queue, as its PES is sent straight from fBuffer. A further non-PCR
    // stream replaces the queue of the one before, whose PES packets handleNewBuffer then drops.
    if (!isPCR)
        fAudioQueue = createObject<TSDataBlocks>(streamId, fSessionName);
}

bool TSMultiplexorTSTD::settleRate()
{
    if (fClock.rate != 0)
        return true;
    if (fTargetBitRate > 0) {
        fClock.rate = muxRateForTarget(fTargetBitRate);
        VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] FORCE TS MUX RATE TO " << fClock.rate << " bps");
        return true;
    }
    int64_t total = 0;
    if (!sumInputKbps(total)) {
        dropIdleInputData();
        return false;
    }
    fClock.rate = muxRateForInputs(total);
    VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] TS MUX RATE = " << fClock.rate << " bps");
    return true;
}

bool TSMultiplexorTSTD::checkTotalBitRate()
{
    if (fClock.rate != 0)
        return true;
    int64_t total = 0;
    if (!sumInputKbps(total))
        return false;
    fClock.rate = muxRateForInputs(total);
    VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] TS MUX RATE = " << fClock.rate << " bps");
    return true;
}

void TSMultiplexorTSTD::fillPCR()
{
    fClock.fillPcr(fPcr, TSTDClock::Rounding::NEAREST, true, logger, fSessionName);
}

void TSMultiplexorTSTD::initClockAndDelivery(MPEG1or2Demux::SCR& scr, uint32_t delayUs)
{
    fClock.start(scr, delayUs);
    if (peakSimulatorOn()) {
        std::lock_guard<std::mutex> lock(fPeakMutex);
        VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] -> INIT rate = " << fClock.rate);
        // After a resync a task from the earlier start may still be pending; without this, two
        // chains would run side by side and toggle the state against each other.
        envir().taskScheduler().unscheduleDelayedTask(fPeakTask);
        fPeakState = 0;
        fPeakRate = 0;
        fPeakTask = envir().taskScheduler().scheduleDelayedTask(PEAK_PERIOD_US, simulatePeakCallback, this);
    }
}

void TSMultiplexorTSTD::simulatePeakCallback(void* clientData)
{
    if (clientData != nullptr)
        static_cast<TSMultiplexorTSTD*>(clientData)->simulatePeak();
}

void TSMultiplexorTSTD::simulatePeak()
{
    markRelay();
    std::lock_guard<std::mutex> lock(fPeakMutex);
    fPeakTask = nullptr;
    // With the level off the chain ends here; only the next start of the clock begins another.
    if (!peakSimulatorOn())
        return;
    int64_t next;
    if (fPeakState == 0) {
        fSavedRate = fClock.rate;
        fPeakRate = fClock.rate + fClock.rate / 100;
        fPeakState = 1;
        next = PEAK_LENGTH_US;
        VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] INCREASED BIT RATE TO: " << fPeakRate);
    } else {
        fPeakRate = 0;
        fPeakState = 0;
        next = PEAK_PERIOD_US;
        VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] BACK TO BIT RATE TO: " << fSavedRate);
    }
    fPeakTask = envir().taskScheduler().scheduleDelayedTask(next, simulatePeakCallback, this);
}

int TSMultiplexorTSTD::simulatedRate()
{
    std::lock_guard<std::mutex> lock(fPeakMutex);
    return fPeakState == 1 ? fPeakRate : fClock.rate;
}

// Forgets the time base and what was measured on it. fPtsWrapPending needs no reset: with
// fLastVideoPts at 0 the next non-zero time stamp clears it, and none can pass for a wrap.
void TSMultiplexorTSTD::resync()
{
    fClock.clear();
    fVideoDueTime = 0;
    fLastVideoPts = 0;
    fPtsWrapCount = 0;
    fErrorReported = false;
    fLateCount = 0;
    if (fAudioQueue)
        fAudioQueue->reset();
    clearInputKbps();
    // The new clock starts behind the PCRs already sent: receivers must
    // take the step as a new time base, not lose lock.
    markPcrDiscontinuity();
}

// Sends one packet per call, in a fixed order of urgency: PCR, PAT, PMT, audio, video, null. As
// the test for a spent buffer comes first, a request is answered only while an unfinished PES of
// the PCR stream is in fBuffer; queued audio waits with everything else until the inputs bring the
// next one.
void TSMultiplexorTSTD::doGetNextFrame()
{
    markRelay();
    if (fBufferPos >= fBufferSize) {
        // No afterGetting here: the request stays open, and handleNewBuffer calls this method
        // again once data has come.
        awaitNewBuffer(fBuffer);
        return;
    }
    const uint64_t now = fClock.now();
    const bool videoDue = fCurrentStreamId == fPcrStreamId && now >= fVideoDueTime;
    if (fClock.pcrDue(now) && !videoDue) {
        // The PCR must not wait, for the video nor for anything else.
        packClockedPcrOnlyPacket(fClock, TSTDClock::Rounding::NEAREST, true);
    } else if (fClock.pcrDue(now)) {
        deliverVideoPacket(now);
    } else if (fClock.psiDue(fClock.lastPatTime, now)) {
        deliverPATPacket();
        // Noted as soon as it is sent, or the PAT would be due again on the next request and keep
        // out all below it.
        fClock.lastPatTime = now;
    } else if (fClock.psiDue(fClock.lastPmtTime, now)) {
        deliverPMTPacket(false);
        fClock.lastPmtTime = now;
    } else if (fAudioQueue && fAudioQueue->fCurrentDue <= now) {
        deliverDataToClient(static_cast<unsigned char>(fAudioQueue->fStreamId), fAudioQueue->fCurrentData,
                            fAudioQueue->fCurrentSize, fAudioQueue->fCurrentPos, now);
        fAudioQueue->checkCompletion();
    } else if (videoDue) {
        deliverVideoPacket(now);
    } else {
        // Time passes only by packets sent. Without the null packet the clock would stand still,
        // and video or audio not yet due would never come due.
        deliverNullPacket();
    }
    // Last, since the reader may ask for the next packet, or close this object, from within it.
    FramedSource::afterGetting(this);
}

void TSMultiplexorTSTD::deliverVideoPacket(uint64_t now)
{
    unsigned position = fBufferPos;
    deliverDataToClient(fCurrentStreamId, fBuffer, fBufferSize, position, now);
    fBufferPos = position;
}

void TSMultiplexorTSTD::deliverDataToClient(unsigned char pid, unsigned char* buffer, unsigned int bufferSize,
                                            unsigned int& position, unsigned long long pcr)
{
    packClockedPacket(fClock, TSTDClock::Rounding::NEAREST, true, pid, buffer, bufferSize, position, pcr);
}

void TSMultiplexorTSTD::deliverNullPacket()
{
    packNullPacket(fClock);
}

void TSMultiplexorTSTD::handleNewBuffer(std::shared_ptr<MemoryBlock> block, int mpegVersion, MPEG1or2Demux::SCR scr,
                                        int delayUs, int /*inputKbps*/)
{
    if (!block || block->size < 4)
        return;
    if (!takeBuffer(*block, mpegVersion)) {
        doGetNextFrame();
        return;
    }
    const uint8_t streamId = fCurrentStreamId;
    if (streamId == fPcrStreamId) {
        if (!fClock.started())
            initClockAndDelivery(scr, static_cast<uint32_t>(delayUs));
        const uint64_t p = scrBase(scr);
        // Time stamps wrap at 2^33. A wrap is a fall from near the top to near the bottom; a small
        // step back, as with reordered pictures, is none. With the last at 8,589,930,000 and p at
        // 1000, the count becomes 1 and pts 8,589,935,592, comparable with the extended clock. The
        // pending flag bars a second count until the stamps rise again.
        if (!fPtsWrapPending && p < fLastVideoPts && fLastVideoPts > TS_WRAP_HIGH && p < TS_WRAP_LOW) {
            ++fPtsWrapCount;
            fPtsWrapPending = true;
            VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] PTS WRAP DETECTED COUNT: " << fPtsWrapCount
                                                << ", pts = " << p << ", last = " << fLastVideoPts);
        }
        if (fPtsWrapPending && p > fLastVideoPts) {
            fPtsWrapPending = false;
            VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] PTS WRAP ENDED");
        }
        const uint64_t pts = p + fPtsWrapCount * TS_CLOCK_WRAP;
        fLastVideoPts = p;
        // Unsigned: a PTS below the delay would give a due time near 2^64, and the video would not
        // start. The old due time stands instead.
        if (pts >= fClock.deliveryDelay)
            fVideoDueTime = pts - fClock.deliveryDelay;
        const uint64_t now = fClock.now();
        // Late means that the clock has passed the PTS itself, not just the due time a delay
        // earlier.
        if (now <= pts) {
            VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] VIDEO handleNewBuffer SIZE = " << fBufferSize
                                                 << " pts = " << pts << ", pcr = " << now << ", delay = "
                                                 << pts - now << ", next pos = " << fVideoDueTime);
            fLateCount = 0;
        } else {
            if (fLateCount <= 4) {
                VELTORA_LOG_WARN(logger, "SESSION[" << fSessionName << "] VIDEO handleNewBuffer SIZE = "
                                                    << fBufferSize << " pts = " << pts << ", pcr = " << now
                                                    << ", delay = " << now - pts << ", next pos = " << fVideoDueTime
                                                    << " LATE!");
            } else {
                VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] VIDEO handleNewBuffer SIZE = "
                                                     << fBufferSize << " pts = " << pts << ", pcr = " << now
                                                     << ", delay = " << now - pts << ", next pos = " << fVideoDueTime
                                                     << " LATE!");
            }
            ++fLateCount;
            if (!fErrorReported && fLateCount > LATE_RESYNC_COUNT) {
                VELTORA_LOG_WARN(logger, "SESSION[" << fSessionName
                                                    << "] is late while multiplexing TS packets, forcing resync");
                resync();
                // Marks the late PES as spent: doGetNextFrame then goes through awaitNewBuffer,
                // which sees to the rate before another PES starts the clock.
                fBufferPos = fBufferSize;
            }
        }
        doGetNextFrame();
        return;
    }

    if (!fAudioQueue || (fAudioQueue->fStreamId & 0xFF) != streamId) {
        // A stream neither the PCR stream nor queued: dropped.
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] dropped PES of stream " << unsigned(streamId)
                                             << ": neither the PCR stream nor queued");
        fBufferPos = fBufferSize;
        doGetNextFrame();
        return;
    }
    const uint64_t now = fClock.now();
    fAudioQueue->push(block, delayUs, scrBase(scr), now);
    // Checked after the push, so the 301st block sets off the report; it is queued all the same.
    if (!fErrorReported && fAudioQueue->size() > AUDIO_QUEUE_LIMIT) {
        std::ostringstream text;
        text << "SESSION[" << fSessionName << "] audio memory buffer overflow, size = " << fAudioQueue->size()
             << ", forcing restart";
        if (reportErrorEvent(text.str()))
            VELTORA_LOG_ERROR(logger, "ERROR EVENT: " << text.str());
    }
    // Otherwise doGetNextFrame would take the audio in fBuffer for a PES in progress and not ask
    // for video again.
    fBufferPos = fBufferSize;
    if (logger && logger->isInfoEnabled()) {
        const uint64_t pts = fAudioQueue->fLastExtendedPts;
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] AUDIO handleNewBuffer SIZE = " << fBufferSize
                                             << " pts = " << pts << ", pcr = " << now << ", delay = "
                                             << (pts > now ? pts - now : now - pts) << ", next pos = "
                                             << fAudioQueue->fLastDue << ", QUEUE: " << fAudioQueue->size());
    }
    doGetNextFrame();
}

void TSMultiplexorTSTD::awaitNewBuffer(unsigned char* finishedBuffer)
{
    if (finishedBuffer != nullptr) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] awaitNewBuffer reset input source");
        resetInputOwning(finishedBuffer);
    } else {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] awaitNewBuffer no reset");
    }
    const bool rateKnown = settleRate();
    // No delivery is offered without a rate: the first PES of the PCR stream would start a clock
    // that has none. The inputs are asked for data either way.
    if (rateKnown && isCurrentlyAwaitingData()) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] awaitNewBuffer isCurrentlyAwaitingData");
        offerDelivery();
    }
    VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] awaitNewBuffer askForNewData");
    askInputsForData();
}

void TSMultiplexorTSTD::doStopGettingFrames()
{
    // The peak task is left running; it does not touch the inputs.
    stopInputs();
}

} // namespace Veltora
