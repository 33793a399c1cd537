/*
 * Moves audio units from the input to the reader through a buffer of its own. A reader's request
 * starts one read into that buffer; when it completes, the static callback finds the object again,
 * and the unit is cut to the reader's room, copied and passed on for restamping.
 */
#include "Framers/PassThroughAudioAssembler.h"

#include "createObject.h"

#include <algorithm>
#include <cstring>

namespace Veltora {

PassThroughAudioAssembler::PassThroughAudioAssembler(std::shared_ptr<Logger>& logger, const char* className,
                                                     const std::string& sessionName, uint32_t relayId,
                                                     UsageEnvironment& env, FramedSource* input)
    : BaseFrameAssembler(sessionName, relayId, env, input), m_logger(logger), m_className(className),
      m_inputBuffer(nullptr), m_inputBufferSize(0)
{
    // The container owns the memory; the raw pointer taken from it below is valid only while the
    // container is held.
    m_inputContainer = createObject<MemoryContainer>(INPUT_BUFFER_SIZE, false);
    m_inputBuffer = m_inputContainer->getData();
    m_inputBufferSize = m_inputContainer->getAllocSize();
}

PassThroughAudioAssembler::~PassThroughAudioAssembler() = default;

void PassThroughAudioAssembler::senderReport()
{
    VELTORA_LOG_DEBUG(m_logger, "SESSION[" << m_sessionName << "] " << m_className
                                           << " -> senderReport NEW REPORT");
    BaseFrameAssembler::senderReport();
}

void PassThroughAudioAssembler::doGetNextFrame()
{
    readInput(m_inputBuffer, m_inputBufferSize, afterGettingFrame);
}

void PassThroughAudioAssembler::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                                  timeval presentationTime, unsigned)
{
    static_cast<PassThroughAudioAssembler*>(clientData)
        ->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

void PassThroughAudioAssembler::afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes,
                                                   timeval presentationTime)
{
    markRelay();
    logUnit(m_logger, "AUDIO", frameSize, presentationTime);
    notifyRead();
    // Bounds the reported size by the buffer, so the copy below can't read past its end.
    frameSize = std::min(frameSize, m_inputBufferSize);
    fFrameSize = std::min(frameSize, fMaxSize);
    // Adds this cut to the input's own: a 1000-byte unit already 50 short, with room for 600,
    // gives 50 + 400 = 450.
    fNumTruncatedBytes = numTruncatedBytes + (frameSize - fFrameSize);
    std::memcpy(fTo, m_inputBuffer, fFrameSize);
    deliverOnTimeBase(m_logger, "AUDIO", presentationTime, true, true);
}

} // namespace Veltora
