#pragma once
// One input of a TS multiplexor: reads timed frames of one elementary stream
// from its upstream live555 source (a frame assembler) straight into a ring
// of its own, wraps them into PES packets with a PTS (and a DTS where a
// DecodeTimeSource gives one that differs) and hands each packet to the
// multiplexor's handleNewBuffer as a MemoryBlock that views the ring. The
// region returns to the ring when the last shared pointer to its block drops
// (freeMemoryBlock); no frame byte is copied between the upstream source and
// the transport packets.
//
// The ring keeps the regions handed over, in order, until their blocks come
// back; a new packet starts where at least fMinFreeSize contiguous bytes are
// free ahead of the write offset, or at the ring's start before the oldest
// held region. Nothing held is ever written over.
//
// A packet moves through: none (fPesSize 0) -> filling (14..63 bytes) ->
// ready (64 bytes or more) -> in use (handed over) -> reset by the
// multiplexor. The inputs of one multiplexor form a singly linked list,
// newest first; each input owns the next.
//
// Thread: the multiplexor's live555 thread, nothing locked, nothing blocks;
// owned by its multiplexor (through the list). The release
// callback runs where the last block reference drops, which is that same
// thread in every chain. Not a live555 Medium.

#include "MemoryBlock.h"
#include "MemoryContainer.h"

#include <FramedSource.hh>
#include <MPEG1or2Demux.hh>

#include <cstdint>
#include <deque>
#include <memory>

namespace Veltora {

class TSMultiplexor;

class InputESSource {
public:
    // The PES header: 9 fixed bytes and a 5-byte PTS; with a DTS 5 more.
    // A video packet's frames are read behind room for the longer one, and
    // its header is written where it ends at them.
    static constexpr unsigned PES_HEADER_SIZE = 14;
    static constexpr unsigned PES_HEADER_SIZE_WITH_DTS = 19;
    // A packet is handed over only from this many bytes on, header included.
    static constexpr unsigned LOW_WATER_MARK = 64;
    // Contiguous ring bytes a new packet needs: 768 KiB + 14 (video), 32 KiB + 14 (audio).
    static constexpr unsigned VIDEO_MIN_FREE_SIZE = 786446;
    static constexpr unsigned AUDIO_MIN_FREE_SIZE = 32782;

    // Reads the measured input rate (bit/s, 0 = not measured yet) of an
    // upstream source: by default the m_inputBitRate of a frame assembler
    // (BaseFrameAssembler), 0 for any other source. Replaced only by tests,
    // before any chain runs.
    using BitRateReader = float (*)(FramedSource* source);
    static BitRateReader bitRateReader;

    // Called by a multiplexor's addNewInputSource. Allocates the ring
    // (`ringSize` bytes, once). `next` (owned from now on) is the input added
    // before; with ownsSource the upstream source is closed with this input.
    InputESSource(unsigned int relayId, TSMultiplexor& multiplexor, FramedSource* source, unsigned char streamId,
                  int mpegVersion, int delayUs, bool isVideo, bool deferredDelivery, unsigned int ringSize,
                  InputESSource* next, bool ownsSource);
    // Closes the source when owned, deletes the rest of the list, releases
    // the ring. Blocks still held must have been released before.
    virtual ~InputESSource();
    InputESSource(const InputESSource&) = delete;
    InputESSource& operator=(const InputESSource&) = delete;

    // Forgets the current packet (fPesSize 0, not in use). Multiplexor.
    void reset();
    // Forgets the current packet unsent, as reset; a video source
    // (DecodeTimeSource) hears that frames it delivered were lost when the
    // packet held any. Multiplexor.
    void drop();
    // Starts a packet if none is started and requests the next frame, unless
    // the packet is ready or in use, or the upstream source is already
    // reading. A full ring reports an error once and pauses reading until a
    // release makes room.
    void askForNewData();
    // Hands a ready packet to the multiplexor's handleNewBuffer, with its
    // DTS (its PTS when it has none) as the time stamp to schedule it by;
    // false when none is ready (under 64 bytes, or in use).
    bool deliverBufferToClient();

    // live555 after-getting callback (client data: this input).
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime);

    // Release callback of the blocks (owner: this input).
    static void freeMemoryBlockStatic(void* owner, unsigned char* data, unsigned int size, unsigned int offset,
                                      bool endOfBuffer);
    void freeMemoryBlock(uint8_t* data, uint32_t size, uint32_t offset, bool endOfBuffer);

    // Share of the ring held by packets handed over (0 when none).
    float getUsageRatio() const;

    // The 33-bit PTS and extension of a presentation time (90 kHz; the
    // extension is (µs × 9) mod 100).
    static MPEG1or2Demux::SCR ptsOf(const struct timeval& time);

    // Read (and, fInputKbps, cleared) by the multiplexors.
    InputESSource* fNext;
    unsigned char* fPesStart;
    FramedSource* fSource;
    int fInputKbps;
    unsigned char fStreamId;

private:
    // Writes the header of a packet of `size` bytes at `at`.
    void writePesHeader(uint8_t* at, uint32_t size, bool withDts);
    // The packet's bytes with the shorter header (its size when handed
    // over without a DTS).
    uint32_t pesBytes() const { return fPesSize - fHeaderRoom + PES_HEADER_SIZE; }
    static void resumeReading(void* clientData);
    // fReleaseOffset and fFreeSize from the held regions and fWriteOffset.
    void updateRoom();
    bool wrapped() const;

    struct HeldRegion {
        uint32_t offset;    // of the region in the ring, also the block's offset
        uint32_t size;      // ring bytes, header room included
        uint32_t blockSize; // the PES packet's bytes
    };

    uint32_t fRelayId;
    TSMultiplexor& fMultiplexor;
    int fMpegVersion;
    int fDelayUs;
    std::shared_ptr<MemoryContainer> fRing;
    uint32_t fPesSize;
    bool fPesInUse;
    MPEG1or2Demux::SCR fScr; // PTS
    MPEG1or2Demux::SCR fDts; // equal to fScr without a decode time
    bool fIsVideo;
    bool fDeferredDelivery;
    uint32_t fReleaseOffset; // "used offset": the oldest region still held
    uint32_t fWriteOffset;   // "free offset": where the next packet starts
    uint32_t fFreeSize;      // contiguous free bytes from fWriteOffset
    uint32_t fMinFreeSize;
    uint32_t fHeaderRoom;    // ring bytes in front of a packet's first frame
    bool fOwnsSource;
    bool fRingFull;          // reading paused until a release makes room
    TaskToken fResumeTask;
    std::deque<HeldRegion> fHeld; // regions handed over and not yet back, oldest first
    uint32_t fHeldBytes;
};

} // namespace Veltora
