/*
 * Sends in timed batches: PES packets of both kinds wait in queues, a delayed task opens each
 * batch, and doGetNextFrame packs one packet per request until the batch is full, then leaves the
 * request open for the next wake-up. handleNewBuffer only fills the queues; the first PES of the
 * PCR stream starts the stream clock, for which the rate must be settled, and delivery begins once
 * enough of them are queued. At the head of a batch the bytes sent are held against real time and
 * the batch size is corrected.
 */
#include "Framers/TSMultiplexorTSTDLowJitter.h"

#include "Framers/InputESSource.h"
#include "Framers/TSDataBlocks.h"
#include "Logger4CXX.h"
#include "StreamingGlobals.h"
#include "createObject.h"

#include <UsageEnvironment.hh>

#include <algorithm>
#include <chrono>

namespace Veltora {

std::shared_ptr<Logger> TSMultiplexorTSTDLowJitter::loggerDelivery =
    Logger4CXX::create("Veltora.Framers.TSMultiplexor.Delivery");

namespace {

// RTP header in front of the packets of a datagram.
constexpr uint32_t RTP_HEADER_SIZE = 12;

// Steady clock, so a change of the system time cannot shift the pacing, which works on differences
// alone.
uint64_t monotonicMicros()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

TSMultiplexorTSTDLowJitter* TSMultiplexorTSTDLowJitter::createNew(const std::string& session, unsigned relayId,
                                                                  UsageEnvironment& env, bool ownsInputs)
{
    return new TSMultiplexorTSTDLowJitter(session, relayId, env, ownsInputs);
}

TSMultiplexorTSTDLowJitter::TSMultiplexorTSTDLowJitter(const std::string& session, unsigned relayId,
                                                       UsageEnvironment& env, bool ownsInputs)
    : TSMultiplexor(session, relayId, env, ownsInputs),
      fFirstRequest(false),
      fDeliveryTask(nullptr),
      fDeliveryInterval(INITIAL_INTERVAL_US),
      fDeliveryCount(0),
      fDeliveredInBatch(0),
      fLogPeriod(INITIAL_LOG_PERIOD),
      fDeliveryStartUs(0),
      fDeliveryStartTaken(false),
      fDeliveryStarted(false),
      fBatchCounter(0),
      fClockSource(monotonicMicros)
{
}

TSMultiplexorTSTDLowJitter::~TSMultiplexorTSTDLowJitter()
{
    envir().taskScheduler().unscheduleDelayedTask(fDeliveryTask);
    fVideoQueue.reset(); // their blocks go back to their inputs first
    fAudioQueue.reset();
    deleteInputs();
}

// Unlike in TSMultiplexorTSTD the margin is 25 % at every rate: 1000 kbit/s gives 1,250,000 bit/s,
// cut to 831 packets, 1,249,824.
int TSMultiplexorTSTDLowJitter::muxRateForInputs(int64_t totalKbps)
{
    if (totalKbps <= 0)
        return 0;
    const int64_t total = totalKbps * 1000;
    const int64_t margin = static_cast<int64_t>(static_cast<double>(total) * 0.25);
    const int64_t rate = (total + margin) / TS_PACKET_BITS * TS_PACKET_BITS;
    return static_cast<int>(rate > TS_MUX_RATE_MAX ? TS_MUX_RATE_MAX : rate);
}

// Takes the time one datagram's packets last at the mux rate, fits it between the interval limits
// and derives the packets per batch from it. At 4,999,296 bit/s, a datagram of 1472 bytes holds 7
// packets (1460 / 188), which last 2105 us at 624,912 bytes a second.
TSMultiplexorTSTDLowJitter::Batching TSMultiplexorTSTDLowJitter::batchingFor(int rate, uint32_t maxUdpPacketSize)
{
    Batching batching{INITIAL_INTERVAL_US, 0, INITIAL_LOG_PERIOD};
    // Under one packet a second the divisions below have nothing to work with; the delivery count
    // stays 0.
    if (rate < TS_PACKET_BITS)
        return batching;
    // 64-bit throughout: packets per datagram × 188,000,000 passes 2^32
    // from 23 packets on (large datagrams).
    const uint64_t packetsPerDatagram =
        maxUdpPacketSize > RTP_HEADER_SIZE + TS_PACKET_SIZE ? (maxUdpPacketSize - RTP_HEADER_SIZE) / TS_PACKET_SIZE : 1;
    const uint64_t bytesPerSecond = static_cast<uint64_t>(rate) / 8;
    uint64_t interval = packetsPerDatagram * TS_PACKET_SIZE * 1000000 / bytesPerSecond;
    // 0 would never leave the doubling loop below.
    if (interval == 0)
        interval = 1;
    if (interval < MIN_INTERVAL_US) {
        // Doubling, rather than raising to the minimum, keeps the interval close to a whole number
        // of datagrams: 2105 becomes 4210, 8420 and so on.
        while (interval < MIN_INTERVAL_US)
            interval *= 2;
    } else if (interval > MAX_INTERVAL_US) {
        interval = MAX_INTERVAL_US;
    }
    batching.intervalUs = static_cast<uint32_t>(interval);
    // Rounded down: 8420 us at 3324 packets a second is 27.98, so 27. correctDeliveryCount makes
    // up the shortfall; a low rate can start at 0.
    batching.deliveryCount = static_cast<uint32_t>(interval * (bytesPerSecond / TS_PACKET_SIZE) / 1000000);
    // Batches in ten seconds, 1187 at 8420 us.
    batching.logPeriod = static_cast<uint32_t>(10000000 / interval);
    return batching;
}

void TSMultiplexorTSTDLowJitter::addNewVideoSource(FramedSource* source, int mpegVersion)
{
    addVideoStream(source, mpegVersion, VIDEO_DELAY_US, VIDEO_RING_SIZE, false);
}

void TSMultiplexorTSTDLowJitter::addNewAudioSource(FramedSource* source, int mpegVersion)
{
    addAudioStream(source, mpegVersion, AUDIO_DELAY_US, AUDIO_RING_SIZE, false);
}

void TSMultiplexorTSTDLowJitter::addNewInputSource(FramedSource* source, unsigned char streamId, int mpegVersion,
                                                   int delayUs, bool isVideo)
{
    addInput(source, streamId, mpegVersion, delayUs, isVideo, false,
             isVideo ? VIDEO_RING_SIZE : AUDIO_RING_SIZE);
}

void TSMultiplexorTSTDLowJitter::registerStream(unsigned char streamId, int mpegVersion, bool isPCR)
{
    // One queue for the PCR stream and one for any other, so a further stream of either kind
    // replaces the one before.
    TSMultiplexor::registerStream(streamId, mpegVersion, isPCR);
    (isPCR ? fVideoQueue : fAudioQueue) = createObject<TSDataBlocks>(streamId, fSessionName);
}

bool TSMultiplexorTSTDLowJitter::settleRate(bool applyTarget)
{
    if (fClock.rate != 0)
        return true;
    if (applyTarget && fTargetBitRate > 0) {
        fClock.rate = fTargetBitRate / TS_PACKET_BITS * TS_PACKET_BITS;
        VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] FORCE TS MUX RATE TO " << fClock.rate << " bps");
        return true;
    }
    int64_t total = 0;
    if (!sumInputKbps(total))
        return false;
    fClock.rate = muxRateForInputs(total);
    VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] TS MUX RATE = " << fClock.rate << " bps");
    return true;
}

