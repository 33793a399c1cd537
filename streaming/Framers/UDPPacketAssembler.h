#pragma once
// Packs a transport stream that arrives a few TS packets at a time (188-byte
// packets from the simple multiplexor, RTP payloads from the MP2T frame
// assembler) into UDP datagrams for the relay's UDP sink. Chunks are
// appended to the datagram under construction, built straight in the
// reader's buffer; the datagram is handed on as one frame as soon as one
// more packet would make it longer than MAX_UDP_PACKET_SIZE: 7 packets
// (1316 bytes) for any limit from 1316 to 1503.
//
// The reader's buffer is never passed: a chunk that does not fit behind the
// datagram waits for the next one, and a chunk larger than an empty
// datagram may hold is split at a packet boundary. Nothing is lost. No
// presentation time or duration is set: pacing is the input's or the
// sink's business. Packets of an unfinished datagram are lost when the
// input closes.
//
// Runs on the live555 loop of the TS streaming thread. A live555 medium
// made by createNew and ended by Medium::close, which also closes the input
// (the multiplexor or the MP2T frame assembler).

#include "Logger.h"
#include "MemoryContainer.h"

#include <FramedFilter.hh>

#include <cstdint>
#include <memory>
#include <string>

namespace Veltora {

class UDPPacketAssembler : public FramedFilter {
public:
    // A new assembler over `input`; the caller ends it with Medium::close,
    // which closes `input` too. Called on the TS streaming thread.
    static UDPPacketAssembler* createNew(const std::string& session, unsigned relayId, UsageEnvironment& env,
                                         FramedSource* input);

    static std::shared_ptr<Logger> logger; // "Veltora.Framers.UDPPacketAssembler"

    static constexpr uint32_t SCRATCH_SIZE = 4096;

protected:
    UDPPacketAssembler(const std::string& session, unsigned relayId, UsageEnvironment& env, FramedSource* input);
    ~UDPPacketAssembler() override;

private:
    void doGetNextFrame() override;
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime);

    // Moves the pending bytes of the scratch area into the datagram, and
    // hands the datagram on when it is complete (true) .
    bool placePending();
    void deliver();

    std::string m_session;
    uint32_t m_relayId;
    uint8_t* m_scratch;
    uint32_t m_scratchSize;
    std::shared_ptr<MemoryContainer> m_scratchContainer;
    uint32_t m_fill;          // bytes of the datagram already in fTo
    uint32_t m_pendingOffset; // bytes of the scratch area not yet placed: from here
    uint32_t m_pendingSize;   // ... this many
};

} // namespace Veltora
