#pragma once
// The frame assembler of the codec's L16 streams, whose PCM payload carries
// AC-3 sync frames (0x0B 0x77) in zero-padded bursts. Every payload goes to
// an L16ToAC3Converter, which finds and collects the AC-3 frames; each
// completed frame leaves with the time of the payload in which its sync
// word was found, restamped on the card's clock (BaseFrameAssembler,
// "AUDIO", tolerance 3). The multiplexor carries it as AC-3 (MPEG_VERSION
// 253). Payloads without a frame start produce nothing; the bytes after a
// completed frame in the same payload are not looked at.
//
// The frame under collection is built straight in the reader's buffer,
// which keeps its request open until the frame is complete; a reader
// offering less than the largest AC-3 frame (3840 bytes) gets it collected
// aside and cut to its room (counted in fNumTruncatedBytes).
//
// Threads and ownership: BaseFrameAssembler.

#include "Framers/BaseFrameAssembler.h"
#include "MemoryContainer.h"
#include "Tools/L16ToAC3Converter.h"

namespace Veltora {

class L16FrameAssembler : public BaseFrameAssembler {
public:
    // A new assembler over `input`; the caller ends it with Medium::close.
    static L16FrameAssembler* createNew(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                        FramedSource* input);

    static std::shared_ptr<Logger> logger; // "Veltora.Framers.L16FrameAssembler"

    static constexpr uint32_t INPUT_BUFFER_SIZE = 4096;

    void senderReport() override;

protected:
    L16FrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env, FramedSource* input);
    ~L16FrameAssembler() override;

private:
    void doGetNextFrame() override;
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime);

    uint8_t* m_inputBuffer;
    uint32_t m_inputBufferSize;
    L16ToAC3Converter m_converter;
    std::shared_ptr<MemoryContainer> m_inputContainer;
    bool m_collectAside; // the frame under collection is in m_aside, not in fTo
    uint8_t m_aside[L16ToAC3Converter::MAX_FRAME_SIZE];
};

} // namespace Veltora