bool TSMultiplexorTSTDLowJitter::checkTotalBitRate()
{
    // The relay's fixed rate holds after a resync too: the sending side
    // paces at it.
    return settleRate(true);
}

void TSMultiplexorTSTDLowJitter::fillPCR()
{
    fClock.fillPcr(fPcr, TSTDClock::Rounding::FLOOR, false, logger, fSessionName);
}

void TSMultiplexorTSTDLowJitter::initClockAndDelivery(MPEG1or2Demux::SCR& scr, uint32_t delayUs)
{
    fClock.start(scr, delayUs);
    // The batching depends on the rate, so this must not run before settleRate has found one.
    const Batching batching = batchingFor(fClock.rate, MAX_UDP_PACKET_SIZE);
    fDeliveryInterval = batching.intervalUs;
    fDeliveryCount = batching.deliveryCount;
    fLogPeriod = batching.logPeriod;
    VELTORA_LOG_INFO(logger, "SESSION[" << fSessionName << "] -> INIT rate = " << fClock.rate
                                        << " bps, delay = " << fDeliveryInterval
                                        << " us, delivery count = " << fDeliveryCount);
}

void TSMultiplexorTSTDLowJitter::resync()
{
    fClock.clear();
    fErrorReported = false;
    fLateCount = 0;
    if (fVideoQueue)
        fVideoQueue->reset();
    if (fAudioQueue)
        fAudioQueue->reset();
    fBatchCounter = 0;
    fDeliveryInterval = INITIAL_INTERVAL_US;
    fLogPeriod = INITIAL_LOG_PERIOD;
    fDeliveryCount = 0;
    fDeliveredInBatch = 0;
    // Delivery stops with the timer and starts again only when handleNewBuffer has
    // START_VIDEO_BLOCKS queued once more.
    fDeliveryStarted = false;
    envir().taskScheduler().unscheduleDelayedTask(fDeliveryTask);
    // Start time and bytes sent must begin together, or correctDeliveryCount would hold new bytes
    // against old time and inflate the batch.
    fDeliveryStartTaken = false;
    fDeliveryStartUs = 0;
    clearInputKbps();
    // The new clock starts behind the PCRs already sent.
    markPcrDiscontinuity();
}

