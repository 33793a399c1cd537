#pragma once
// Base of the three MPEG-2 transport-stream multiplexors (simple, T-STD and
// low-jitter T-STD).
//
// A multiplexor is a live555 FramedSource whose every frame is one 188-byte
// transport packet. The base keeps what the three share: the program plan
// (one program, program_number 1, transport_stream_id 1; PAT on PID 0, PMT on
// PID 0x10, each elementary stream on the PID equal to its PES stream id, the
// video stream carrying the PCR), the PAT and PMT sections with their
// CRC-32/MPEG-2, the PID table with the continuity counters, the packet
// layout, the relay identity and the error listener.
//
// Thread: everything here runs on the one thread that drives the
// multiplexor's live555 environment (the TS streaming thread for relays, the
// emission thread for the M2T subsession); nothing is locked and nothing
// blocks. A multiplexor is made by its class's createNew and ends through
// Medium::close by the medium that reads it; it owns its inputs, which close
// their upstream sources only when made with ownsInputs.

#include "EventListener.h"
#include "Framers/TSTDClock.h"
#include "Logger.h"
#include "MemoryBlock.h"

#include <FramedSource.hh>
#include <MPEG1or2Demux.hh>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace Veltora {

// Mux rates are whole packets per second: 188 bytes = 1504 bits.
constexpr int TS_PACKET_BITS = 1504;
// The largest mux rate the arithmetic takes: whole packets per second that
// still fit the int rate (bit/s).
constexpr int TS_MUX_RATE_MAX = (0x7FFFFFFF / TS_PACKET_BITS) * TS_PACKET_BITS;

constexpr unsigned TS_PACKET_SIZE = 188;
constexpr uint8_t TS_PID_PAT = 0x00;
constexpr uint8_t TS_PID_PMT = 0x10;

// MPEG_VERSION codes the chain builders pass with each source.
constexpr int MPEG_VERSION_AC3 = 253;

// 90 kHz clock values that go past the 33-bit wrap.
constexpr uint64_t TS_CLOCK_WRAP = 1ULL << 33;
// A wrap is counted when the previous value is above this and the new one
// below TS_WRAP_LOW.
constexpr uint64_t TS_WRAP_HIGH = 8589000000ULL;
constexpr uint64_t TS_WRAP_LOW = 1000000ULL;

// The 33-bit base of a live555 SCR (90 kHz ticks).
inline uint64_t scrBase(const MPEG1or2Demux::SCR& scr)
{
    return (static_cast<uint64_t>(scr.highBit & 1) << 32) | scr.remainingBits;
}

class InputESSource;

class TSMultiplexor : public FramedSource {
public:
    // Category "Veltora.Framers.TSMultiplexor"; also the logger of
    // TSMultiplexorSimple and InputESSource. Made at library load.
    static std::shared_ptr<Logger> logger;

    struct PidEntry {
        uint32_t continuityCounter; // low 4 bits go into the packets
        uint8_t streamType;         // 0: not part of the program
    };

    // CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, initial 0xFFFFFFFF,
    // no reflection, no final XOR) of `size` bytes.
    static uint32_t crc32(const uint8_t* data, unsigned size);

    // The stream type a PES stream id gets for an MPEG_VERSION: video
    // 0xE0-0xEF 0x01/0x02/0x10/0x1B, audio 0xC0-0xDF 0x03/0x04/0x0F,
    // 0xBD 0x06, anything else (AC-3 0xFD) 0x81.
    static uint8_t streamTypeFor(uint8_t streamId, int mpegVersion);
    static bool isVideoStreamType(uint8_t type);
    static bool isAudioStreamType(uint8_t type);

    // Adds an elementary stream; a null source adds no input (the stream is
    // still listed in the PMT). Called by the chain builder on the
    // multiplexor's thread before the first request.
    virtual void addNewVideoSource(FramedSource* source, int mpegVersion) = 0;
    virtual void addNewAudioSource(FramedSource* source, int mpegVersion) = 0;

    // Where the EventErrors of this multiplexor and its inputs go (relay id
    // as code). Held weakly.
    virtual void setEventListener(std::weak_ptr<EventListener> listener) { fErrorListener = listener; }

