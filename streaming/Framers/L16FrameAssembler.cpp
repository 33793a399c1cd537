/*
 * Turns L16 payloads into AC-3 frames, completing the reader's request only once a whole frame is
 * collected. doGetNextFrame reads a payload into a private input buffer, and the read callback
 * passes it to the converter, then either reads again or delivers. The converter's state and the
 * choice of destination persist between payloads, so one frame may span several reads.
 */
#include "Framers/L16FrameAssembler.h"

#include "Logger4CXX.h"
#include "createObject.h"

#include <algorithm>
#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> L16FrameAssembler::logger = Logger4CXX::create("Veltora.Framers.L16FrameAssembler");

L16FrameAssembler* L16FrameAssembler::createNew(const std::string& sessionName, uint32_t relayId,
                                                UsageEnvironment& env, FramedSource* input)
{
    return new L16FrameAssembler(sessionName, relayId, env, input);
}

L16FrameAssembler::L16FrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                     FramedSource* input)
    : BaseFrameAssembler(sessionName, relayId, env, input), m_inputBuffer(nullptr), m_inputBufferSize(0),
      m_collectAside(false), m_aside{}
{
    // The container owns the memory; m_inputBuffer is only a view that stays valid while
    // m_inputContainer is held.
    m_inputContainer = createObject<MemoryContainer>(INPUT_BUFFER_SIZE, false);
    m_inputBuffer = m_inputContainer->getData();
    m_inputBufferSize = m_inputContainer->getAllocSize();
    VELTORA_LOG_DEBUG(logger, "L16FrameAssembler creator");
}

L16FrameAssembler::~L16FrameAssembler() { VELTORA_LOG_DEBUG(logger, "L16FrameAssembler destroy"); }

void L16FrameAssembler::senderReport()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] L16FrameAssembler -> senderReport NEW REPORT");
    BaseFrameAssembler::senderReport();
}

void L16FrameAssembler::doGetNextFrame()
{
    readInput(m_inputBuffer, m_inputBufferSize, afterGettingFrame);
}

void L16FrameAssembler::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                          timeval presentationTime, unsigned)
{
    static_cast<L16FrameAssembler*>(clientData)->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

void L16FrameAssembler::afterGettingFrame1(unsigned frameSize, unsigned, timeval presentationTime)
{
    markRelay();
    logUnit(logger, "AUDIO", frameSize, presentationTime);
    // Called before the conversion, so payloads that complete no frame are notified too.
    notifyRead();

    // Where a new frame is collected is settled when none is under way.
    if (m_converter.m_state == L16ToAC3Converter::SEARCHING_SYNC_STATE)
        m_collectAside = fMaxSize < L16ToAC3Converter::MAX_FRAME_SIZE;
    // The choice stays fixed while a frame is under way; switching midway would split its bytes
    // between two buffers.
    uint8_t* frame = m_collectAside ? m_aside : fTo;
    const uint16_t length = static_cast<uint16_t>(std::min(frameSize, m_inputBufferSize));
    if (!m_converter.convert(frame, m_inputBuffer, length, presentationTime)) {
        fFrameSize = 0;
        fNumTruncatedBytes = 0;
        // The reader is not called back, so its request stays open and fTo keeps the partial frame
        // until a later payload completes it.
        doGetNextFrame();
        return;
    }

    fFrameSize = m_converter.m_frameLength;
    fNumTruncatedBytes = 0;
    if (m_collectAside) {
        // A 2560-byte frame with fMaxSize 2000 delivers 2000 bytes and counts 560 as truncated.
        fFrameSize = std::min<unsigned>(m_converter.m_frameLength, fMaxSize);
        fNumTruncatedBytes = m_converter.m_frameLength - fFrameSize;
        std::memcpy(fTo, m_aside, fFrameSize);
    }
    deliverOnTimeBase(logger, "AUDIO", m_converter.m_timestamp, true, true);
}

} // namespace Veltora