void TSMultiplexorTSTDLowJitter::scheduleNextDelivery()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] -> Next delivery in: " << fDeliveryInterval
                                         << ", deliver count = " << fDeliveredInBatch << ", video = "
                                         << (fVideoQueue ? fVideoQueue->size() : 0) << ", audio = "
                                         << (fAudioQueue ? fAudioQueue->size() : 0));
    // At most one wake-up may be pending; a second would open two batches in one interval.
    envir().taskScheduler().unscheduleDelayedTask(fDeliveryTask);
    fDeliveryTask = envir().taskScheduler().scheduleDelayedTask(fDeliveryInterval, wakeUpForDelivery, this);
    fDeliveryDueUs = fClockSource() + fDeliveryInterval;
    // 0 is also what tells doGetNextFrame that a new batch begins.
    fDeliveredInBatch = 0;
    fBatchExtra = 0;
}

// Keeps two notes of a late wake-up. Lateness longer than an interval goes into fLateWakeUs for
// the next correction; less is left to the ordinary count. fOwnLateUs keeps the worst for as long
// as it lasted: 30,000 us noted at 1,030,000 is not displaced by 2000 us at 1,050,000, but is at
// 1,061,000.
void TSMultiplexorTSTDLowJitter::noteOwnLateness(uint64_t nowUs)
{
    if (fDeliveryDueUs == 0 || nowUs <= fDeliveryDueUs)
        return;
    const uint64_t late = nowUs - fDeliveryDueUs;
    if (late > fDeliveryInterval)
        fLateWakeUs = late;
    if (late >= fOwnLateUs || nowUs - fOwnLateAtUs > fOwnLateUs) {
        fOwnLateUs = late;
        fOwnLateAtUs = nowUs;
    }
}