    // Gives the input whose PES buffer `finishedBuffer` was its buffer back
    // (null: none), then has the inputs deliver or read more. Called by the
    // multiplexor itself and by its inputs.
    virtual void awaitNewBuffer(unsigned char* finishedBuffer) = 0;

    // One PES packet from an input: its block (a view of the input's ring;
    // holding it keeps the region), MPEG_VERSION, PTS (90 kHz, 33 bits), the
    // input's delivery delay (µs) and bit rate (kbit/s). Called by an input.
    virtual void handleNewBuffer(std::shared_ptr<MemoryBlock> block, int mpegVersion, MPEG1or2Demux::SCR scr,
                                 int delayUs, int inputKbps) = 0;

    // True when the mux rate is known, so that an input's frame may be
    // delivered.
    virtual bool checkTotalBitRate() = 0;

    // Gives a PID its stream type (kept once set) and, with isPCR, makes it
    // the PCR PID.
    virtual void registerStream(unsigned char streamId, int mpegVersion, bool isPCR);

    // Writes one 188-byte packet of `pid` into the client's buffer from
    // `buffer` + `position`, advancing `position` by the payload written.
    // `pcr` is the 90 kHz clock of the T-STD packetisers (0 for PAT/PMT).
    virtual void deliverDataToClient(unsigned char pid, unsigned char* buffer, unsigned int bufferSize,
                                     unsigned int& position, unsigned long long pcr) = 0;

    // Stores the fixed mux rate (bit/s) that the T-STD multiplexors use.
    // Refused, logged and left at 0 (the rate then follows the inputs) for a
    // rate below one packet per second (1 to 1503 bit/s), a negative one, or
    // one above TS_MUX_RATE_MAX. Returns whether it was taken; 0 clears it.
    bool setTargetBitRate(int bitRate);

    // Takes stream types from a program-stream map (PES stream id 0xBC) of
    // `frameSize` bytes in fBuffer. Never reads past the frame.
    void setProgramStreamMap(unsigned int frameSize);

    // Builds the PAT (always the same section) and the PMT and hands each to
    // deliverDataToClient. hasChanged bumps the PMT version first.
    void deliverPATPacket();
    void deliverPMTPacket(bool hasChanged);

    // Reports an error event once (the listener's receive, relay id as code)
    // unless one was reported already; returns whether it was delivered.
    // Without a live listener the flag stays clear.
    bool reportErrorEvent(const std::string& text);

    const std::string& sessionName() const { return fSessionName; }
    uint32_t relayId() const { return fRelayId; }
    bool ownsInputs() const { return fOwnsInputs; }
    bool errorReported() const { return fErrorReported; }
    int targetBitRate() const { return fTargetBitRate; }
    const PidEntry& pidEntry(uint8_t pid) const { return fPidTable[pid]; }
    uint8_t pcrStreamId() const { return fPcrStreamId; }
    void setPresentationTime(const timeval& time) { fPresentationTime = time; }

protected:
    TSMultiplexor(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env, bool ownsInputs);
    ~TSMultiplexor() override;

    // Writes GLOBAL_ERROR_LAST_RTP_RELAY_ID: first thing of every callback.
    void markRelay() const;

    // Packs one transport packet of `pid` into fTo with the payload from
    // buffer + position (at most 184 bytes, 176 with a PCR), stuffing the
    // adaptation field when fewer remain, and fPcr in the adaptation field
    // when withPcr. The first flags byte of the stream carries the
    // discontinuity indicator, and so does the first PCR after
    // markPcrDiscontinuity. A client buffer under 188 bytes gets nothing:
    // frame size 0, 188 truncated, position unchanged; returns false then.
    bool packTransportPacket(uint8_t pid, const uint8_t* buffer, unsigned size, unsigned& position, bool withPcr);

    // Makes a PES block the current buffer (fBuffer, fBufferSize, fBufferPos
    // 0). A padding stream (0xBE) or a program-stream map (0xBC, whose types
    // are taken) is consumed at once: size 0, returns false. Otherwise its
    // stream id becomes fCurrentStreamId, gets a stream type if it has none,
    // and becomes the PCR stream when none is chosen yet and it is video (or
    // audio without a video source); returns true.
    bool takeBuffer(const MemoryBlock& block, int mpegVersion);

    // The next PCR packet carries the discontinuity indicator: the time base
    // starts over (a resynchronisation).
    void markPcrDiscontinuity() { fPcrDiscontinuity = true; }

