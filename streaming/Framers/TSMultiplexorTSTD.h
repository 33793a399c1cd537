#pragma once
// The multiplexor of the T-STD mux mode: a constant-rate transport stream
// whose clock is the stream itself (TSTDClock). Each video PES may start 1 s
// before its PTS, each audio PES 100 ms before; when nothing is due a null
// packet goes out; PAT and PMT every 100 ms of stream time. It does no
// real-time pacing: its reader (the TS packet delay framer) pulls packets and
// the sink behind paces them.
//
// The mux rate is the relay's target (whole packets per second) or, without
// one, the inputs' rates plus a margin (50 % up to 1,249,999 bit/s, else
// 25 %), at most 10,000,096 bit/s. 21 late video PES packets in a row start
// the clock over (resync); the next PCR then carries the discontinuity
// indicator. More than 300 queued audio blocks report one EventError.
//
// Debug aid: with "Veltora.Framers.PeakSimulator" at DEBUG, the peak
// simulator announces a rate 1 % higher for 3 s every 70 s (log lines and
// simulatedRate()); the stream's clock and PCRs keep the settled rate, so a
// log level never changes what goes on the wire.
//
// Thread: the live555 thread of its environment (requests, input callbacks,
// the peak task); the peak mutex guards only the simulator's state. Made by
// createNew, closed by its reader.

#include "Framers/TSMultiplexor.h"

#include <mutex>

namespace Veltora {

class TSDataBlocks;

class TSMultiplexorTSTD : public TSMultiplexor {
public:
    static constexpr int VIDEO_DELAY_US = 1000000;
    static constexpr int AUDIO_DELAY_US = 100000;
    static constexpr unsigned VIDEO_RING_SIZE = 8388608;
    static constexpr unsigned AUDIO_RING_SIZE = 2097152;
    static constexpr int MAX_AUTOMATIC_RATE = 6649 * TS_PACKET_BITS; // 10,000,096 bit/s
    static constexpr unsigned LATE_RESYNC_COUNT = 20;                // the 21st late PES resyncs
    static constexpr size_t AUDIO_QUEUE_LIMIT = 300;

    static TSMultiplexorTSTD* createNew(const std::string& session, unsigned relayId, UsageEnvironment& env,
                                        bool ownsInputs);

    // The mux rate for inputs totalling `totalKbps` kbit/s, and for a target
    // (bit/s, > 0): whole packets per second, rounded down.
    static int muxRateForInputs(int64_t totalKbps);
    static int muxRateForTarget(int target) { return target / TS_PACKET_BITS * TS_PACKET_BITS; }

    void addNewVideoSource(FramedSource* source, int mpegVersion) override;
    void addNewAudioSource(FramedSource* source, int mpegVersion) override;
    void addNewInputSource(FramedSource* source, unsigned char streamId, int mpegVersion, int delayUs, bool isVideo);
    void registerStream(unsigned char streamId, int mpegVersion, bool isPCR) override;

    void awaitNewBuffer(unsigned char* finishedBuffer) override;
    void handleNewBuffer(std::shared_ptr<MemoryBlock> block, int mpegVersion, MPEG1or2Demux::SCR scr, int delayUs,
                         int inputKbps) override;
    bool checkTotalBitRate() override;
    void deliverDataToClient(unsigned char pid, unsigned char* buffer, unsigned int bufferSize,
                             unsigned int& position, unsigned long long pcr) override;
    void deliverNullPacket();

    // The stream clock now (90 kHz, extended).
    unsigned long long getPCR() const { return fClock.now(); }
    // Sets fPcr for the packet being written.
    void fillPCR();
    void initClockAndDelivery(MPEG1or2Demux::SCR& scr, uint32_t delayUs);
    // Drops the clock and the queued audio and starts over.
    void resync();

    static void simulatePeakCallback(void* clientData);
    void simulatePeak();

    int muxRate() const { return fClock.rate; }
    // The rate the peak simulator announces (the mux rate outside a peak).
    int simulatedRate();
    const TSTDClock& clock() const { return fClock; }

protected:
    TSMultiplexorTSTD(const std::string& session, unsigned relayId, UsageEnvironment& env, bool ownsInputs);
    ~TSMultiplexorTSTD() override;

    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    // Settles the rate while it is 0; false while it cannot be.
    bool settleRate();
    // The next packet of the current PCR-stream PES.
    void deliverVideoPacket(uint64_t now);
    void schedulePeak(int64_t delayUs);

    TSTDClock fClock;
    uint64_t fVideoDueTime;    // 90 kHz extended: the current video PES may go from here
    uint64_t fLastVideoPts;    // 33 bits
    uint64_t fPtsWrapCount;
    bool fPtsWrapPending;
    std::shared_ptr<TSDataBlocks> fAudioQueue;
    int fPeakState;            // 0 normal, 1 raised
    int fSavedRate;
    int fPeakRate;             // announced during a peak
    TaskToken fPeakTask;
    std::mutex fPeakMutex;
};

} // namespace Veltora