// Tells whether a late wake-up of this object can explain a late PES: 1800 ticks of 90 kHz are
// 20,000 us, excused by a noted 30,000 us as long as that note is no older than 30,000 us.
bool TSMultiplexorTSTDLowJitter::lateByOwnStall(uint64_t lateTicks) const
{
    const uint64_t nowUs = fClockSource();
    return lateTicks * 100 / 9 <= fOwnLateUs && nowUs >= fOwnLateAtUs && nowUs - fOwnLateAtUs <= fOwnLateUs;
}

void TSMultiplexorTSTDLowJitter::wakeUpForDelivery(void* clientData)
{
    if (clientData == nullptr)
        return;
    auto* self = static_cast<TSMultiplexorTSTDLowJitter*>(clientData);
    self->markRelay();
    self->fDeliveryTask = nullptr;
    self->noteOwnLateness(self->fClockSource());
    self->fDeliveryDueUs = 0;
    VELTORA_LOG_DEBUG(logger, "SESSION[" << self->fSessionName << "] -> wakeUpForDelivery");
    // With no request open (the reader stopped), fTo is not ours to write:
    // the reader's next request carries on.
    if (self->isCurrentlyAwaitingData())
        self->doGetNextFrame();
}

// Compares the bytes real time calls for with those sent. At 4,999,296 bit/s one second calls for
// 624,912 bytes; with 3320 packets sent, 624,160 bytes, the stream is 4 packets behind, and a
// count of 27 becomes 31. The new count stays for later batches, until the stream runs ahead and
// the surplus packets are taken off it.
void TSMultiplexorTSTDLowJitter::correctDeliveryCount()
{
    const uint64_t nowUs = fClockSource();
    const uint64_t lateWakeUs = fLateWakeUs;
    // Used once, so that one stall is made up in a single batch.
    fLateWakeUs = 0;
    const uint64_t elapsed = nowUs > fDeliveryStartUs ? nowUs - fDeliveryStartUs : 0;
    const uint64_t expected = scaleExact(elapsed, static_cast<uint64_t>(fClock.rate), 8000000, true);
    if (expected > fClock.bytesSent) {
        uint64_t behind = (expected - fClock.bytesSent) / TS_PACKET_SIZE;
        // What the timer's own lateness left behind, for this batch alone.
        const uint64_t own = std::min<uint64_t>(
            behind, scaleExact(lateWakeUs, static_cast<uint64_t>(fClock.rate), 8000000, true) / TS_PACKET_SIZE);
        // After a wake-up 30,000 us late, up to 99 packets (18,747 bytes) go out as an extra. In
        // the lasting count they would swell the batches after it too, until the correction took
        // them back.
        fBatchExtra = static_cast<uint32_t>(std::min<uint64_t>(own, 0xFFFFFFFFu));
        behind -= own;
        const uint64_t count = fDeliveryCount + behind;
        fDeliveryCount = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
    } else if (expected < fClock.bytesSent) {
        // Ahead by a whole batch or more: this batch sends nothing. (A floor
        // of one packet a batch would run every rate under 50 packets a
        // second, 75,200 bit/s, too fast.)
        const uint64_t ahead = (fClock.bytesSent - expected) / TS_PACKET_SIZE;
        fDeliveryCount = ahead < fDeliveryCount ? fDeliveryCount - static_cast<uint32_t>(ahead) : 0;
    }
}