    // Writes the adaptation field's flags byte at `out` (PCR flag, and the
    // discontinuity indicator where due) and, with a PCR, fPcr's 6 bytes;
    // returns where it ended.
    uint8_t* putAdaptationFlagsAndPcr(uint8_t* out, bool withPcr);

    // The T-STD packetisers: one packet of `pid` from buffer + position at
    // stream clock `pcr`, with a PCR (from `clock`) in the first packet of a
    // PCR-stream PES and at least every 3550 ticks inside it (less at low
    // rates: TSTDClock::pcrSpacing); the bytes count
    // on the clock. The null packet (PID 0x1FFF, continuity counter 0) the
    // same way. Both false, with nothing counted, for a client buffer under
    // 188 bytes.
    bool packClockedPacket(TSTDClock& clock, TSTDClock::Rounding rounding, bool trackPendingWrap, uint8_t pid,
                           const uint8_t* buffer, unsigned size, unsigned& position, uint64_t pcr);
    bool packNullPacket(TSTDClock& clock);

    // A packet on the PCR PID that carries fPcr and nothing else (an
    // adaptation field of the whole packet, continuity counter unchanged):
    // what keeps the PCR coming where no PCR-stream packet is due. The
    // clocked form takes the PCR from the clock and counts the bytes on
    // it. Both false, with nothing counted, for a client buffer under 188
    // bytes.
    bool packPcrOnlyPacket();
    bool packClockedPcrOnlyPacket(TSTDClock& clock, TSTDClock::Rounding rounding, bool trackPendingWrap);

    // The stream id of the next video input (0xE0 + n) and of the next audio
    // input (0xC0 + n; AC-3, MPEG_VERSION 253, is always 0xFD and not
    // counted).
    unsigned char nextVideoStreamId();
    unsigned char nextAudioStreamId(int mpegVersion);

    // What addNewVideoSource and addNewAudioSource do in every multiplexor:
    // the next stream id (video 0xE0 + n and the PCR; audio 0xC0 + n, AC-3
    // 0xFD), an input with the multiplexor's delay, ring and delivery, the
    // registration. Return the stream id.
    unsigned char addVideoStream(FramedSource* source, int mpegVersion, int delayUs, unsigned ringSize,
                                 bool deferredDelivery);
    unsigned char addAudioStream(FramedSource* source, int mpegVersion, int delayUs, unsigned ringSize,
                                 bool deferredDelivery);

    // The input list, newest first; each input owns the next.
    void addInput(FramedSource* source, unsigned char streamId, int mpegVersion, int delayUs, bool isVideo,
                  bool deferredDelivery, unsigned ringSize);
    // Resets the first input whose PES buffer is `finishedBuffer`; false when
    // none is.
    bool resetInputOwning(const unsigned char* finishedBuffer);
    // Offers delivery to the inputs in list order until one delivers.
    void offerDelivery();
    void askInputsForData();
    void stopInputs();
    void deleteInputs();
    // The inputs' rates summed (kbit/s); false while any reports 0.
    bool sumInputKbps(int64_t& totalKbps) const;
    // Every input reports its rate again from its next frame.
    void clearInputKbps();
    // Resets the inputs whose upstream source is not reading: their data,
    // read before the mux rate is known, is dropped, and a video source
    // told of it (InputESSource::drop).
    void dropIdleInputData();

    bool fHasVideo;
    uint32_t fPmtVersion;
    std::array<PidEntry, 256> fPidTable;
    uint8_t fPcrStreamId;
    uint8_t fCurrentStreamId;
    MPEG1or2Demux::SCR fPcr;
    unsigned char* fBuffer;
    uint32_t fBufferSize;
    uint32_t fBufferPos;
    bool fFirstAdaptationField;
    std::string fSessionName;
    uint32_t fRelayId;
    bool fOwnsInputs;
    int fTargetBitRate;
    std::weak_ptr<EventListener> fErrorListener;
    bool fErrorReported;
    uint32_t fLateCount;
    InputESSource* fInputs; // newest first; owned
    uint32_t fVideoCount;   // video inputs added
    uint32_t fAudioCount;   // audio inputs added, AC-3 not counted

private:
    bool fPcrDiscontinuity;
};

} // namespace Veltora
