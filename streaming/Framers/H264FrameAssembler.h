#pragma once
// The frame assembler of H.264 streams: NAL units in (one per read, without
// start code), access units out. An access unit is every NAL unit with the
// same source time, in arrival order, written as an Annex B byte stream:
// each NAL unit behind 00 00 00 01 and padded with zero bytes to a multiple
// of 4. Nothing inside the NAL units is looked at. Each access unit leaves
// with one presentation time on the card's clock (BaseFrameAssembler,
// "VIDEO", tolerance 3 frames).
//
// The first NAL unit of the next access unit is held back in the input
// buffer until the reader asks again. A NAL unit that does not fit into the
// reader's room is cut to fit (the cut bytes, start code included, count in
// fNumTruncatedBytes); one that finds less room than its start code is
// dropped whole and counted. The reader's room is never passed.
//
// Threads and ownership: BaseFrameAssembler.

#include "Framers/BaseFrameAssembler.h"
#include "MemoryContainer.h"

namespace Veltora {

class H264FrameAssembler : public BaseFrameAssembler {
public:
    // A new assembler over `input`; the caller ends it with Medium::close.
    static H264FrameAssembler* createNew(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                         FramedSource* input);

    static std::shared_ptr<Logger> logger; // "Veltora.Framers.H264FrameAssembler"

    // The input's maximum NAL unit size.
    static constexpr uint32_t INPUT_BUFFER_SIZE = 786432;

    void senderReport() override;

protected:
    H264FrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                       FramedSource* input);
    ~H264FrameAssembler() override;

private:
    void doGetNextFrame() override;
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime);

    // Places the n-byte NAL unit of the input buffer at fTo + fFrameSize.
    void placeNalUnit(uint32_t size);

    uint8_t* m_inputBuffer;
    uint32_t m_inputBufferSize;
    std::shared_ptr<MemoryContainer> m_inputContainer;
    bool m_accessUnitOpen;
    timeval m_heldTime; // source time of the held-back NAL unit
    uint32_t m_heldSize; // its size without padding; 0: none
    bool m_heldOnSenderClock; // the held NAL unit's time is on the sender's clock (RTCP)
    bool m_unitOnSenderClock; // the open access unit's
};

} // namespace Veltora