void TSMultiplexorTSTDLowJitter::doGetNextFrame()
{
    markRelay();
    if (!fFirstRequest) {
        fFirstRequest = true;
        // The first request only sets the inputs going; it stays open until the timer serves it.
        awaitNewBuffer(fBuffer);
        return;
    }
    if (!fDeliveryStartTaken) {
        // Pacing counts from the first request that gets this far, not from when the data arrived.
        fDeliveryStartUs = fClockSource();
        fDeliveryStartTaken = true;
    } else if (fDeliveredInBatch == 0) {
        if (fBatchCounter != 0) {
            // The correction belongs at the head of a batch: in the middle of one, the packets
            // still to be sent would count as a shortfall.
            correctDeliveryCount();
            if (fLogPeriod != 0 && fBatchCounter % fLogPeriod == 0)
                VELTORA_LOG_DEBUG(loggerDelivery, "SESSION[" << fSessionName << "] -> doGetNextFrame - delivery count = "
                                                             << fDeliveryCount << ", video = "
                                                             << (fVideoQueue ? fVideoQueue->size() : 0)
                                                             << ", audio = " << (fAudioQueue ? fAudioQueue->size() : 0)
                                                             << ", PCR = " << fClock.now());
        }
        ++fBatchCounter;
    }
    // Added in 64 bits, as the count may stand at the 32-bit limit. A full batch returns without
    // afterGetting, so the request waits for the wake-up.
    if (fDeliveredInBatch >= static_cast<uint64_t>(fDeliveryCount) + fBatchExtra) {
        scheduleNextDelivery();
        return;
    }
    const uint64_t now = fClock.now();
    if (fClock.pcrDue(now)) {
        // The PCR must not wait: the PCR stream's packet, or one of its own.
        const std::shared_ptr<TSDataBlocks>& pcrQueue =
            fVideoQueue && (fVideoQueue->fStreamId & 0xFF) == fPcrStreamId ? fVideoQueue : fAudioQueue;
        // deliverDataToClient counts the block's packet; one with nothing but the PCR has to be
        // counted here.
        if (!deliverDueBlock(pcrQueue, now) && packClockedPcrOnlyPacket(fClock, TSTDClock::Rounding::FLOOR, false))
            ++fDeliveredInBatch;
    } else if (fClock.psiDue(fClock.lastPatTime, now)) {
        deliverPATPacket();
        fClock.lastPatTime = now;
    } else if (fClock.psiDue(fClock.lastPmtTime, now)) {
        deliverPMTPacket(false);
        fClock.lastPmtTime = now;
    } else if (!deliverDueBlock(fAudioQueue, now) && !deliverDueBlock(fVideoQueue, now)) {
        deliverNullPacket();
    }
    FramedSource::afterGetting(this);
}

// False leaves the caller free to send something else: there is no queue, nothing in it, or a
// block not due yet.
bool TSMultiplexorTSTDLowJitter::deliverDueBlock(const std::shared_ptr<TSDataBlocks>& queue, uint64_t now)
{
    if (!queue || queue->fCurrentData == nullptr || queue->fCurrentDue > now)
        return false;
    deliverDataToClient(static_cast<unsigned char>(queue->fStreamId), queue->fCurrentData, queue->fCurrentSize,
                        queue->fCurrentPos, now);
    queue->checkCompletion();
    return true;
}

void TSMultiplexorTSTDLowJitter::deliverDataToClient(unsigned char pid, unsigned char* buffer, unsigned int bufferSize,
                                                     unsigned int& position, unsigned long long pcr)
{
    if (packClockedPacket(fClock, TSTDClock::Rounding::FLOOR, false, pid, buffer, bufferSize, position, pcr))
        ++fDeliveredInBatch;
}

void TSMultiplexorTSTDLowJitter::deliverNullPacket()
{
    if (packNullPacket(fClock))
        ++fDeliveredInBatch;
}

