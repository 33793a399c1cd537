#pragma once
// What the MPEG audio and AC-3 frame assemblers share: units pass through
// unchanged. Whatever the input delivers at once (an RTP payload
// without its payload header, or a frame joined from fragments) leaves as
// one frame of the same bytes, restamped on the card's clock
// (BaseFrameAssembler, "AUDIO", tolerance 3). Nothing is parsed.
//
// Units of up to 4096 bytes; the input's cut count goes on in
// fNumTruncatedBytes. A reader offering less room than a unit gets what
// fits, the rest counted as truncated.
//
// Threads and ownership: BaseFrameAssembler.

#include "Framers/BaseFrameAssembler.h"
#include "MemoryContainer.h"

namespace Veltora {

class PassThroughAudioAssembler : public BaseFrameAssembler {
public:
    static constexpr uint32_t INPUT_BUFFER_SIZE = 4096;

    void senderReport() override;

protected:
    // `logger` is the class's own logger (a static of the derived class);
    // `className` names it in the sender-report message.
    PassThroughAudioAssembler(std::shared_ptr<Logger>& logger, const char* className, const std::string& sessionName,
                              uint32_t relayId, UsageEnvironment& env, FramedSource* input);
    ~PassThroughAudioAssembler() override;

private:
    void doGetNextFrame() override;
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime);

    std::shared_ptr<Logger>& m_logger;
    const char* m_className;
    uint8_t* m_inputBuffer;
    uint32_t m_inputBufferSize;
    std::shared_ptr<MemoryContainer> m_inputContainer;
};

} // namespace Veltora
