#pragma once
// Rebuilds whole AC-3 frames from L16 RTP payloads whose 16-bit samples carry
// AC-3 data (the codec's L16 audio: AC-3 sync frames in padded PCM bursts).
//
// The payload bytes are searched as they arrive, without byte swapping, for
// the sync word 0x0B 0x77; the frame size comes from the frame's own header,
// and the frame is copied out across as many payloads as it spans. A sync
// word whose header does not parse is not a frame: the search goes on.
// Bytes after the end of a completed frame in the same payload are dropped;
// nothing is searched for while a frame is being built.
//
// Used on its owner's thread only (the L16 data queue's reception thread,
// or the transport-stream thread for the L16 frame assembler); no lock.

#include "Logger.h"

#include <cstdint>
#include <memory>
#include <sys/time.h>

namespace Veltora {

class L16ToAC3Converter {
public:
    enum State {
        SEARCHING_SYNC_STATE = 0,
        PARTIAL_HEADER_STATE = 1,
        BUILDING_FRAME_STATE = 2,
        FRAME_IS_COMPLETED_STATE = 3,
    };

    // The largest AC-3 sync frame (640 kbit/s at 32 kHz): the size of the
    // frame buffer convert needs.
    static constexpr uint32_t MAX_FRAME_SIZE = 3840;

    L16ToAC3Converter(); // searching, nothing collected
    virtual ~L16ToAC3Converter();

    // Consumes one payload of `length` bytes at `input`, received at
    // `timestamp`. True when a complete AC-3 frame of m_frameLength bytes
    // stands at the start of `frame`; m_sampleRate, m_channels and
    // m_timestamp (the time of the payload in which the frame's sync word
    // was found) then describe it. Pass the same `frame` buffer, of at least
    // MAX_FRAME_SIZE bytes and with its content kept, to every call until
    // one returns true.
    bool convert(unsigned char* frame, uint8_t* input, uint16_t length, timeval timestamp);

    // From *position: true with *position on the first byte of the first
    // sync word that lies wholly in the `length` bytes; false at the end.
    bool SyncWordSearch(unsigned char* data, unsigned short* position, unsigned short length);

    // The search of a fresh payload, skipping zero padding in 64-byte steps:
    // a sync word is found only at or after the start of the block before
    // the first 64-byte block whose first two bytes are not both zero; a
    // last short block ending in 0 is not scanned. Payloads of 2 bytes or
    // less are not searched.
    bool FastSyncWordSearch(unsigned char* data, unsigned short* position, unsigned short length);

    // Takes frame length, sample rate and channels from the AC-3 header at
    // `header` (AC3AudioHeader::HEADER_SIZE bytes); a header that does not
    // parse gives length 0. Logs "Packet size is : <length>" (debug).
    void extractMetadata(unsigned char* header);

    uint32_t m_sampleRate;
    uint32_t m_channels;
    uint16_t m_frameLength; // bytes of the frame being built
    timeval m_timestamp;
    uint16_t m_collected;   // bytes of the frame already in the frame buffer
    State m_state;

    static std::shared_ptr<Logger> logger; // "Veltora.L16ToAC3Converter"

private:
    // From a sync word at `position` of the payload: starts the frame, or,
    // when its header does not parse, searches on in the payload.
    void startFrame(unsigned char* frame, uint8_t* input, uint16_t length, uint32_t position, timeval timestamp);
    // Appends from `position` of the payload to the frame being built.
    void buildFrame(unsigned char* frame, uint8_t* input, uint16_t length, uint32_t position);
};

} // namespace Veltora