// Unlike in TSMultiplexorTSTD nothing is sent from here: the PES goes into a queue, and packets
// leave through doGetNextFrame at the timer's pace.
void TSMultiplexorTSTDLowJitter::handleNewBuffer(std::shared_ptr<MemoryBlock> block, int mpegVersion,
                                                 MPEG1or2Demux::SCR scr, int delayUs, int /*inputKbps*/)
{
    if (!block || block->size < 4)
        return;
    if (!takeBuffer(*block, mpegVersion))
        return;
    const uint8_t streamId = fCurrentStreamId;
    const bool isPcrStream = streamId == fPcrStreamId;
    // Without a video source the audio stream carries the PCR in its own queue.
    const std::shared_ptr<TSDataBlocks>& queue = isPcrStream && fVideoQueue ? fVideoQueue : fAudioQueue;
    if (!queue || (queue->fStreamId & 0xFF) != streamId) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] dropped PES of stream " << unsigned(streamId)
                                             << ": no queue of its own");
        fBufferPos = fBufferSize;
        return;
    }
    // Only the PCR stream may start the clock; a PES of the other stream that comes sooner is
    // queued without one.
    if (isPcrStream && !fClock.started())
        initClockAndDelivery(scr, static_cast<uint32_t>(delayUs));
    const uint64_t now = fClock.now();
    queue->push(block, delayUs, scrBase(scr), now);
    fBufferPos = fBufferSize;
    const uint64_t pts = queue->fLastExtendedPts;
    if (!isPcrStream) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] AUDIO handleNewBuffer SIZE = " << fBufferSize
                                             << " pts = " << pts << ", pcr = " << now << ", delay = "
                                             << (pts > now ? pts - now : now - pts) << ", next pos = "
                                             << queue->fLastDue << ", QUEUE: " << queue->size());
        return;
    }
    if (now <= pts) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] VIDEO handleNewBuffer SIZE = " << fBufferSize
                                             << " pts = " << pts << ", pcr = " << now << ", delay = " << pts - now
                                             << ", next pos = " << queue->fLastDue << ", QUEUE: " << queue->size());
        fLateCount = 0;
    } else {
        if (fLateCount <= 4) {
            VELTORA_LOG_WARN(logger, "SESSION[" << fSessionName << "] VIDEO handleNewBuffer SIZE = " << fBufferSize
                                                << " pts = " << pts << ", pcr = " << now << ", delay = " << now - pts
                                                << ", next pos = " << queue->fLastDue << ", QUEUE: " << queue->size()
                                                << " LATE!");
        } else {
            VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] VIDEO handleNewBuffer SIZE = " << fBufferSize
                                                 << " pts = " << pts << ", pcr = " << now << ", delay = " << now - pts
                                                 << ", next pos = " << queue->fLastDue << ", QUEUE: " << queue->size()
                                                 << " LATE!");
        }
        // Lateness explained by a late wake-up is not counted: the extra packets of the next batch
        // make up for it, while a resync would cost the queued data.
        if (!lateByOwnStall(now - pts)) {
            if (!fErrorReported && fLateCount >= LATE_RESYNC_COUNT) {
                VELTORA_LOG_WARN(logger, "SESSION[" << fSessionName
                                                    << "] is late while multiplexing TS packets, forcing resync");
                // This also resets the queue just filled and clears fDeliveryStarted, so the test
                // below decides anew.
                resync();
                fBufferPos = fBufferSize;
            }
            ++fLateCount;
        }
    }
    // A few blocks in hand keep the first batches from running dry. A stream other than the PCR
    // stream has returned above, so it never starts the delivery.
    if (!fDeliveryStarted && queue->size() >= START_VIDEO_BLOCKS) {
        VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] VIDEO handleNewBuffer - READY TO START");
        fDeliveryStarted = true;
        scheduleNextDelivery();
    }
}

void TSMultiplexorTSTDLowJitter::awaitNewBuffer(unsigned char* finishedBuffer)
{
    if (finishedBuffer != nullptr)
        resetInputOwning(finishedBuffer);
    VELTORA_LOG_DEBUG(logger, "SESSION[" << fSessionName << "] awaitNewBuffer");
    const bool rateKnown = settleRate(true);
    // Delivery is offered only with a settled rate, as the first PES of the PCR stream derives
    // clock and batching from it.
    if (rateKnown && isCurrentlyAwaitingData())
        offerDelivery();
    askInputsForData();
}

void TSMultiplexorTSTDLowJitter::doStopGettingFrames()
{
    // fDeliveryStarted stays set: a later request goes on by itself, without waiting for the queue
    // to fill again.
    envir().taskScheduler().unscheduleDelayedTask(fDeliveryTask);
    stopInputs();
}

} // namespace Veltora
